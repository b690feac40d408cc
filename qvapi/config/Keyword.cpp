/*
 * Builds the keyword table from keywords.def and checks and parses the text of values. The list is
 * included twice under different definitions of QV_KEYWORD, giving rows and name lengths that
 * share an index; find() walks both together. valueFits() picks the parser for a keyword's type
 * and words the complaint.
 */
#include "qvapi/config/Keyword.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace Keyword {
namespace {

// Turns each entry of the list into one row with its trailing comma. It is undefined afterwards so
// that the name can be defined again for the lengths.
#define QV_KEYWORD(name, scopes, type, def, readers) {name, scopes, type, def, readers},
const Info kTable[] = {
#include "qvapi/config/keywords.def"
};
#undef QV_KEYWORD

constexpr int kCount = sizeof(kTable) / sizeof(kTable[0]);

// The length of each row's name, known when compiled: a look-up compares a name only with the
// rows of its length (every statement of a configuration file asks, and a command's start
// reads some dozens of them).
#define QV_KEYWORD(name, scopes, type, def, readers) sizeof(name) - 1,
// The subtraction drops the terminating zero: "ADMIN_FILE" takes 11 bytes and has length 10.
constexpr size_t kNameLength[] = {
#include "qvapi/config/keywords.def"
};
#undef QV_KEYWORD
static_assert(sizeof(kNameLength) / sizeof(kNameLength[0]) == kCount);

}  // namespace

const Info* find(const char* name) {
  if (name == nullptr) return nullptr;
  // "PREEMPT_CLASS[small]" is the keyword PREEMPT_CLASS with a subscript.
  const char* bracket = std::strchr(name, '[');
  // For "PREEMPT_CLASS[small]" the length is 13, up to the bracket.
  size_t len = bracket ? static_cast<size_t>(bracket - name) : std::strlen(name);
  for (int i = 0; i < kCount; i++) {
    // Equal lengths make the prefix comparison a whole-name one; without that test "ADMIN" would
    // match ADMIN_FILE. Of rows with the same name, the first wins.
    if (kNameLength[i] == len && strncasecmp(kTable[i].name, name, len) == 0) return &kTable[i];
  }
  return nullptr;
}

const char* defaultOf(const char* name) {
  const Info* row = find(name);
  return row ? row->defaultValue : "";
}

const Info* table() { return kTable; }
int count() { return kCount; }

int boolValue(const char* text) {
  static const char* const kTrue[] = {"true", "yes", "on", "1"};
  static const char* const kFalse[] = {"false", "no", "off", "0"};
  for (const char* t : kTrue)
    if (strcasecmp(text, t) == 0) return 1;
  for (const char* f : kFalse)
    if (strcasecmp(text, f) == 0) return 0;
  return -1;
}

bool intValue(const char* text, int64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll reports overflow only through errno, so an old value must be cleared first.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  // Text left over is refused, as in "12x", while leading blanks pass because strtoll skips them.
  if (errno != 0 || end == text || *end != '\0') return false;
  if (out) *out = v;
  return true;
}

std::vector<string> listWords(const char* text) {
  std::vector<string> out;
  const char* p = text ? text : "";
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
    // Separators at the end leave an empty word, which is dropped: "a,,b, " gives a and b.
    if (p > start) out.emplace_back(start, static_cast<int>(p - start));
  }
  return out;
}

static bool floatValue(const char* text) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // strtod accepts "inf" and "nan"; isfinite refuses them.
  return errno == 0 && end != text && *end == '\0' && std::isfinite(v);
}

bool valueFits(Type t, const char* text, string* why) {
  // This comes before the type is looked at, so empty text passes even for Refused.
  if (text == nullptr || *text == '\0') return true;
  const char* expected = nullptr;
  switch (t) {
    case Int:
      if (!intValue(text, nullptr)) expected = "an integer";
      break;
    case Float:
      if (!floatValue(text)) expected = "a number";
      break;
    case Bool:
      if (boolValue(text) < 0) expected = "true or false";
      break;
    case Refused:
      if (why) *why = "this keyword may not be set";
      return false;
    case String:
    case List:
    case Expr: break;
  }
  if (expected == nullptr) return true;
  if (why) why->sprintf("\"%s\" is not %s", text, expected);
  return false;
}

const char* typeName(Type t) {
  switch (t) {
    case String: return "string";
    case Int: return "integer";
    case Float: return "number";
    case Bool: return "boolean";
    case List: return "list";
    case Expr: return "expression";
    case Refused: return "refused";
  }
  return "unknown";
}

}  // namespace Keyword

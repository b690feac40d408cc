/*
 * Checks a task geometry text and reads a resources statement, each with a hand-written scan over
 * a C string. The scanning is done in file-local functions, and the public ones add the effects on
 * the form. A bad geometry goes to the Nodes dialog and found_errors, while resource values are
 * collected first and copied to the inputs after the scan. Resource messages are printed during
 * the scan, so they appear even when the form is not touched. Values belong to
 * builder_info.resources by position, so that list must not change between reading and use.
 */
#include "qorva_monitor/builder/core/BuilderGeometry.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

#include "qorva_monitor/builder/core/BuilderDialogs.h"
#include "qorva_monitor/builder/core/BuilderText.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qvapi/api/Helpers.h"

namespace {

constexpr int kHelpGeometry = 205;

// The cast is needed because isspace and isdigit are undefined for a negative char.
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
const char* skip_blanks(const char* p) {
  while (*p && blank(*p)) ++p;
  return p;
}

// The check itself: 0, or -1 with *problem the first problem's text.
int check_geometry(const char* text, std::string* problem) {
  auto fail = [&](const XqMessage& m) {
    *problem = builder_format(m);
    return -1;
  };
  const char* p = skip_blanks(text);
  if (!*p) return fail(XQ_MSG_BUILD_GEOM_NO_IDS);
  if (*p != '{') return fail(XQ_MSG_BUILD_GEOM_NO_OPEN_BRACE);
  const char* open = p;
  // The first "}" ends the geometry, so "{(0)}}" fails on the second one as an extra character.
  const char* close = std::strchr(open + 1, '}');
  if (!close) return fail(XQ_MSG_BUILD_GEOM_NO_CLOSE_BRACE);
  if (*skip_blanks(close + 1)) return fail(XQ_MSG_BUILD_GEOM_AFTER_BRACE);

  // One pass over the groups: count them and the task ids, check the nesting.
  int groups = 0, ids = 0;
  bool in_group = false;
  // Each "," and each ")" ends one id: "(0,1) (2,3)" gives 2 groups and 4 ids. Other characters
  // pass here and are judged in the second pass.
  for (const char* q = open + 1; q < close; ++q) {
    if (*q == '(') {
      if (in_group) return fail(XQ_MSG_BUILD_GEOM_NESTED);
      in_group = true;
      ++groups;
    } else if (*q == ')' || *q == ',') {
      if (!in_group) return fail(XQ_MSG_BUILD_GEOM_EXPECTED_PAREN);
      ++ids;
      if (*q == ')') in_group = false;
    }
  }
  if (in_group) return fail(XQ_MSG_BUILD_GEOM_UNCLOSED);
  if (groups == 0 || ids == 0) return fail(XQ_MSG_BUILD_GEOM_NO_GROUP);

  // The groups again, id by id.
  std::vector<bool> seen(static_cast<size_t>(ids), false);
  long largest = -1;
  const char* q = open + 1;
  for (int g = 0; g < groups; ++g) {
    q = skip_blanks(q);
    if (*q != '(') return fail(XQ_MSG_BUILD_GEOM_NO_GROUP);
    ++q;
    for (;;) {
      q = skip_blanks(q);
      const char* start = q;
      while (q < close && *q && !blank(*q) && *q != ',' && *q != ')') ++q;
      std::string id(start, q);
      q = skip_blanks(q);
      if (id.empty()) return fail(XQ_MSG_BUILD_GEOM_EMPTY_ID);
      if (!build_isint(id.c_str())) return fail(XQ_MSG_BUILD_GEOM_NOT_UNSIGNED);
      // An id too large for an int is out of range anyway: it is reported as INT_MAX.
      long value = 0;
      // INT_MAX is never below ids, so a clamped value is sure to fail the range check.
      for (char c : id) value = std::min<long>(value * 10 + (c - '0'), INT_MAX);
      if (value > largest) largest = value;
      // With n ids, all below n and none twice, the set must be 0 .. n-1, so no search for gaps is
      // needed. "{(0,2)}" has 2 ids and fails because 2 >= 2.
      if (value >= ids) {
        *problem = builder_format(XQ_MSG_BUILD_GEOM_RANGE, static_cast<int>(largest));
        return -1;
      }
      if (seen[static_cast<size_t>(value)]) return fail(XQ_MSG_BUILD_GEOM_DUPLICATE);
      seen[static_cast<size_t>(value)] = true;
      if (*q == ')') {
        ++q;
        break;
      }
      // Ids with only a blank between them were counted as one, so "(0 1)" fails in the next round
      // with 1 >= 1.
      if (*q == ',') ++q;
      if (q >= close) return fail(XQ_MSG_BUILD_GEOM_UNCLOSED);
    }
  }
  if (skip_blanks(q) != close) return fail(XQ_MSG_BUILD_GEOM_BEFORE_BRACE);
  return 0;
}

// The position of the configured resource a name stands for (ignoring case), or -1.
int configured_resource(const std::string& name) {
  for (size_t i = 0; i < builder_info.resources.size(); ++i)
    if (strcasecmp(builder_info.resources[i].c_str(), name.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

bool is_memory(const std::string& name) {
  return strcasecmp(name.c_str(), "ConsumableMemory") == 0 || strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0;
}

// The unit words the monitor's unit reader takes, lower case only.
bool known_unit(const std::string& unit) {
  // The caller's unit holds no null character, which strchr would otherwise find at the end of the
  // list.
  auto bw = [](char c) { return c == 'b' || c == 'w'; };
  if (unit.size() == 1) return bw(unit[0]);
  return unit.size() == 2 && std::strchr("kmgtpe", unit[0]) && bw(unit[1]);
}

// Reads the statement; values gets the text of each configured resource named.
int read_resources(const char* text, std::vector<std::string>& values) {
  // Sized before the scan, so values has one slot per resource even when reading fails.
  values.assign(builder_info.resources.size(), std::string());
  const char* p = text ? text : "";
  while (*p) {
    if (blank(*p)) {
      ++p;
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(*p))) {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_RESOURCE_SYNTAX, p);
      return -1;
    }
    const char* start = p;
    while (*p && !blank(*p) && *p != '(') ++p;
    std::string name(start, p);
    p = skip_blanks(p);
    if (!IsAValidConsumableResourceName(name.c_str())) {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_RESOURCE_BAD_NAME, name.c_str());
      return -1;
    }
    // The end of the text passes here and is reported further down as the value "()".
    if (*p && !blank(*p) && !digit(*p) && *p != '(') {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_RESOURCE_NO_VALUE, name.c_str());
      return -1;
    }
    while (*p == '(' || (*p && blank(*p))) ++p;
    if (!digit(*p)) {
      const char* e = p;
      while (*e && !blank(*e) && *e != ')') ++e;
      std::string got(p, e);
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_RESOURCE_BAD_VALUE, name.c_str(), got.empty() ? "()" : got.c_str());
      return -1;
    }
    start = p;
    while (digit(*p)) ++p;
    std::string value(start, p);
    long long number = 0;
    // number serves only the limit checks and stops growing once it reaches 10^12, so a long value
    // cannot overflow it; value keeps all digits.
    for (char c : value) {
      if (number < 1000000000000LL) number = number * 10 + (c - '0');
    }
    if (strcasecmp(name.c_str(), "ConsumableCpus") == 0 && config_info.rset_mode == 0) {
      if (number < 0) {
        builder_print_line(XQ_MSG_BUILD_RESOURCE_NOT_NEGATIVE, name.c_str());
        return -1;
      }
    } else if ((strcasecmp(name.c_str(), "ConsumableCpus") == 0 &&
                (config_info.rset_mode == 1 || config_info.rset_mode == 2)) ||
               is_memory(name)) {
      if (number < 1) {
        builder_print_line(XQ_MSG_BUILD_RESOURCE_ABOVE_ZERO, name.c_str());
        return -1;
      }
    }
    if (is_memory(name)) {
      p = skip_blanks(p);
      start = p;
      while (*p && !blank(*p) && !digit(*p) && *p != ')') ++p;
      std::string unit(start, p);
      // An unknown unit is left off without a message: "5 zz" gives "5".
      if (known_unit(unit)) value += unit;
    }
    p = skip_blanks(p);
    // Only the memory resources had a unit read, so "ConsumableCpus(2 mb)" stops here at the "m".
    if (*p != ')') {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_RESOURCE_NO_PAREN, name.c_str());
      return -1;
    }
    ++p;
    int configured = configured_resource(name);
    if (configured < 0) {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_RESOURCE_UNDEFINED, name.c_str());
      continue;
    }
    // A resource named twice keeps its last value.
    values[static_cast<size_t>(configured)] = value;
  }
  return 0;
}

}  // namespace

int build_isint(const char* text) {
  // The empty text needs its own test, since the loop would accept it.
  if (!text || !*text) return 0;
  for (const char* p = text; *p; ++p)
    if (!digit(*p)) return 0;
  return 1;
}

int build_check_geometry(BuilderJob& job, const char* text, int quiet, std::string* problem) {
  // Null counts as empty and valid, but a text of blanks goes on and fails for having no ids.
  // problem is left untouched for a valid text.
  if (!text || !*text) return 0;
  std::string why;
  if (check_geometry(text, &why) == 0) return 0;
  if (problem) *problem = why;
  if (!quiet) {
    BuilderForm& form = job.form();
    // Raised first, because this builds the dialog when needed and the error is shown in it.
    form.raiseDialog("Nodes");
    form.showError("Nodes", why, kHelpGeometry);
    job.found_errors = 1;
  }
  return -1;
}

int build_restore_resources(BuilderJob& job, const char* text) {
  std::vector<std::string> values;
  // The inputs of the terms read before a problem keep what those terms gave them.
  int rc = read_resources(text, values);
  // Inputs of resources without a value are left alone, so old text stays unless
  // clear_Resources_array ran before.
  for (size_t i = 0; i < values.size(); ++i)
    if (!values[i].empty()) job.form().setField(builder_resource_handle(builder_info.resources[i].c_str()), values[i]);
  return rc;
}

int build_parse_resources(BuilderJob&, const char* text, std::vector<std::string>* values) {
  std::vector<std::string> local;
  // The local list lets a caller pass null and still get the result code and messages.
  return read_resources(text, values ? *values : local);
}

void clear_Resources_array(BuilderJob& job) {
  for (const string& r : builder_info.resources) job.form().setField(builder_resource_handle(r.c_str()), "");
}

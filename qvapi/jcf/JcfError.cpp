/*
 * Formats each refusal of the parser into a finished message and stores it with its code and line;
 * chain() later turns the stored entries into QvError objects. The formats come from the message
 * catalogue, with the English text here as the default, and each begins with the program name held
 * in g_program.
 */
#include "qvapi/jcf/JcfError.h"

#include <string.h>

#include "qvapi/base/version.h"
#include "qvapi/log/Catalog.h"

namespace {

const char* g_program = "qvsubmit";

// The numbered conversions (%1$s, %2$s) tie each value to its argument position, so a catalogue
// text may reorder them; the arguments at each call must keep the default's order.
const char* catalogued(int set, int number, const char* deflt) {
  return Catalog::standard().message(set, number, deflt);
}

}  // namespace

// Keeps the pointer, not a copy, so the name must outlive its use in messages. Null brings back
// "qvsubmit".
void jcf_set_program(const char* name) { g_program = name ? name : "qvsubmit"; }
const char* jcf_program() { return g_program; }

// The formats come from the catalogue, which checks that their conversions match the defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

void JcfErrors::syntax(const char* file, int line, const char* reason) {
  string m;
  m.sprintf(catalogued(2, JCF_MSG_SYNTAX, "%1$s: 2512-060 Syntax error in %2$s, line %3$d: %4$s\n"), g_program, file,
            line, reason);
  add(JCF_MSG_SYNTAX, line, m);
}

void JcfErrors::badValue(const char* file, int line, const char* value, const char* keyword) {
  string m;
  m.sprintf(
      catalogued(2, JCF_MSG_BAD_VALUE, "%1$s: 2512-061 %2$s, line %3$d: \"%4$s\" is not a valid value for %5$s.\n"),
      g_program, file, line, value, keyword);
  add(JCF_MSG_BAD_VALUE, line, m);
}

void JcfErrors::unknownKeyword(const char* file, int line, const char* keyword) {
  string m;
  m.sprintf(catalogued(2, JCF_MSG_UNKNOWN_KEYWORD,
                       "%1$s: 2512-062 %2$s, line %3$d: \"%4$s\" is not a job command file keyword.\n"),
            g_program, file, line, keyword);
  add(JCF_MSG_UNKNOWN_KEYWORD, line, m);
}

void JcfErrors::noQueue(const char* file) {
  string m;
  m.sprintf(catalogued(2, JCF_MSG_NO_QUEUE, "%1$s: 2512-063 %2$s has no queue statement, so it defines no job step.\n"),
            g_program, file);
  add(JCF_MSG_NO_QUEUE, 0, m);
}

void JcfErrors::notValid(const char* file, int line, const char* reason) {
  string m;
  m.sprintf(catalogued(2, JCF_MSG_NOT_VALID, "%1$s: 2512-064 %2$s, line %3$d: %4$s\n"), g_program, file, line, reason);
  add(JCF_MSG_NOT_VALID, line, m);
}

void JcfErrors::openFailed(const char* file, int err) {
  string m;
  m.sprintf(catalogued(2, JCF_MSG_OPEN_FAILED, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$d.\n"), g_program,
            file, err);
  add(JCF_MSG_OPEN_FAILED, 0, m);
}

void JcfErrors::unsupported(const char* file, int line, const char* what) {
  string fixed;
  fixed.sprintf(catalogued(26, 148, "%1$s: 2512-618 Version %2$s of Qorvane does not support %3$s.\n"), g_program,
                qv_release(), what);
  // The fixed text names no place: the file and line follow its message number, as in the
  // parser's other messages, so the line still begins with the program's name.
  string place;
  place.sprintf("%s, line %d: ", file, line);
  const char* text = fixed.c_str();
  const char* id = strstr(text, "2512-618 ");
  string m;
  if (id != nullptr) {
    int at = static_cast<int>(id - text) + 9;
    m = fixed.substr(0, at) + place + fixed.substr(at, fixed.length() - at);
  } else {
    // A catalogue text without that number still gets its place, at the front.
    m = place + fixed;
  }
  add(JCF_MSG_UNSUPPORTED, line, m);
}

#pragma GCC diagnostic pop

void JcfErrors::add(int code, int line, const string& text) { entries_.push_back({code, line, text}); }

QvError* JcfErrors::chain() const {
  QvError* head = nullptr;
  // Each new error takes the previous head as its inner one, so the walk runs backwards: for A, B
  // it makes B first, then A around it. The text goes through "%s" because it may quote a % from
  // the user's file.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    head = new QvError(it->code, QvError::kError, head, "%s", it->text.c_str());
  return head;
}

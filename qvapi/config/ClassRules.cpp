/*
 * Parses preempt and start rules into parallel vectors, one entry per class or term, and walks
 * preempt rules from class to class. Both parsers reset their output, then append while scanning,
 * so after a return of -1 out may still hold the entries read before the error; only the return
 * code tells whether it is complete. Class names are checked for their characters alone, not for
 * whether such a class is defined.
 */
#include "qvapi/config/ClassRules.h"

#include <strings.h>

#include <cctype>
#include <deque>
#include <set>

#include "qvapi/config/ConfigLines.h"
#include "qvapi/config/Keyword.h"

namespace ClassRules {
namespace {

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
bool classChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '+';
}

bool validClass(const string& s) {
  if (s.empty()) return false;
  for (int i = 0; i < s.length(); ++i)
    if (!classChar(s[i])) return false;
  return true;
}

// preemptMethodName gives the long word, which preemptMethodOf accepts again, so a name printed
// from this table reads back to the same method.
const struct {
  const char* abbrev;
  const char* name;
  int method;
} kMethods[] = {
    {"su", "suspend", PREEMPT_SUSPEND},     {"vc", "vacate", PREEMPT_VACATE},
    {"rm", "remove", PREEMPT_REMOVE},       {"sh", "system_hold", PREEMPT_SYSTEM_HOLD},
    {"uh", "user_hold", PREEMPT_USER_HOLD},
};

}  // namespace

int preemptMethodOf(const char* word) {
  for (const auto& m : kMethods)
    if (strcasecmp(word, m.abbrev) == 0 || strcasecmp(word, m.name) == 0) return m.method;
  return -1;
}

const char* preemptMethodName(int method) {
  for (const auto& m : kMethods)
    if (m.method == method) return m.name;
  return "UNDEFINED";
}

// Each pass of the loop reads one "kind:method { classes }" group and gives its kind and method to
// each class in the braces. "ALL:vc { c1 c2 } enough { allclasses }" with default PREEMPT_SUSPEND
// gives three entries with methods vacate, vacate, suspend.
int parsePreempt(const char* text, int defaultMethod, PreemptRule& out, string& why) {
  out = PreemptRule{};
  string t(text ? text : "");
  int i = 0;
  const int n = t.length();
  while (true) {
    while (i < n && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    if (i >= n) break;
    int open = t.find('{', i);
    if (open < 0) {
      why.sprintf("expected \"{\" after \"%s\"", t.substr(i).c_str());
      return -1;
    }
    string head = ConfigLines::trim(t.substr(i, open - i));
    int colon = head.find(':');
    string kindWord = ConfigLines::trim(colon < 0 ? head : head.substr(0, colon));
    int kind;
    if (strcasecmp(kindWord, "ALL") == 0)
      kind = PREEMPT_ALL;
    else if (strcasecmp(kindWord, "ENOUGH") == 0)
      kind = PREEMPT_ENOUGH;
    else {
      why.sprintf("\"%s\" is neither ALL nor ENOUGH", kindWord.c_str());
      return -1;
    }
    int method = defaultMethod;
    // The default applies only when there is no colon; "ALL: { a }" looks up an empty word and is
    // refused.
    if (colon >= 0) {
      string m = ConfigLines::trim(head.substr(colon + 1));
      method = preemptMethodOf(m);
      if (method < 0) {
        why.sprintf("unknown preemption method \"%s\"", m.c_str());
        return -1;
      }
    }
    int close = t.find('}', open);
    if (close < 0) {
      why = "missing \"}\"";
      return -1;
    }
    string inner = t.substr(open + 1, close - open - 1);
    // The search for "}" stops at the first one, so a group that was never closed swallows the
    // next "{" and is caught here.
    if (inner.find('{') >= 0) {
      why = "\"{\" inside a class list";
      return -1;
    }
    for (const string& name : ConfigLines::words(inner)) {
      if (!validClass(name)) {
        why.sprintf("bad class name \"%s\"", name.c_str());
        return -1;
      }
      out.names.push_back(name);
      out.types.push_back(kind);
      out.methods.push_back(method);
    }
    i = close + 1;
  }
  return static_cast<int>(out.names.size());
}

int parseStart(const char* text, StartRule& out, string& why) {
  out = StartRule{};
  string t(text ? text : "");
  // Without this early return an empty text would reach the loop as one empty term and be refused.
  if (ConfigLines::trim(t).empty()) return 0;
  int pos = 0;
  while (true) {
    // Splitting comes before the parentheses are stripped, so they must balance within a term. A
    // trailing "&&" leaves an empty last term, which has no "<" and fails below.
    int amp = t.find("&&", pos);
    string term = ConfigLines::trim(amp < 0 ? t.substr(pos) : t.substr(pos, amp - pos));
    // Any number of enclosing parentheses.
    while (term.length() >= 2 && term[0] == '(' && term[term.length() - 1] == ')')
      term = ConfigLines::trim(term.substr(1, term.length() - 2));
    int lt = term.find('<');
    string name = lt < 0 ? string() : ConfigLines::trim(term.substr(0, lt));
    string count = lt < 0 ? string() : ConfigLines::trim(term.substr(lt + 1));
    int64_t v = 0;
    // The upper bound is the largest 32-bit int, so the cast below keeps the value; zero is a
    // valid count.
    if (lt < 0 || !validClass(name) || !Keyword::intValue(count, &v) || v < 0 || v > 0x7fffffff) {
      why.sprintf("\"%s\" is not \"class < count\"", term.c_str());
      return -1;
    }
    out.names.push_back(name);
    out.counts.push_back(static_cast<int>(v));
    if (amp < 0) break;
    pos = amp + 2;
  }
  return static_cast<int>(out.names.size());
}

// Breadth-first walk. With a naming a, b and allclasses, b naming c and a, and c naming b, a start
// at a gives a, b, c.
std::vector<string> preemptClosure(const string& start,
                                   const std::function<const PreemptRule*(const string&)>& ruleOf) {
  std::vector<string> order;
  std::set<string> seen;
  std::deque<string> work;
  work.push_back(start);
  seen.insert(start);
  while (!work.empty()) {
    string c = work.front();
    work.pop_front();
    order.push_back(c);
    const PreemptRule* rule = ruleOf(c);
    if (rule == nullptr) continue;
    for (const string& named : rule->names) {
      if (named == "allclasses") continue;
      // A class is marked when queued, not when visited, so two rules naming it before its turn
      // still queue it once.
      if (seen.insert(named).second) work.push_back(named);
    }
  }
  return order;
}

}  // namespace ClassRules

// The class rules of the configuration file:
//
//   PREEMPT_CLASS[c] = ALL:method { c1 c2 } ENOUGH { allclasses }
//   START_CLASS[c]   = (c < 2) && (allclasses < 8)
//
// A preempt rule is a sequence of groups, each a kind (ALL or ENOUGH, case ignored), an optional
// ":method" (su, vc, rm, sh, uh or the full names; else the cluster's default method) and the
// classes in braces. A start rule is a conjunction of "class < count" terms. "allclasses" is an
// ordinary word here; the readers of the rules decide what it means.
//
// Thread safety: the rule types are values; the functions are stateless.
#ifndef QV_CONFIG_CLASSRULES_H
#define QV_CONFIG_CLASSRULES_H

#include <functional>
#include <vector>

#include "lib/string.h"

// Preemption kinds of a preempt rule entry.
enum { PREEMPT_ALL = 0, PREEMPT_ENOUGH = 1 };

// Preemption methods: what happens to the preempted step.
enum { PREEMPT_SUSPEND = 0, PREEMPT_VACATE = 1, PREEMPT_REMOVE = 2, PREEMPT_SYSTEM_HOLD = 3, PREEMPT_USER_HOLD = 4 };

struct PreemptRule {
  std::vector<string> names;  // in rule order
  std::vector<int> types;     // PREEMPT_ALL / PREEMPT_ENOUGH, per entry
  std::vector<int> methods;   // per entry
};

struct StartRule {
  std::vector<string> names;
  std::vector<int> counts;
};

namespace ClassRules {

// Parses a preempt rule. Returns the number of entries (0 for an empty text), or -1 with why.
int parsePreempt(const char* text, int defaultMethod, PreemptRule& out, string& why);
// Parses a start rule. Returns the number of terms, or -1 with why.
int parseStart(const char* text, StartRule& out, string& why);

// "su"/"suspend" -> PREEMPT_SUSPEND ...; case ignored; -1 for an unknown word.
int preemptMethodOf(const char* word);
const char* preemptMethodName(int method);

// Every class reachable from start through the preempt rules (start first, then in the order
// first named), each exactly once; ruleOf gives a class's rule or null. Rules that name their
// own class, or name each other, end like any other: the walk keeps a visited set and a work
// list instead of recursing.
std::vector<string> preemptClosure(const string& start, const std::function<const PreemptRule*(const string&)>& ruleOf);

}  // namespace ClassRules

#endif

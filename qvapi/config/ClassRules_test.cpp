/*
 * Tests the rule parsers and the closure walk directly, then the same rules as QvCluster builds
 * them from configuration text. The cluster tests read the text into a ConfigFile, pass it to
 * build with an empty stanza table, and check the getters or the collected diagnostics. Results
 * held in the library's string type go through plain() so that they compare with std::string
 * lists.
 */
#include "qvapi/config/ClassRules.h"

#include <gtest/gtest.h>

#include <map>

#include "qvapi/config/ConfigFile.h"
#include "qvapi/config/QvCluster.h"

namespace {

std::vector<std::string> plain(const std::vector<string>& v) {
  std::vector<std::string> out;
  for (const string& s : v) out.emplace_back(s.c_str());
  return out;
}

// The same rule object is parsed into repeatedly; the count of 1 and the method at index 0 after
// the second call show that the earlier three entries were dropped.
TEST(PreemptRule, ParsesKindsMethodsAndClasses) {
  PreemptRule r;
  string why;
  ASSERT_EQ(ClassRules::parsePreempt("ALL:vc { c1 c2 } enough { allclasses }", PREEMPT_SUSPEND, r, why), 3)
      << why.c_str();
  EXPECT_EQ(plain(r.names), (std::vector<std::string>{"c1", "c2", "allclasses"}));
  EXPECT_EQ(r.types, (std::vector<int>{PREEMPT_ALL, PREEMPT_ALL, PREEMPT_ENOUGH}));
  EXPECT_EQ(r.methods, (std::vector<int>{PREEMPT_VACATE, PREEMPT_VACATE, PREEMPT_SUSPEND}));
  EXPECT_EQ(ClassRules::parsePreempt("ENOUGH:user_hold {x}", PREEMPT_REMOVE, r, why), 1);
  EXPECT_EQ(r.methods[0], PREEMPT_USER_HOLD);
  EXPECT_EQ(ClassRules::parsePreempt("   ", PREEMPT_SUSPEND, r, why), 0);
}

TEST(StartRule, ParsesTerms) {
  StartRule r;
  string why;
  ASSERT_EQ(ClassRules::parseStart("(c < 2) && (allclasses < 8)", r, why), 2) << why.c_str();
  EXPECT_EQ(plain(r.names), (std::vector<std::string>{"c", "allclasses"}));
  EXPECT_EQ(r.counts, (std::vector<int>{2, 8}));
  // Spaces around "<" are optional, and a count of 0 is accepted.
  ASSERT_EQ(ClassRules::parseStart("small<0", r, why), 1);
  EXPECT_EQ(r.counts[0], 0);
}

struct BadRule {
  bool preempt;
  const char* text;
};

// The entries reach different checks: an unknown kind or method, a missing or nested brace, a bad
// character in a name, and for start rules a count that is no number, negative or too large for an
// int, a missing "<", an empty name, and an empty term after "&&".
const BadRule kBadRules[] = {
    {true, "SOME { a }"},      {true, "ALL:zap { a }"}, {true, "ALL { a"},  {true, "ALL a b"},
    {true, "ALL { a { b } }"}, {true, "ALL { a/b }"},   {false, "(a < x)"}, {false, "a > 2"},
    {false, "(a < 2) && "},    {false, "(a < -1)"},     {false, "(< 2)"},   {false, "(a < 99999999999)"},
};

TEST(ClassRuleErrors, AreRefusedWithAReason) {
  for (const BadRule& c : kBadRules) {
    // A fresh reason for each case, so text left by an earlier failure cannot satisfy the check
    // below.
    string why;
    int rc;
    if (c.preempt) {
      PreemptRule r;
      rc = ClassRules::parsePreempt(c.text, PREEMPT_SUSPEND, r, why);
    } else {
      StartRule r;
      rc = ClassRules::parseStart(c.text, r, why);
    }
    EXPECT_EQ(rc, -1) << c.text;
    EXPECT_FALSE(why.empty()) << c.text;
  }
}

// The rules form cycles: a names itself, a and b name each other, and so do b and c. From c the
// walk takes b, then a, since b's mention of c is already seen. A class without a rule yields just
// itself, and allclasses does not appear in the results.
TEST(PreemptClosure, SelfAndMutualReferencesEndWithOneEntryPerClass) {
  std::map<std::string, PreemptRule> rules;
  string why;
  ClassRules::parsePreempt("ALL { a b allclasses }", PREEMPT_SUSPEND, rules["a"], why);  // names itself
  ClassRules::parsePreempt("ENOUGH { c a }", PREEMPT_SUSPEND, rules["b"], why);
  ClassRules::parsePreempt("ALL { b }", PREEMPT_SUSPEND, rules["c"], why);
  // The returned pointer refers to a map element, which stays in place while the walk runs because
  // the map is not changed.
  auto ruleOf = [&](const string& c) -> const PreemptRule* {
    auto it = rules.find(c.c_str());
    return it == rules.end() ? nullptr : &it->second;
  };
  EXPECT_EQ(plain(ClassRules::preemptClosure("a", ruleOf)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(plain(ClassRules::preemptClosure("c", ruleOf)), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(plain(ClassRules::preemptClosure("z", ruleOf)), (std::vector<std::string>{"z"}));
}

// The type can be given as a number or as a word, in either case of letters; a new file and
// cluster per value keep one result from carrying over to the next.
TEST(QvClusterRules, SchedulerTypeTakesItsWordsAndCodes) {
  struct Case {
    const char* value;
    Sched_Type type;
  } cases[] = {{"0", SCHED_GANG},
               {"1", SCHED_BACKFILL},
               {"2", SCHED_API},
               {"3", SCHED_QV_DEFAULT},
               {"gang", SCHED_GANG},
               {"API", SCHED_API},
               {"QV_DEFAULT", SCHED_QV_DEFAULT}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    ConfigFile f;
    const std::string text = std::string("SCHEDULER_TYPE = ") + k.value + "\n";
    ASSERT_EQ(f.readText(text.c_str(), "cfg"), 0);
    QvCluster c;
    StanzaTables none;
    ConfigDiags errors;
    ASSERT_EQ(c.build(f, none, errors), 0);
    EXPECT_EQ(c.sched_type(), k.type);
  }
}

// The group without a method takes the configured default, rm, while ENOUGH:su overrides it, hence
// remove, remove, suspend. An empty rule reads as no rule at all, and class names are matched with
// their case, so "Small" finds nothing.
TEST(QvClusterRules, ComeFromTheConfigurationFile) {
  ConfigFile f;
  ASSERT_EQ(f.readText("DEFAULT_PREEMPT_METHOD = rm\n"
                       "PREEMPT_CLASS[small] = ALL { small big } ENOUGH:su { allclasses }\n"
                       "START_CLASS[small] = (small < 2) && (allclasses < 8)\n"
                       "PREEMPT_CLASS[empty] =\n"
                       "SCHEDULER_TYPE = backfill\n",
                       "cfg"),
            0);
  QvCluster c;
  StanzaTables none;
  ConfigDiags errors;
  ASSERT_EQ(c.build(f, none, errors), 0);
  EXPECT_EQ(c.sched_type(), SCHED_BACKFILL);
  const PreemptRule* p = c.getPreemptclass("small");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->methods, (std::vector<int>{PREEMPT_REMOVE, PREEMPT_REMOVE, PREEMPT_SUSPEND}));
  const StartRule* s = c.getCMStartclass("small");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->counts, (std::vector<int>{2, 8}));
  EXPECT_EQ(c.getPreemptclass("empty"), nullptr);
  EXPECT_EQ(c.getPreemptclass("Small"), nullptr);
  EXPECT_STREQ(c.machprio().c_str(), "MACHPRIO = 0 - (LoadAvg)");
  EXPECT_STREQ(c.sysprio().c_str(), "SYSPRIO = 0");
  EXPECT_FALSE(c.machprioConfigured());
}

TEST(QvClusterRules, BadSettingsNameTheirLine) {
  ConfigFile f;
  ASSERT_EQ(f.readText("A = 1\nSCHEDULER_TYPE = FASTEST\nSTART_CLASS[x] = x <\n", "cfg"), 0);
  QvCluster c;
  StanzaTables none;
  ConfigDiags errors;
  EXPECT_EQ(c.build(f, none, errors), -1);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].line, 2);
  EXPECT_EQ(errors[1].line, 3);
  EXPECT_EQ(c.sched_type(), SCHED_QV_DEFAULT);
}

}  // namespace

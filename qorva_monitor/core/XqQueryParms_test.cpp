/*
 * Drives the selection code through its public functions and checks the request left in QuParms,
 * the return value and the messages. The fixture supplies what other parts of the monitor would: a
 * short machine list, a step lookup and an output routine that collects text in g_out. parse sets
 * the selection code first, as cmdParseQueryParms reads it from a global. Later calls in a test
 * start from the state earlier ones left, which also shows that old lists are dropped.
 */
#include "qorva_monitor/core/XqQueryParms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorva_monitor/core/XqDprintf.h"

namespace {

std::string g_out;

// Converts to standard strings so that whole lists can be compared, and printed on failure, in one
// expectation.
std::vector<std::string> plain(const std::vector<string>& v) {
  std::vector<std::string> out;
  for (const string& s : v) out.emplace_back(s.c_str());
  return out;
}

// Captures the message area without time stamps; a job list of three rows.
class XqQueryParmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_out.clear();
    xq_set_output_routine([](char* piece) { g_out += piece; });
    saved_ = DebugFlags;
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_NOHEADER), 0};
    // QuParms is global, so a request left by an earlier test is emptied here.
    xq_clear_query_parms();
    MachineList = {"node1", "node2", "gw.example.com"};
    xq_step_number_of = [](int job, const char* name) {
      if (job == 12 && std::string(name) == "mystep") return 3;
      // Step 0 is a valid answer and differs from the -1 for not found, so a conversion that
      // treated 0 as a failure would be noticed.
      if (job == 12 && std::string(name) == "other") return 0;
      return -1;
    };
  }
  void TearDown() override {
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    MachineList.clear();
    // Puts back a lookup that knows no rows, like the default one.
    xq_step_number_of = [](int, const char*) { return -1; };
    JobSelectionParameters = 0;
  }
  int parse(int code, const char* text) {
    JobSelectionParameters = code;
    return cmdParseQueryParms(text);
  }
  XqDebugFlags saved_{};
};

TEST_F(XqQueryParmsTest, UserSelections) {
  // Two blanks between the names must not produce an empty user.
  EXPECT_EQ(parse(2, "alice  bob"), 1);
  EXPECT_EQ(QuParms.flags, XQ_QUERY_USERS);
  EXPECT_EQ(plain(QuParms.users), (std::vector<std::string>{"alice", "bob"}));

  // A pattern asks for every job; the owner pattern filters the rows.
  EXPECT_EQ(parse(0, "(^al)"), 1);
  // The flag is compared for equality, so the users flag from the call before must be gone.
  EXPECT_EQ(QuParms.flags, XQ_QUERY_ALL);
  EXPECT_TRUE(QuParms.users.empty());

  // Only blanks: refused.
  EXPECT_EQ(parse(1, "   "), 0);
  EXPECT_EQ(parse(1, ""), 0);
}

struct GroupCase {
  const char* text;
  const char* pattern;
};

TEST_F(XqQueryParmsTest, GroupTextsBecomeOnePattern) {
  const GroupCase cases[] = {
      {"a b", "(^a$|^b$)"}, {"staff", "(^staff$)"}, {"(st.*|dev)", "(st.*|dev)"},  // a pattern is used unchanged
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Planted before each parse to prove that a group selection drops a user list left by another
    // selection.
    QuParms.users = {"left"};
    EXPECT_EQ(parse(12, c.text), 1);
    EXPECT_STREQ(JobGroupCompareString.c_str(), c.pattern);
    EXPECT_EQ(QuParms.flags, XQ_QUERY_ALL);
    EXPECT_TRUE(QuParms.users.empty());
    // The pattern matches the names it was made of, and no longer or shorter one.
    if (c.text[0] != '(') {
      // Takes the first word of the text, "a" from "a b", to test the built pattern against a real
      // name. Adding an x at either end must break the match, which checks both anchors.
      std::string first(c.text, std::string(c.text).find_first_of(" ") == std::string::npos
                                    ? std::string(c.text).size()
                                    : std::string(c.text).find_first_of(" "));
      EXPECT_EQ(regmatch(first.c_str(), c.pattern), 0);
      EXPECT_EQ(regmatch((first + "x").c_str(), c.pattern), 1);
      EXPECT_EQ(regmatch(("x" + first).c_str(), c.pattern), 1);
    }
  }
}

// Codes 3, 4 and 5 differ in job state but share one parser, so the cases are spread over them.
TEST_F(XqQueryParmsTest, MachineSelections) {
  EXPECT_EQ(parse(5, "(^node)"), 1);
  EXPECT_EQ(QuParms.flags, XQ_QUERY_HOSTS);
  EXPECT_EQ(plain(QuParms.hosts), (std::vector<std::string>{"node1", "node2"}));

  // A known machine by its first part, an unknown one lower-cased.
  EXPECT_EQ(parse(3, "gw Other"), 1);
  EXPECT_EQ(plain(QuParms.hosts), (std::vector<std::string>{"gw.example.com", "other"}));

  // A pattern that matches no machine is accepted and asks for nothing.
  EXPECT_EQ(parse(4, "(^zzz)"), 1);
  EXPECT_EQ(QuParms.flags, XQ_QUERY_HOSTS);
  EXPECT_TRUE(QuParms.hosts.empty());
  // A pattern without a match is a valid answer and prints nothing, unlike one that does not
  // compile.
  EXPECT_EQ(g_out, "");

  // Blank text holds no host and is refused, while the unmatched pattern above was accepted.
  EXPECT_EQ(parse(4, " "), 0);
}

struct StepCase {
  const char* text;
  const char* converted;
};

TEST_F(XqQueryParmsTest, StepNamesBecomeStepNumbers) {
  // Every word leaves one blank, even a dropped one: an unknown step gives " ", while empty text
  // has no words and gives "". The row 12.other shows that the host may be left out and that step
  // 0 is kept.
  const StepCase cases[] = {
      {"node1.12.mystep", "node1.12.3 "},
      {"node1.12.nosuch", " "},
      {"node1.13.mystep", " "},            // the job number decides
      {"other.12.mystep", "other.12.3 "},  // the host part is not compared
      {"node1.12.0  node1.14", "node1.12.0 node1.14 "},
      {"12.other node2.7.1", "12.0 node2.7.1 "},
      {"", ""},
  };
  for (const StepCase& c : cases) EXPECT_STREQ(convert_stepname(c.text).c_str(), c.converted) << c.text;
}

TEST_F(XqQueryParmsTest, JobIdSelections) {
  EXPECT_EQ(parse(6, "node1.12.mystep node2.14"), 1);
  EXPECT_EQ(QuParms.flags, XQ_QUERY_STEPS);
  ASSERT_EQ(QuParms.procs.size(), 2u);
  EXPECT_EQ(QuParms.procs[0].job_number, 12);
  EXPECT_EQ(QuParms.procs[0].step_number, 3);
  EXPECT_STREQ(QuParms.procs[0].host.c_str(), "node1");
  // node2.14 has no step part, so the id stands for the whole job and its text ends after the job
  // number.
  EXPECT_LT(QuParms.procs[1].step_number, 0);
  EXPECT_EQ(plain(QuParms_procstring), (std::vector<std::string>{"node1.12.3", "node2.14"}));

  // Nothing convertible, or no id at all: refused.
  EXPECT_EQ(parse(6, "node1.12.nosuch"), 0);
  // The part before the last dot is y, which is not a number, so the word is dropped without a
  // lookup and nothing remains to select.
  EXPECT_EQ(parse(6, "node1.x.y.z"), 0);
}

struct ShowCase {
  int code;
  const char* expected;
};

// Codes 7 to 9 must ignore the typed texts set here. Code 6 is left out because it also lists ids,
// and 13 and -1 lie just outside the range and print nothing.
TEST_F(XqQueryParmsTest, ShowSelectionDescribesTheCode) {
  JobUserSelectionString = "qvtest2";
  JobHostSelectionString = "node1";
  JobGroupSelectionString = "staff";
  const ShowCase cases[] = {
      {0, "Show all running jobs owned by qvtest2.\n"},
      {1, "Show all jobs not in running state owned by qvtest2.\n"},
      {2, "Show all jobs owned by qvtest2.\n"},
      {3, "Show all running jobs submitted to node1.\n"},
      {4, "Show all jobs not in running state submitted to node1.\n"},
      {5, "Show all jobs submitted to node1.\n"},
      {7, "Show all running jobs.\n"},
      {8, "Show all jobs not running.\n"},
      {9, "Show all jobs.\n"},
      {10, "Show all running jobs in group staff.\n"},
      {11, "Show all jobs not in running state in group staff.\n"},
      {12, "Show all jobs in group staff.\n"},
      {13, ""},
      {-1, ""},
  };
  for (const ShowCase& c : cases) {
    g_out.clear();
    JobSelectionParameters = c.code;
    cmdShowQueryParms();
    EXPECT_EQ(g_out, c.expected) << c.code;
  }
}

TEST_F(XqQueryParmsTest, ShowSelectionListsTheIds) {
  // Asserted because the listing below reads the ids this call stores.
  ASSERT_EQ(parse(6, "node1.12.3 node2.14"), 1);
  cmdShowQueryParms();
  EXPECT_EQ(g_out, "Show the following jobs:\n   node1.12.3\n   node2.14\n");

  g_out.clear();
  // Emptied by hand while the code stays 6, so the listing falls back to the text as typed.
  QuParms.procs.clear();
  JobSelectionString = "vm.2.0";
  cmdShowQueryParms();
  EXPECT_EQ(g_out, "Show the following jobs:\n   vm.2.0\n");
}

TEST_F(XqQueryParmsTest, PatternErrorsAreReported) {
  EXPECT_EQ(regcheck("(^a|b)"), 0);
  EXPECT_EQ(g_out, "");

  EXPECT_NE(regcheck("("), 0);
  // A search that may only match at position 0 is a test for the beginning; the rest is the
  // system's wording, which differs between platforms.
  EXPECT_EQ(g_out.rfind("2539-087 Problem with regular expression:\n\t", 0), 0u) << g_out;
  // Longer than the fixed text and its newline, so the system's explanation cannot have been
  // empty.
  EXPECT_GT(g_out.size(), std::string("2539-087 Problem with regular expression:\n\t\n").size());

  g_out.clear();
  int rc = regmatch("x", "(");
  EXPECT_NE(rc, 0);
  // The value 1 means no match, so a broken pattern must give another code for callers to tell
  // them apart.
  EXPECT_NE(rc, 1);
  EXPECT_EQ(g_out, "2539-086 Problem with regular expression, regex.h error no. = " + std::to_string(rc) + "\n");

  // The pattern is anchored at the start alone, so a longer name still matches.
  EXPECT_EQ(regmatch("node10", "^node1"), 0);
  EXPECT_EQ(regmatch("xnode1", "^node1"), 1);

  // A machine pattern that does not compile ends the scan with 2539-044 and selects nothing.
  g_out.clear();
  // The call still returns 1, because an empty machine selection is accepted. Both the compile
  // error and 2539-044 are printed, so the text is searched, not compared whole.
  EXPECT_EQ(parse(5, "(["), 1);
  EXPECT_NE(g_out.find("2539-044 Error returned on reg expr match.\n"), std::string::npos) << g_out;
  EXPECT_TRUE(QuParms.hosts.empty());
}

}  // namespace

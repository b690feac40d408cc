/*
 * Tests the command helpers by running them over word vectors built in memory, temporary record
 * files and a small multicluster configuration. Words supplies the cursor, listOf turns a returned
 * list into a vector for comparison, and the HelpersTest fixture sets the program name and host
 * name and captures messages. Most inputs sit on either side of a limit, such as a list's
 * capacity, the host length or the range of int. Helpers that call exit run inside death tests,
 * because they would otherwise end the test program.
 */
#include "commands/lib/CmdHelpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/element/ElementTestUtil.h"

namespace {

namespace fs = std::filesystem;

// A mutable null-terminated word vector for the cursor-based collectors.
struct Words {
  // The pointers refer into text, so they are taken only once it has its final place, and text
  // must not be changed afterwards.
  explicit Words(std::vector<std::string> w) : text(std::move(w)) {
    for (auto& s : text) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  // Points at the first word on every call, so a test can reset its cursor or measure how far it
  // moved.
  char** cursor() { return ptrs.data(); }
  std::vector<std::string> text;
  std::vector<char*> ptrs;
};

// A null list and an empty one both come out empty, so tests that care about the difference check
// the pointer itself. The list stays the caller's to free.
std::vector<std::string> listOf(char** l) {
  std::vector<std::string> out;
  if (l != nullptr)
    for (char** w = l; *w != nullptr; w++) out.push_back(*w);
  return out;
}

// Runs the captured lines together, so a test can search for a message or compare with "" to show
// that nothing was printed.
std::string joined(const element_test::LogCapture& c) {
  std::string out;
  for (const std::string& l : c.lines()) out += l;
  return out;
}

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back("w" + std::to_string(i));
  return out;
}

// The official host name supplies the domain that short host names are completed with, and it is
// cleared after each test so that it does not leak into others.
class HelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MyName = "qvtest";
    setOfficialHostname("here.example.com");
  }
  void TearDown() override { setOfficialHostname(nullptr); }
  element_test::LogCapture log_;
};

// Around both growth points the list keeps every word in order, ends with a null and leaves
// the cursor on the terminator.
TEST_F(HelpersTest, ListsGrowPastEachBoundaryAndStayTerminated) {
  // 128 words fill the first allocation without growing, 129 grow it to 160, 161 to 192 and 193 to
  // 224. The values beside each limit would show a terminator written one slot off.
  for (int n : {1, 127, 128, 129, 159, 160, 161, 192, 193}) {
    SCOPED_TRACE(n);
    Words w(numbered(n));
    char** cur = w.cursor();
    int count = -1;
    char** l = GetStrings2(&cur, &count);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(n, count);
    EXPECT_EQ(numbered(n), listOf(l));
    EXPECT_EQ(nullptr, l[n]);
    EXPECT_EQ(w.cursor() + n, cur);
    FreeStrings(l);
  }
}

TEST_F(HelpersTest, CollectorsStopAtOptionsAndReturnNullAtTheEnd) {
  Words atEnd({});
  char** cur = atEnd.cursor();
  // Starts at a wrong value on purpose, so the 0 expected below must have been written by the
  // call.
  int count = 7;
  EXPECT_EQ(nullptr, GetHosts2(&cur, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, GetStrings(&cur));

  Words opt({"-x", "a"});
  cur = opt.cursor();
  count = 7;
  char** l = GetStrings2(&cur, &count);
  // An option word gives an allocated empty list, not null, so it has to be freed.
  ASSERT_NE(nullptr, l);
  EXPECT_EQ(nullptr, l[0]);
  EXPECT_EQ(0, count);
  EXPECT_EQ(opt.cursor(), cur);
  FreeStrings(l);

  // Mixed case, a missing domain and surrounding blanks are all settled by adjustHostName before
  // the copy is made.
  Words hosts({"NodeA", " b ", "-u", "c"});
  cur = hosts.cursor();
  l = GetHosts2(&cur, &count);
  EXPECT_EQ((std::vector<std::string>{"nodea.example.com", "b.example.com"}), listOf(l));
  EXPECT_EQ(2, count);
  EXPECT_STREQ("-u", *cur);
  FreeStrings(l);
  EXPECT_EQ("", joined(log_));
}

TEST_F(HelpersTest, GetProcsParsesOptionWordsWhileGetProcs2StopsBeforeThem) {
  Words w({"h.12", "h.12.4", "-x"});
  char** cur = w.cursor();
  // A non-null start value that is never dereferenced; it shows that the failed call sets the
  // pointer to null.
  PROC_ID* p = reinterpret_cast<PROC_ID*>(1);
  EXPECT_EQ(0, GetProcs(&cur, &p));
  EXPECT_EQ(nullptr, p);
  EXPECT_NE(std::string::npos,
            joined(log_).find("qvtest: 2512-232 The format of character string specified \"-x\" is not valid for a "
                              "Qorvane job or job step.\n"));

  // The failed call left the cursor on "-x", so it is set back to the first word.
  cur = w.cursor();
  int count = -1;
  ASSERT_EQ(1, GetProcs2(&cur, &p, &count));
  ASSERT_EQ(2, count);
  EXPECT_STREQ("-x", *cur);
  EXPECT_EQ(12, p[0].job_number);
  // An identifier without a step gets step -1, which CreateSteplistJoblist2 later takes to mean a
  // whole job.
  EXPECT_EQ(-1, p[0].step_number);
  EXPECT_EQ(4, p[1].step_number);
  EXPECT_EQ(0, p[2].job_number);
  EXPECT_NE(p[0].host, p[1].host);  // each entry owns its host text
  FreeProcs(p);

  Words none({});
  cur = none.cursor();
  // No words is a success with a terminator-only array, where GetStrings would return null.
  ASSERT_EQ(1, GetProcs(&cur, &p));
  EXPECT_EQ(0, p[0].job_number);
  FreeProcs(p);
}

TEST_F(HelpersTest, GetProcsGrowsPastTheFirstAllocation) {
  std::vector<std::string> ids;
  // 170 entries pass both 128 and 160, so the array grows twice. Numbering starts at 1 because job
  // 0 would read as the end of the array.
  for (int i = 1; i <= 170; i++) ids.push_back("h." + std::to_string(i));
  Words w(ids);
  char** cur = w.cursor();
  PROC_ID* p = nullptr;
  int count = 0;
  ASSERT_EQ(1, GetProcs2(&cur, &p, &count));
  EXPECT_EQ(170, count);
  EXPECT_EQ(170, p[169].job_number);
  EXPECT_EQ(0, p[170].job_number);
  FreeProcs(p);
}

TEST_F(HelpersTest, StepAndJobListsDropUnusableEntries) {
  // 256 characters is the first host length refused and 255 the last one accepted.
  std::string longHost(256, 'a');
  std::string almost(255, 'b');
  char h[] = "h";
  // Only the first, second and seventh entries survive: "h.12" goes to the jobs, "h.12.4" and the
  // 255-character host to the steps. The others fail on step, job number, missing host and host
  // length in turn, and the last one ends the array.
  std::vector<PROC_ID> ids = {
      {12, -1, h},
      {12, 4, h},
      {12, -2, h},
      {-3, 0, h},
      {13, 0, nullptr},
      {14, 0, longHost.data()},
      {15, 1, almost.data()},
      {0, 0, nullptr},
  };
  char** steps = nullptr;
  char** jobs = nullptr;
  int ns = -1, nj = -1;
  ASSERT_EQ(1, CreateSteplistJoblist2(&steps, &jobs, ids.data(), &ns, &nj));
  EXPECT_EQ((std::vector<std::string>{"h.12.4", almost + ".15.1"}), listOf(steps));
  EXPECT_EQ((std::vector<std::string>{"h.12"}), listOf(jobs));
  EXPECT_EQ(2, ns);
  EXPECT_EQ(1, nj);
  FreeStrings(steps);
  FreeStrings(jobs);

  PROC_ID empty[] = {{0, 0, nullptr}};
  // steps and jobs still hold the freed pointers here, so the null checks show that the call
  // resets them even when it returns 0.
  EXPECT_EQ(0, CreateSteplistJoblist(&steps, &jobs, empty));
  EXPECT_EQ(nullptr, steps);
  EXPECT_EQ(nullptr, jobs);
  EXPECT_EQ(0, CreateSteplistJoblist(&steps, &jobs, nullptr));
  EXPECT_EQ("", joined(log_));
}

// Only the job list outgrows its first allocation; the step list must come through intact.
TEST_F(HelpersTest, OnlyTheFullListGrows) {
  char h[] = "h";
  std::vector<PROC_ID> ids;
  // The job list is full after 128 entries and grows once, to 160, while the step list is still
  // empty. The step comes last, so it is stored after that growth.
  for (int i = 1; i <= 140; i++) ids.push_back({i, -1, h});
  ids.push_back({7, 3, h});
  ids.push_back({0, 0, nullptr});
  char** steps = nullptr;
  char** jobs = nullptr;
  ASSERT_EQ(1, CreateSteplistJoblist(&steps, &jobs, ids.data()));
  EXPECT_EQ((std::vector<std::string>{"h.7.3"}), listOf(steps));
  std::vector<std::string> j = listOf(jobs);
  ASSERT_EQ(140u, j.size());
  EXPECT_EQ("h.140", j.back());
  FreeStrings(steps);
  FreeStrings(jobs);
}

TEST_F(HelpersTest, CmRecordIsTakenAsItStands) {
  char tmpl[] = "/tmp/qv_cmrec.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  fs::path dir = tmpl;
  // A 300-byte record is cut to 256, a line end is kept, and an empty file gives an empty text,
  // which differs from the null of a missing file.
  struct Case {
    std::string content;
    std::string expected;
  } cases[] = {
      {std::string(300, 'c'), std::string(256, 'c')},
      {"cm1.example.com\n", "cm1.example.com\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before ReadCmRec opens it.
    std::ofstream(dir / "Qorva_CM", std::ios::trunc | std::ios::binary) << c.content;
    char* got = ReadCmRec(dir.c_str());
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(c.expected, got);
    free(got);
  }
  fs::remove(dir / "Qorva_CM");
  EXPECT_EQ(nullptr, ReadCmRec(dir.c_str()));
  EXPECT_EQ(nullptr, ReadCmRec(nullptr));
  // The directory alone is longer than the 4096-byte path buffer, so the call returns before
  // trying to open anything.
  EXPECT_EQ(nullptr, OpenCmFile(std::string(4100, 'd').c_str(), "rb"));
  fs::remove_all(dir);
}

TEST_F(HelpersTest, CommandLineCheckFindsTheFirstNonAsciiWord) {
  // 0x7f is the last ASCII value and passes; 0x80 is the first byte above it and is reported.
  struct Case {
    std::vector<std::string> argv;
    int expected;
  } cases[] = {
      {{"qvq", "-u", "alice"}, 0},
      {{"qvq", "-u", "al\xc3\xa9"}, 1},
      {{"qvq", "\x7f"}, 0},
      {{"qvq", "\x80"}, 1},
  };
  for (auto& c : cases) {
    Words w(c.argv);
    EXPECT_EQ(c.expected, NLS_CommandLineCheck(static_cast<int>(c.argv.size()), w.cursor(), "qvq"));
  }
}

TEST_F(HelpersTest, WholeIntTakesOnlyAWholeDecimalWordWithinInt) {
  // The limits of int are taken and their outer neighbours refused. The 20-digit word overflows
  // long as well, so strtol's own error refuses it rather than the range check. For refused words
  // the value column is not used.
  struct Case {
    const char* word;
    bool taken;
    long value;
  } cases[] = {
      {"42", true, 42},
      {"-7", true, -7},
      {"+3", true, 3},
      {"0", true, 0},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"12x", false, 0},
      {"x12", false, 0},
      {"", false, 0},
      {nullptr, false, 0},
      {"1 ", false, 0},
  };
  for (const Case& c : cases) {
    // A value no case produces, so a refused word that still wrote to out would be noticed.
    long out = 555;
    EXPECT_EQ(WholeInt(c.word, out), c.taken) << (c.word ? c.word : "(null)");
    EXPECT_EQ(out, c.taken ? c.value : 555) << (c.word ? c.word : "(null)");
  }
}

TEST_F(HelpersTest, ClusterNamesAreStrippedAndKeptOnce) {
  // " a " is stripped and then dropped as a repeat of "a", "all" adds nothing because the cluster
  // is null, and "c" is never reached behind "-q".
  Words w({"a", " a ", "b", "all", "-q", "c"});
  char** cur = w.cursor();
  std::vector<string> names;
  GetClusters(&cur, nullptr, names);
  ASSERT_EQ(2u, names.size());
  EXPECT_STREQ("a", names[0].c_str());
  EXPECT_STREQ("b", names[1].c_str());
  EXPECT_STREQ("-q", *cur);
}

// "all" names the multicluster, then each member that can both take and send jobs; words
// already named are not repeated.
TEST_F(HelpersTest, AllExpandsToTheMulticlusterAndItsTwoWayMembers) {
  ConfigTestFiles files;
  // "both" has inbound and outbound hosts and so counts as two-way, while "intake" has only
  // inbound hosts and must not appear in the result.
  std::string admin = files.write("admin",
                                  "home: type = cluster\n    local = true\n"
                                  "    inbound_hosts = h1\n    outbound_hosts = h1\n"
                                  "both: type = cluster\n    inbound_hosts = b1\n    outbound_hosts = b1\n"
                                  "intake: type = cluster\n    inbound_hosts = i1\n");
  std::string cfg = files.write("Qorva_config", "ADMIN_FILE = " + admin + "\nMULTICLUSTER = true\n");
  ConfigSet* set = new ConfigSet();
  // The set is held by its count until the end of the test, because the cluster passed to
  // GetClusters lives inside it.
  set->get_ref("test");
  ASSERT_EQ(0, set->load(cfg.c_str()));
  Words w({"both", "all", "x", "-q"});
  char** cur = w.cursor();
  std::vector<string> names;
  GetClusters(&cur, &set->cluster(), names);
  std::vector<std::string> got;
  for (const string& n : names) got.push_back(n.c_str());
  // "both" keeps its first place although "all" expands to it again, and "x" shows that collecting
  // goes on after the expansion.
  EXPECT_EQ((std::vector<std::string>{"both", "home", "x"}), got);
  EXPECT_STREQ("-q", *cur);
  // Then "any" ends the command, after the expansion.
  EXPECT_EXIT(
      {
        Printer::setDefPrinter(Printer());
        Words w2({"all", "any"});
        char** c2 = w2.cursor();
        std::vector<string> n2;
        GetClusters(&c2, &set->cluster(), n2);
      },
      ::testing::ExitedWithCode(1), "reserved word \"any\"");
  set->rel_ref("test");
}

// The death test runs its block in a child process, so both the exit and the replaced printer
// leave this process and its log capture untouched.
TEST_F(HelpersTest, AnyEndsTheCommandWithTheReservedWordMessage) {
  EXPECT_EXIT(
      {
        Printer::setDefPrinter(Printer());  // standard error, where the death test looks
        Words w({"x", "any"});
        char** cur = w.cursor();
        std::vector<string> names;
        GetClusters(&cur, nullptr, names);
      },
      ::testing::ExitedWithCode(1), "qvtest: The reserved word \"any\" is not a valid value for -X for this command.");
}

TEST_F(HelpersTest, ExitStatusIsKept) {
  // The status is a process global, so this relies on it still being 0 here, and the test puts it
  // back to 0 for those that follow.
  EXPECT_EQ(0, get_rc());
  set_rc(3);
  EXPECT_EQ(3, get_rc());
  set_rc(0);
}

}  // namespace

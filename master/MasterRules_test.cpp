/*
 * Runs the rules of MasterRules.h on fixed inputs, mostly as tables of rows, and compares each
 * result with a literal expectation. The rules need nothing but their arguments, so no master,
 * daemon or configuration is set up. Command lines go through parse(), which builds the argv that
 * the option reader expects. Results in the project's string type are turned into C strings or
 * std::string before they are compared.
 */
#include "master/MasterRules.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes words by value because argv needs writable char pointers, which stay valid until the call
// returns. The array has no closing null, so the reader must stop at argc, which is the number of
// words plus one.
int parse(std::vector<std::string> words, MasterOptions& o) {
  std::vector<char*> argv;
  static std::string prog = "Qorva_master";
  argv.push_back(prog.data());
  for (auto& w : words) argv.push_back(w.data());
  return parseMasterOptions(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(MasterOptionsTest, RefusesWhatTheUsageLineForbids) {
  // The first row differs from an accepted line only in its length, so it proves the limit of five
  // words after the program name. "-" is refused because no letter follows the hyphen.
  const std::vector<std::vector<std::string>> refused = {
      {"-f", "-n", "-t", "-d", "-q", "-f"},  // six arguments, every one valid
      {"word"},
      {"-f", "word"},
      {"-x"},
      {"-"},
  };
  for (const auto& r : refused) {
    MasterOptions o;
    EXPECT_EQ(parse(r, o), -1) << r.size() << " words, first " << r[0];
  }
}

TEST(MasterOptionsTest, ReadsOnlyTheLetterAfterTheHyphen) {
  MasterOptions o;
  // These are exactly five words, the most that is accepted. "mycfg" has no hyphen and passes only
  // because "-C" consumes it, and "-nn" counts once.
  ASSERT_EQ(parse({"-foo", "-dx", "-C", "mycfg", "-nn"}, o), 0);
  EXPECT_FALSE(o.background);  // a leading "-foo" is "-f"
  EXPECT_TRUE(o.foreground);
  EXPECT_TRUE(o.startdDebug);
  EXPECT_EQ(o.noDaemons, 1);
  ASSERT_TRUE(o.hasConfigName);
  EXPECT_EQ(std::string(o.configName.c_str()), "mycfg");

  // -f only detaches-or-not as the first word; later it still sets the foreground setting.
  ASSERT_EQ(parse({"-t", "-f"}, o), 0);
  // The same object was left with background false by the first parse, so this also shows that a
  // parse does not keep the earlier value.
  EXPECT_TRUE(o.background);
  EXPECT_TRUE(o.foreground);
  EXPECT_EQ(o.terminal, 1);

  ASSERT_EQ(parse({"-V", "-V", "-r", "-q", "-v"}, o), 0);
  EXPECT_EQ(o.versionAll, 2);
  EXPECT_EQ(o.restart, 1);
  EXPECT_TRUE(o.quiet);
  EXPECT_TRUE(o.printVersion);
}

TEST(MasterUnitsTest, RestartBudgetAndInterval) {
  // 500 is lowered to 120, and 3600000 / 120 is 30000. 7 gives 514285 because the division drops
  // the fraction. 0 has its own result, as it cannot be a divisor.
  struct Row {
    int perHour, capped, intervalMs;
    bool reduced;
  } rows[] = {{0, 0, 32767, false},
              {1, 1, 3600000, false},
              {500, 120, 30000, true},
              {120, 120, 30000, false},
              {7, 7, 514285, false}};
  for (const Row& r : rows) {
    // Starts as the opposite of the expected value, so capRestartsPerHour must write the flag in
    // both cases, not just when it lowers the number.
    bool reduced = !r.reduced;
    int capped = capRestartsPerHour(r.perHour, &reduced);
    EXPECT_EQ(capped, r.capped) << r.perHour;
    EXPECT_EQ(reduced, r.reduced) << r.perHour;
    EXPECT_EQ(restartIntervalMs(capped), r.intervalMs) << r.perHour;
  }
}

TEST(MasterUnitsTest, CentralManagerTimes) {
  // The time-out is counted in the heartbeat after its default is applied: {-5, 2} becomes 300 and
  // 2 * 300 = 600, and {60, 0} becomes 6 * 60 = 360.
  struct Row {
    int hb, to, heartbeat, timeout;
  } rows[] = {{0, 0, 300, 1800}, {60, 3, 60, 180}, {60, 0, 60, 360}, {-5, 2, 300, 600}};
  for (const Row& r : rows) {
    CmTimes t = cmTimes(r.hb, r.to);
    EXPECT_EQ(t.heartbeat, r.heartbeat) << r.hb << "/" << r.to;
    EXPECT_EQ(t.timeout, r.timeout) << r.hb << "/" << r.to;
  }
  CmTimes t = cmTimes(60, 3);
  EXPECT_EQ(cmrIntervalFor(true, false, t, 0), 60);   // the primary beats every interval
  EXPECT_EQ(cmrIntervalFor(false, true, t, 0), 180);  // an alternate checks every time-out
  EXPECT_EQ(cmrIntervalFor(false, false, t, 0), 0);   // elsewhere the timer stays stopped
}

TEST(MasterUnitsTest, CombiningRule) {
  // The first negative value wins, not the lowest or the last: {1, -2, -1} gives -2. A 0 seen
  // earlier does not block it, as {0, -3, 0, -1} gives -3.
  struct Row {
    std::vector<int> values;
    int expect;
  } rows[] = {{{1, 1, 1}, 1},       {{1, 0, 1}, 0}, {{0, 1}, 0}, {{1, -2, -1}, -2},
              {{0, -3, 0, -1}, -3}, {{-1, 0}, -1},  {{}, 1}};
  for (const Row& r : rows) EXPECT_EQ(combineResults(r.values), r.expect);
}

TEST(MasterUnitsTest, DaemonArgumentVectors) {
  // The schedd row sets debug and still gets no "-d", which belongs to the startd alone. The last
  // row fixes the startd's order, with "-C" ahead of "-c".
  struct Row {
    bool startd;
    const char* name;
    const char* cValue;
    bool debug;
    std::vector<std::string> expect;
  } rows[] = {
      {false, "Qorva_negotiator", "", false, {"Qorva_negotiator", "-f", "-c", "/c"}},
      {false, "Qorva_schedd", "v1", true, {"Qorva_schedd", "-f", "-c", "/c", "-C", "v1"}},
      {true, "Qorva_startd", "", true, {"Qorva_startd", "-f", "-d", "-c", "/c"}},
      {true, "Qorva_startd", "v2", false, {"Qorva_startd", "-f", "-C", "v2", "-c", "/c"}},
  };
  for (const Row& r : rows) {
    std::vector<std::string> got;
    for (const string& w : daemonArgv(r.startd, r.name, "/c", r.cValue, r.debug)) got.push_back(w.c_str());
    EXPECT_EQ(got, r.expect) << r.name;
  }
}

TEST(MasterUnitsTest, EnvironmentChecks) {
  EXPECT_TRUE(mallocTypeAccepted(nullptr, nullptr));
  EXPECT_TRUE(mallocTypeAccepted("", nullptr));
  EXPECT_TRUE(mallocTypeAccepted("buckets", "buckets"));
  EXPECT_FALSE(mallocTypeAccepted("buckets", nullptr));
  EXPECT_FALSE(mallocTypeAccepted("buckets", "bucket"));
  EXPECT_FALSE(mallocTypeAccepted("buckets", "BUCKETS"));
  for (const char* bad : {"LARGE_PAGE_DATA=M", "large_page_data=y", "Large_Page_Data=Y"})
    EXPECT_FALSE(ldrCntrlAccepted(bad)) << bad;
  // "large_page_data=mm" is accepted, so the whole text is compared and not just its beginning.
  for (const char* good : {"", "LARGE_PAGE_DATA=N", "MAXDATA=0x80000000", "large_page_data=mm"})
    EXPECT_TRUE(ldrCntrlAccepted(good)) << good;
  EXPECT_TRUE(ldrCntrlAccepted(nullptr));
}

TEST(MasterUnitsTest, DeathTexts) {
  // An exit status sits in the second byte of a wait status, so 3 << 8 is a normal exit with 3,
  // while a bare signal number is a death by that signal.
  EXPECT_STREQ(deathText("Qorva_schedd", "h1", 3 << 8, true).c_str(),
               "\"Qorva_schedd\" on \"h1\" exited with status 3, attempting to restart");
  EXPECT_STREQ(deathText("Qorva_schedd", "h1", SIGSEGV, false).c_str(),
               "\"Qorva_schedd\" on \"h1\" died due to signal 11");
  // A core dump flag does not change the signal.
  EXPECT_STREQ(deathText("x", "h", SIGSEGV | 0x80, false).c_str(), "\"x\" on \"h\" died due to signal 11");
}

TEST(MasterUnitsTest, AdministratorsAndRecipients) {
  auto words = [](const std::vector<string>& v) {
    std::vector<std::string> out;
    for (const string& s : v) out.push_back(s.c_str());
    return out;
  };
  // Empty text gives no entry at all, whereas ",bob" gives an empty one in front. The blank after
  // the comma in "ann, bob" adds no entry.
  EXPECT_EQ(words(splitAdminList("")), std::vector<std::string>{});
  EXPECT_EQ(words(splitAdminList("ann bob")), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(words(splitAdminList("ann, bob")), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(words(splitAdminList(",bob")), (std::vector<std::string>{"", "bob"}));

  std::vector<string> dropped;
  EXPECT_STREQ(adminRecipients({"ann", "bob"}, &dropped).c_str(), "ann bob ");
  EXPECT_STREQ(adminRecipients({"", "bob"}, &dropped).c_str(), "");
  EXPECT_STREQ(adminRecipients({"ann", "", "bob"}, &dropped).c_str(), "ann ");  // up to the first empty one
  EXPECT_TRUE(dropped.empty());
  EXPECT_STREQ(adminRecipients({"ann", "b\tob", "c\x01"}, &dropped).c_str(), "ann ");
  EXPECT_EQ(dropped.size(), 2u);
}

TEST(MasterUnitsTest, RunControlFileTrust) {
  // The directory row has an allowed owner and allowed permission bits, so its type alone refuses
  // it.
  struct Row {
    unsigned mode, owner;
    bool trusted;
  } rows[] = {
      {S_IFREG | 0755, 0, true},    {S_IFREG | 0700, 500, true},   // root or the account
      {S_IFREG | 0755, 501, false},                                // anyone else
      {S_IFREG | 0775, 0, false},   {S_IFREG | 0757, 500, false},  // writable by group or others
      {S_IFDIR | 0755, 0, false},   {S_IFLNK | 0777, 0, false},
  };
  for (const Row& r : rows) EXPECT_EQ(runControlFileTrusted(r.mode, r.owner, 500), r.trusted) << std::oct << r.mode;
}

}  // namespace

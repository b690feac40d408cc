// The road across namespace hosts cm, ex1 and ex2: every host lists the three machines, jobs run
// where their requirements say and side by side, and accounting is collected from each schedd.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/MultiHostFixture.h"

namespace {

using namespace multi_host_test;

TEST_F(MultiHost, EveryHostListsTheThreeMachinesAndAJobRunsWhereItsRequirementsSay) {
  // Consumables enforced, so that qvq -w asks the startds.
  for (const char* h : {"cm", "ex1", "ex2"})
    std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app) << "WLM_ENABLE = true\n";
  START_ALL();
  for (const char* h : {"cm", "ex1", "ex2"}) AWAIT_MACHINES(h);
  // The long listing of two named machines: one block each, after its separator.
  CommandResult l = cluster_->command("cm", kUser, "qvstatus", {"-l", "-h", "ex1", "ex2"});
  EXPECT_EQ(0, l.status) << l.err;
  const std::string sep = "===============================================================================\n";
  EXPECT_EQ(0u, l.out.find(sep)) << l.out;
  EXPECT_EQ(2, e2e::occurrences(l.out, sep)) << l.out;
  EXPECT_TRUE(contains(l.out, sep + "Name                = ex1\n")) << l.out;
  EXPECT_TRUE(contains(l.out, sep + "Name                = ex2\n")) << l.out;
  EXPECT_FALSE(contains(l.out, "Name                = cm\n")) << l.out;
  EXPECT_TRUE(contains(l.out, "ConfiguredClasses   = No_Class(1) \n")) << l.out;
  // cm's configuration runs no startd; its schedd says so, and cm has no class to offer.
  CommandResult c;
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        c = cluster_->command("cm", kUser, "qvstatus", {"-l", "-h", "cm"});
        return contains(c.out, "Name                = cm\n") && contains(c.out, "ConfiguredClasses   = \n");
      },
      kDeadline))
      << c.out << c.err;
  // The sample job with requirements naming ex2; it waits for its marker while qvq looks.
  std::string dir = sampleJob("cm", "toex2", "ex2", true);
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  EXPECT_EQ(sub.out, "qvsubmit: The job \"cm.1\" has been submitted.\n");
  bool started = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sample.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, started, "ex2", "the job's program starts on ex2", "StartLog");
  std::string where;
  EXPECT_TRUE(e2e::waitFor([&] { return (where = runningOn("cm", "cm.1.0")) == "ex2"; }, kDeadline))
      << "qvq on cm: Running On " << where;
  CommandResult longListing = cluster_->command("cm", kUser, "qvq", {"-l", "cm.1.0"});
  EXPECT_EQ(longListing.status, 0) << longListing.err;
  EXPECT_TRUE(contains(longListing.out, "\n     Allocated Host: ex2\n")) << longListing.out;
  // The workload statistics asked of a host that runs no startd.
  CommandResult noStartd = cluster_->command("cm", kUser, "qvq", {"-w", "-h", "cm", "-j", "cm.1.0"});
  EXPECT_EQ(noStartd.status, 1) << noStartd.out << noStartd.err;
  EXPECT_TRUE(contains(noStartd.out + noStartd.err,
                       "qvq: 2512-301 An error occurred while receiving data from the Qorva_startd daemon on host "
                       "cm.\n"))
      << noStartd.out << noStartd.err;
  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history("cm"), "job cm.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex2", "the job runs on ex2 and its end reaches cm's history", "StartLog");
  // The initial directory is cm's path; on one machine's file system ex2 writes it there.
  const std::string out = e2e::fileText(dir + "/sample.out");
  E2E_STAGE(*cluster_, contains(out, kUser + "\nQORVA_STEP_ID=cm.1.0\n"), "ex2",
            "the program runs on ex2 and writes its output: " + out, "StarterLog");
  EXPECT_TRUE(contains(cluster_->log("ex2", "StarterLog"), "cm.1.0")) << "the step ran on ex2";
  struct stat st;
  ASSERT_EQ(stat((dir + "/sample.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getpwnam(kUser.c_str())->pw_uid) << "the output is written as the job's owner";
}

// With one starter per execution machine, two jobs run at the same time, one on each.
TEST_F(MultiHost, TwoJobsRunAtOnceOneOnEachMachineWithOneStarterEach) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string dirs[] = {sampleJob("cm", "first", "", true), sampleJob("cm", "second", "", true)};
  for (const std::string& d : dirs) {
    CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"sample.cmd"}, d);
    E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  }
  bool both = e2e::waitFor(
      [&] {
        return contains(e2e::fileText(dirs[0] + "/sample.out"), "started") &&
               contains(e2e::fileText(dirs[1] + "/sample.out"), "started");
      },
      kDeadline);
  E2E_STAGE(*cluster_, both, "cm", "both jobs run at the same time", "NegotiatorLog");
  std::vector<std::string> on;
  e2e::waitFor(
      [&] {
        on = {runningOn("cm", "cm.1.0"), runningOn("cm", "cm.2.0")};
        return on[0] != "?" && on[1] != "?";
      },
      kDeadline);
  std::string q = cluster_->command("cm", kUser, "qvq", {}).out;
  std::sort(on.begin(), on.end());
  E2E_FAULT(*cluster_, on == (std::vector<std::string>{"ex1", "ex2"}), "cm",
            "with MAX_STARTERS 1, one job runs on ex1 and one on ex2:\n" + q +
                cluster_->logLines("cm", "NegotiatorLog", "assigned to step"),
            "");
  for (const std::string& d : dirs) std::ofstream(d + "/marker") << "go\n";
  bool recorded = e2e::waitFor(
      [&] {
        std::string h = history("cm");
        return contains(h, "job cm.1 ") && contains(h, "job cm.2 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, recorded, "cm", "both jobs reach cm's history", "SchedLog");
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(e2e::fileText(dirs[i] + "/sample.out"),
              "started\n" + kUser + "\nQORVA_STEP_ID=cm." + std::to_string(i + 1) + ".0\n" + dirs[i] + "\n");
}

// qvacctmrg -h collects the history of each schedd named into one global file; a host whose
// schedd is down is named with 2512-021 while the others are still collected, and the status
// is then 1.
TEST_F(MultiHost, AccountingIsCollectedFromEachScheddNamed) {
  START_ALL();
  AWAIT_MACHINES("cm");
  for (const char* h : {"ex1", "ex2"}) {
    std::string dir = sampleJob(h, "acct", "", false);
    CommandResult sub = cluster_->command(h, kUser, "qvsubmit", {"sample.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, h, std::string("qvsubmit on ") + h + ": " + sub.out + sub.err, "SchedLog");
  }
  for (const char* h : {"ex1", "ex2"}) {
    bool recorded = e2e::waitFor([&] { return contains(history(h), std::string("job ") + h + ".1"); }, kDeadline);
    E2E_STAGE(*cluster_, recorded, h, std::string("the job reaches the history of ") + h, "SchedLog");
  }
  const std::string admin = cluster_->spec().adminUser;
  passwd* pw = getpwnam(admin.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;  // getpwnam's record is overwritten by the next lookup
  const gid_t gid = pw->pw_gid;
  auto globalDir = [&](const std::string& name) {
    std::string d = top_ + "/" + name;
    std::filesystem::create_directories(d);
    lchown(d.c_str(), uid, gid);
    return d;
  };
  auto onlyFile = [](const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().string());
    return files.size() == 1 ? files[0] : std::string();
  };
  const std::string d = globalDir("global");
  CommandResult mrg = cluster_->command("cm", admin, "qvacctmrg", {"-h", "ex1", "ex2", "-d", d});
  EXPECT_EQ(mrg.status, 0) << mrg.out << mrg.err;
  EXPECT_EQ(e2e::occurrences(mrg.out, "qvacctmrg: History transferred successfully from "), 2) << mrg.out;
  EXPECT_TRUE(contains(mrg.out, "successfully from ex1")) << mrg.out;
  EXPECT_TRUE(contains(mrg.out, "successfully from ex2")) << mrg.out;
  const std::string first = onlyFile(d);
  ASSERT_FALSE(first.empty()) << mrg.out;
  const std::string all = e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print", first}, {}).out;
  EXPECT_TRUE(contains(all, "job ex1.1 ") && contains(all, "job ex2.1 ")) << all;

  // Another job on ex1; ex2's schedd is down.
  std::string dir = sampleJob("ex1", "acct2", "", false);
  CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1: " + sub.out + sub.err, "SchedLog");
  bool recorded = e2e::waitFor([&] { return contains(history("ex1"), "job ex1.2"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex1", "the second job reaches the history of ex1", "SchedLog");
  ASSERT_EQ(cluster_->stopMaster("ex2"), 0);
  const std::string d2 = globalDir("global2");
  CommandResult part = cluster_->command("cm", admin, "qvacctmrg", {"-h", "ex1", "ex2", "-d", d2});
  EXPECT_EQ(part.status, 1) << part.out << part.err;
  EXPECT_TRUE(contains(part.out, "qvacctmrg: History transferred successfully from ex1")) << part.out;
  EXPECT_TRUE(contains(part.out, "qvacctmrg: 2512-021 Cannot connect to Qorva_schedd on host ex2")) << part.out;
  const std::string second = onlyFile(d2);
  ASSERT_FALSE(second.empty()) << part.out;
  EXPECT_EQ(e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print", second}, {}).out.find("job ex1.2 steps"),
            0u);
}

}  // namespace

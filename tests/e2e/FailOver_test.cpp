// Central-manager fail-over across namespace hosts: cm is the primary central manager, alt an
// alternate, ex1 no candidate. Every host runs a schedd; alt and ex1 also run a startd. The
// masters heartbeat each other on short intervals, so a stopped primary is replaced within
// seconds. Skipped with the reason where namespaces cannot be made (not root, no network
// namespaces); a stage the daemons do not reach fails the case with where the road breaks.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "tests/e2e/ClusterRun.h"
#include "tests/e2e/NetHosts.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
constexpr int kDeadline = 90000;

class FailOver : public ::testing::Test {
 protected:
  virtual bool ex1RunsSchedd() const { return true; }
  void SetUp() override {
    std::string why = e2e::NetHosts::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    char t[] = "/tmp/qv_e2e_failover.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    std::string error;
    ASSERT_EQ(net_.create({"cm", "alt", "ex1"}, top_ + "/hosts", &error), 0) << error;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {{"cm", true, false, -1}, {"alt", true, true, 1}, {"ex1", ex1RunsSchedd(), true, 1}};
    s.ports = e2e::ClusterPorts::pickFree();
    // Heartbeats every 2 s, silence for 3 intervals (6 s) counts as a failure; the schedds
    // and startds give up on a silent central manager after 5 s.
    s.extra = {{"CENTRAL_MANAGER_LIST", "cm alt"},
               {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "2"},
               {"CENTRAL_MANAGER_TIMEOUT", "3"},
               {"CM_TIMEOUT", "5"},
               // The schedd and startd say which central manager they were told of.
               {"SCHEDD_DEBUG", "D_FULLDEBUG D_SCHEDD"},
               {"STARTD_DEBUG", "D_FULLDEBUG D_STARTD"}};
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    cluster_->setHostEntry([this](const std::string& h) { return net_.entry(h); });
    ASSERT_EQ(cluster_->create(&error), 0) << error;
  }

  void TearDown() override {
    if (!cluster_) return;
    std::string left = cluster_->teardown();
    if (!left.empty()) ADD_FAILURE() << "left behind at teardown (killed):\n" << left;
    bool kept = HasFailure() || IsSkipped() || !left.empty();
    if (kept) {
      cluster_->keep();
      std::cerr << "logs of this run: " << cluster_->spec().root << "/<host>/log\n";
    }
    cluster_.reset();
    if (!kept) std::filesystem::remove_all(top_);
  }

  std::string recordPath(const std::string& host) { return e2e::hostDir(cluster_->spec(), host) + "/log/Qorva_CM"; }
  bool recordIs(const std::string& host, const std::string& name) {
    return std::filesystem::exists(recordPath(host)) && e2e::fileText(recordPath(host)) == name;
  }

  // Whether one mail of host carries both pieces (its subject and its text).
  bool mailWith(const std::string& host, const std::string& subject, const std::string& text) {
    const std::string dir = e2e::hostDir(cluster_->spec(), host) + "/mail/mail.";
    for (int i = 1; std::filesystem::exists(dir + std::to_string(i)); i++) {
      std::string m = e2e::fileText(dir + std::to_string(i));
      if (contains(m, subject) && contains(m, text)) return true;
    }
    return false;
  }

  std::string workDir(const std::string& host, const std::string& name) {
    std::string d = e2e::hostDir(cluster_->spec(), host) + "/work/" + name;
    std::filesystem::create_directories(d);
    for (const char* f : {"sample.cmd", "sample_job.sh"})
      std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/" + f, d + "/" + f,
                                 std::filesystem::copy_options::overwrite_existing);
    passwd* pw = getpwnam(kUser.c_str());
    for (const auto& e : std::filesystem::recursive_directory_iterator(d))
      lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
    return d;
  }

  // The sample job in a new work directory of host, kept on machine onMachine; waitForMarker
  // false makes it run straight through.
  std::string sampleJob(const std::string& host, const std::string& name, const std::string& onMachine,
                        bool waitForMarker) {
    std::string dir = workDir(host, name);
    std::string text = e2e::fileText(dir + "/sample.cmd");
    if (!waitForMarker) text.replace(text.find("# @ arguments = marker"), 22, "# @ arguments = -");
    if (!onMachine.empty())
      text.replace(text.find("# @ queue"), 9, "# @ requirements = (Machine == \"" + onMachine + "\")\n# @ queue");
    std::ofstream(dir + "/sample.cmd", std::ios::trunc) << text;
    return dir;
  }

  std::string history(const std::string& host) {
    return e2e::runCommand(
               {std::string(QV_BIN_DIR) + "/qv_history_print", e2e::hostDir(cluster_->spec(), host) + "/spool/history"},
               {})
        .out;
  }

  // qvstatus on host lists every machine of idle with its startd Idle, and every machine of
  // listed. The last listing in *last.
  bool awaitListed(const std::string& host, const std::vector<std::string>& idle, std::string* last,
                   const std::vector<std::string>& listed = {}) {
    return e2e::waitFor(
        [&] {
          CommandResult st = cluster_->command(host, kUser, "qvstatus", {});
          *last = st.out + st.err;
          if (st.status != 0) return false;
          for (const std::string& m : idle) {
            std::vector<std::string> row = e2e::rowOf(st.out, m);
            if (row.size() < 5 || row[4] != "Idle") return false;
          }
          for (const std::string& m : listed)
            if (e2e::rowOf(st.out, m).size() < 5) return false;
          return true;
        },
        kDeadline);
  }

  e2e::NetHosts net_;
  std::string top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

TEST_F(FailOver, TheAlternateTakesOverWhenThePrimaryStopsAndStepsBackWhenItReturns) {
  for (const char* h : {"cm", "alt", "ex1"})
    E2E_STAGE(*cluster_, cluster_->startMaster(h) > 0, h, std::string("fork of the master of ") + h, "MasterLog");
  // Before any failure: cm runs the negotiator, alt stands by without one.
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "MasterLog", "Qorva_negotiator started, pid = ", kDeadline), "cm",
            "the primary starts its negotiator", "MasterLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("alt", "MasterLog", "alt is an alternate CM machine", kDeadline), "alt",
            "alt knows it is an alternate", "MasterLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "MasterLog", "Notification received from local CM", kDeadline), "cm",
            "cm's negotiator announces itself to its master", "MasterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return recordIs("alt", "cm") && recordIs("ex1", "cm"); }, kDeadline), "ex1",
            "alt and ex1 record cm as the central manager (alt: '" + e2e::fileText(recordPath("alt")) + "', ex1: '" +
                e2e::fileText(recordPath("ex1")) + "')",
            "MasterLog");
  EXPECT_FALSE(std::filesystem::exists(recordPath("cm"))) << "the primary keeps no record";
  std::string st;
  E2E_STAGE(*cluster_, awaitListed("ex1", {"alt", "ex1"}, &st), "ex1",
            "qvstatus on ex1 lists alt and ex1 Idle through cm:\n" + st, "NegotiatorLog");
  // Heartbeats keep alt in stand-by while cm runs.
  EXPECT_TRUE(cluster_->awaitLog("alt", "MasterLog", "Received heartbeat from machine = cm", kDeadline))
      << cluster_->logLines("alt", "MasterLog", "heartbeat");
  EXPECT_FALSE(contains(cluster_->log("alt", "MasterLog"), "Qorva_negotiator started"));

  // A job that waits for its marker runs on ex1 while cm goes away.
  const std::string dir = sampleJob("ex1", "across", "ex1", true);
  CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1: " + sub.out + sub.err, "SchedLog");
  bool started = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sample.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, started, "ex1", "the job's program starts on ex1", "StartLog");

  // cm's master stops, and its negotiator with it: alt takes over.
  const size_t altBefore = cluster_->log("alt", "MasterLog").size();
  ASSERT_EQ(cluster_->stopMaster("cm"), 0);
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("alt", "MasterLog", "NOT receiving heartbeat from central manager cm", kDeadline), "alt",
            "alt notices that cm is silent", "MasterLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("alt", "MasterLog",
                               "Alternate central manager alt will become an active central manager", kDeadline),
            "alt", "alt takes over", "MasterLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("alt", "MasterLog", "Qorva_negotiator started, pid = ", kDeadline), "alt",
            "alt starts its negotiator", "MasterLog");
  EXPECT_TRUE(e2e::waitFor([&] { return mailWith("alt", "Qorvane Problem", "Central manager recovery took place"); },
                           kDeadline))
      << cluster_->mailText("alt");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return recordIs("alt", "alt") && recordIs("ex1", "alt"); }, kDeadline), "ex1",
            "alt and ex1 record alt (alt: '" + e2e::fileText(recordPath("alt")) + "', ex1: '" +
                e2e::fileText(recordPath("ex1")) + "')",
            "MasterLog");
  for (const char* log : {"SchedLog", "StartLog"})
    E2E_STAGE(*cluster_, cluster_->awaitLog("ex1", log, "CM_NOTIFY: Received new central manager alt", kDeadline),
              "ex1", std::string("ex1's daemon of ") + log + " follows alt", log);
  // alt's master tells ex1 (its line may follow ex1's own by a moment), and nothing sent
  // after the take-over names cm.
  E2E_STAGE(*cluster_, cluster_->awaitLog("alt", "MasterLog", "Notifying ex1, that central manager is alt", kDeadline),
            "alt", "alt's master notifies ex1", "MasterLog");
  const std::string after = cluster_->log("alt", "MasterLog").substr(altBefore);
  EXPECT_FALSE(contains(after, "that central manager is cm")) << after;
  EXPECT_TRUE(contains(after, "Notifying ex1, that central manager is alt")) << after;
  E2E_STAGE(*cluster_, awaitListed("ex1", {"alt"}, &st, {"ex1"}), "ex1",
            "qvstatus on ex1 lists alt Idle and ex1 (running the job) through alt:\n" + st, "NegotiatorLog");
  EXPECT_TRUE(contains(st, "Alternate Central Manager is serving from alt")) << st;

  // The job that was running ends once; a new one runs to its end through alt.
  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history("ex1"), "job ex1.1 "); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex1", "the job running across the take-over reaches ex1's history", "SchedLog");
  const std::string fresh = sampleJob("ex1", "fresh", "", false);
  sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, fresh);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1 after the take-over: " + sub.out + sub.err, "SchedLog");
  recorded = e2e::waitFor([&] { return contains(history("ex1"), "job ex1.2 "); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex1", "a job submitted after the take-over runs through alt", "NegotiatorLog");
  EXPECT_EQ(e2e::occurrences(history("ex1"), "job ex1.1 "), 1) << history("ex1");

  // cm comes back: alt steps back to stand-by, and everyone follows cm again.
  E2E_STAGE(*cluster_, cluster_->startMaster("cm") > 0, "cm", "fork of the master of cm again", "MasterLog");
  E2E_STAGE(
      *cluster_,
      cluster_->awaitLog("alt", "MasterLog", "Alternate central manager alt will return to stand-by state", kDeadline),
      "alt", "alt steps back", "MasterLog");
  EXPECT_TRUE(contains(cluster_->log("alt", "MasterLog"), "Master::exit_CM_state - about to send CM_RETIRING to cm"));
  EXPECT_TRUE(cluster_->awaitLog("alt", "MasterLog", "Qorva_negotiator has ended", kDeadline))
      << cluster_->logLines("alt", "MasterLog", "negotiator");
  EXPECT_TRUE(e2e::waitFor(
      [&] { return mailWith("alt", "Qorvane Information", "Alternate central manager returned to stand-by state"); },
      kDeadline))
      << cluster_->mailText("alt");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return recordIs("ex1", "cm"); }, kDeadline), "ex1",
            "ex1 records cm again ('" + e2e::fileText(recordPath("ex1")) + "')", "MasterLog");
  const std::string back = sampleJob("ex1", "back", "", false);
  sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, back);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1 once cm is back: " + sub.out + sub.err, "SchedLog");
  recorded = e2e::waitFor([&] { return contains(history("ex1"), "job ex1.3 "); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex1", "a job submitted once cm is back runs through cm", "NegotiatorLog");
  EXPECT_TRUE(contains(cluster_->log("cm", "NegotiatorLog"), "ex1.3.0"))
      << cluster_->logLines("cm", "NegotiatorLog", "ex1.");
}

// A master that starts while an alternate is active first follows the primary, which is down.
// Its schedd gives up on cm after CM_TIMEOUT and tells its master, which asks every candidate;
// the active alternate answers with its name, and ex1 follows it.
TEST_F(FailOver, AMasterStartedWhileTheAlternateIsActiveAsksTheCandidatesAndFollowsIt) {
  for (const char* h : {"cm", "alt", "ex1"})
    E2E_STAGE(*cluster_, cluster_->startMaster(h) > 0, h, std::string("fork of the master of ") + h, "MasterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return recordIs("alt", "cm") && recordIs("ex1", "cm"); }, kDeadline), "ex1",
            "alt and ex1 record cm", "MasterLog");
  ASSERT_EQ(cluster_->stopMaster("cm"), 0);
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return recordIs("ex1", "alt"); }, kDeadline), "alt",
            "alt takes over and ex1 records it", "MasterLog");
  ASSERT_EQ(cluster_->stopMaster("ex1"), 0);
  const size_t altBefore = cluster_->log("alt", "MasterLog").size();
  E2E_STAGE(*cluster_, cluster_->startMaster("ex1") > 0, "ex1", "fork of the master of ex1 again", "MasterLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex1", "MasterLog", "Received timeout on central manager \"cm\"", kDeadline),
            "ex1", "ex1's schedd or startd gives up on cm and tells its master", "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("ex1", "MasterLog", "Sending CM_REQUEST to 2 potential central managers", kDeadline),
            "ex1", "ex1's master asks every candidate", "MasterLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  return contains(cluster_->log("alt", "MasterLog").substr(altBefore),
                                  "Received CM_request from machine = ex1");
                },
                kDeadline),
            "alt", "alt hears the request of ex1", "MasterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return recordIs("ex1", "alt"); }, kDeadline), "ex1",
            "ex1 follows alt ('" + e2e::fileText(recordPath("ex1")) + "')", "MasterLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex1", "SchedLog", "CM_NOTIFY: Received new central manager alt", kDeadline),
            "ex1", "ex1's schedd follows alt", "SchedLog");
  std::string st;
  E2E_STAGE(*cluster_, awaitListed("ex1", {"alt", "ex1"}, &st), "ex1",
            "qvstatus on ex1 lists alt and ex1 Idle through alt:\n" + st, "NegotiatorLog");
  const std::string dir = sampleJob("ex1", "after", "", false);
  CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history("ex1"), "job ex1.1 "); }, kDeadline), "ex1",
            "the job runs through alt", "NegotiatorLog");
}

// ex1 runs no schedd: qvsubmit there asks the active central manager's master for a public
// schedd (GetScheddList), before and after a take-over.
class FailOverNoSchedd : public FailOver {
 protected:
  bool ex1RunsSchedd() const override { return false; }

  // Submits a job of a new work directory on ex1 until a schedd takes it (the active master
  // learns the schedds a few seconds after it becomes active); the last answer.
  CommandResult submitOnEx1(const std::string& name) {
    const std::string dir = sampleJob("ex1", name, "", false);
    CommandResult sub;
    e2e::waitFor(
        [&] {
          sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
          return sub.status == 0;
        },
        kDeadline);
    return sub;
  }
};

TEST_F(FailOverNoSchedd, QvsubmitOnAMachineWithoutAScheddGetsOneFromTheActiveCentralManagersMaster) {
  for (const char* h : {"cm", "alt", "ex1"})
    E2E_STAGE(*cluster_, cluster_->startMaster(h) > 0, h, std::string("fork of the master of ") + h, "MasterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return recordIs("alt", "cm") && recordIs("ex1", "cm"); }, kDeadline), "ex1",
            "alt and ex1 record cm", "MasterLog");
  CommandResult sub = submitOnEx1("before");
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on ex1 through cm's schedd list: " + sub.out + sub.err,
            "MasterLog");
  EXPECT_TRUE(contains(sub.out, "\"cm.1\"") || contains(sub.out, "\"alt.1\"")) << sub.out;
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        const std::string l = cluster_->log("cm", "MasterLog");
        return contains(l, "Received 1 active schedds from central manager") ||
               contains(l, "Received 2 active schedds from central manager");
      },
      kDeadline))
      << cluster_->logLines("cm", "MasterLog", "schedd");

  ASSERT_EQ(cluster_->stopMaster("cm"), 0);
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return recordIs("ex1", "alt"); }, kDeadline), "alt",
            "alt takes over and ex1 records it", "MasterLog");
  sub = submitOnEx1("after");
  E2E_STAGE(*cluster_, sub.status == 0, "alt", "qvsubmit on ex1 through alt's schedd list: " + sub.out + sub.err,
            "MasterLog");
  // Only alt's schedd reports to alt's negotiator.
  EXPECT_TRUE(contains(sub.out, "The job \"alt.")) << sub.out;

  // ex1's master starts again while alt is active; its startd is the only daemon that can
  // find cm silent, and it tells the master, which asks the candidates and follows alt.
  ASSERT_EQ(cluster_->stopMaster("ex1"), 0);
  E2E_STAGE(*cluster_, cluster_->startMaster("ex1") > 0, "ex1", "fork of the master of ex1 again", "MasterLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex1", "StartLog", "cmRecovery: CM \"cm\" timed out after ", kDeadline),
            "ex1", "ex1's startd finds cm silent beyond CM_TIMEOUT", "StartLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex1", "MasterLog", "Received CMtimeout from machine = ex1", kDeadline),
            "ex1", "ex1's master hears the startd's CMtimeout", "MasterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return recordIs("ex1", "alt"); }, kDeadline), "ex1",
            "ex1 follows alt again ('" + e2e::fileText(recordPath("ex1")) + "')", "MasterLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex1", "StartLog", "CM_NOTIFY: Received new central manager alt", kDeadline),
            "ex1", "ex1's startd follows alt", "StartLog");
  sub = submitOnEx1("restarted");
  E2E_STAGE(*cluster_, sub.status == 0, "alt", "qvsubmit on ex1 after its restart: " + sub.out + sub.err, "MasterLog");
}

}  // namespace

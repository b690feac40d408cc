// Fair share on the one-machine cluster with one starter: the schedd reports a finished job's
// CPU to the negotiator (153), whose SYSPRIO over UserUsedShares then puts the second test
// user's job before the first's; the administrator's qvfs saves, resets and restores the
// usage in both daemons. Under the default scheduler the same settings leave fair share off:
// the schedd sends nothing and the queue order stands.
//
// Runs as root (the master's rule; not as root the cases skip). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "qvapi/base/Clock.h"
#include "tests/e2e/ClusterRun.h"
#include "tests/support/ClusterStart.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
const std::string kUser2 = "qvtest2";
const std::string kAdmin = "qorva";
constexpr int kDeadline = 90000;

std::string hostName() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

class FairShare : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    host_ = hostName();
    char t[] = "/tmp/qv_e2e_fairshare.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    saveDir_ = top_ + "/saved";
    std::filesystem::create_directories(saveDir_);
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {e2e::HostSpec{host_}};
    s.hosts[0].maxStarters = 1;
    s.ports = e2e::ClusterPorts::pickFree();
    // A share is worth a fraction of a CPU second, so a job of about two seconds leaves its
    // user a used share count well above the other user's 0.
    s.extra = {{"FAIR_SHARE_TOTAL_SHARES", "1000000"},
               {"FAIR_SHARE_INTERVAL", "1"},
               {"FAIR_SHARE_SAVE_DIR", saveDir_},
               {"SYSPRIO", "0 - UserUsedShares"},
               {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE D_FAIRSHARE"},
               {"SCHEDD_DEBUG", "D_FULLDEBUG D_FAIRSHARE"}};
    if (backfill_) s.extra["SCHEDULER_TYPE"] = "BACKFILL";
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    std::string error;
    ASSERT_EQ(cluster_->create(&error), 0) << error;
  }

  void TearDown() override {
    if (!cluster_) return;
    std::string left = cluster_->teardown();
    if (!left.empty()) ADD_FAILURE() << "left behind at teardown (killed):\n" << left;
    bool kept = HasFailure() || IsSkipped() || !left.empty();
    if (kept) {
      cluster_->keep();
      std::cerr << "logs of this run: " << e2e::hostDir(cluster_->spec(), host_) << "/log\n";
    }
    cluster_.reset();
    if (!kept) std::filesystem::remove_all(top_);
  }

  CommandResult as(const std::string& user, const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd = "") {
    return cluster_->command(host_, user, program, args, cwd);
  }
  std::string history() {
    return e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print",
                            e2e::hostDir(cluster_->spec(), host_) + "/spool/history"},
                           {})
        .out;
  }
  std::string jobId(int n) const { return host_ + "." + std::to_string(n); }
  std::string schedLog() { return cluster_->log(host_, "SchedLog"); }
  std::string negLog() { return cluster_->log(host_, "NegotiatorLog"); }

  // A work directory of owner holding the programs the jobs run.
  std::string workDir(const std::string& name, const std::string& owner) {
    std::string d = top_ + "/work/" + name;
    std::filesystem::create_directories(d);
    chmod((top_ + "/work").c_str(), 0755);
    std::ofstream(d + "/burn.sh") << "#!/bin/sh\ni=0\nwhile [ $i -lt 3000000 ]; do i=$((i+1)); done\necho burnt\n";
    std::ofstream(d + "/short.sh") << "#!/bin/sh\necho ran\n";
    // Holds the starter until the test creates "release" beside it.
    std::ofstream(d + "/block.sh") << "#!/bin/sh\necho started > started\n"
                                   << "while [ ! -e release ]; do sleep 1; done\n";
    passwd* pw = getpwnam(owner.c_str());
    for (const char* f : {"burn.sh", "short.sh", "block.sh"}) chmod((d + "/" + f).c_str(), 0755);
    if (pw != nullptr) {
      lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
      for (const auto& e : std::filesystem::directory_iterator(d)) lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
    return d;
  }
  // Submits program from dir as user; the job's number is the schedd's next.
  std::string submit(const std::string& user, const std::string& dir, const std::string& program) {
    const std::string name = program.substr(0, program.find('.')) + std::to_string(++submitted_);
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ job_name = " << name << "\n# @ executable = " << program << "\n# @ output = " << name
        << ".out\n# @ error = " << name << ".err\n# @ notification = never\n# @ wall_clock_limit = 300\n"
        << "# @ queue\n";
    CommandResult sub = as(user, "qvsubmit", {name + ".cmd"}, dir);
    EXPECT_EQ(sub.status, 0) << sub.out << sub.err;
    return jobId(submitted_);
  }

  bool startCluster(std::string* stage, std::string* logName) {
    return qv_test::startOneMachine(*cluster_, host_, kUser, kDeadline, qv_test::StartWaits::kPorts, stage, logName);
  }

  // The used shares qvfs shows for user (-1 when there is no row).
  int usedShares(const std::string& user) {
    CommandResult r = as(kAdmin, "qvfs", {"-u", user});
    std::vector<std::string> row = e2e::rowOf(r.out, user);
    return r.status == 0 && row.size() == 4 ? std::stoi(row[3]) : -1;
  }

  // While a blocking job of the first user holds the only starter, the first user submits X
  // and the second Y; once both are known to the negotiator the blocker ends. The ids of X and
  // Y in the order in which they reach the history (one starter: the order they ran in).
  std::vector<std::string> pairRunOrder(const std::string& tag) {
    const std::string dir1 = workDir("a" + tag, kUser), dir2 = workDir("b" + tag, kUser2);
    const std::string blocker = submit(kUser, dir1, "block.sh");
    const bool blocking = e2e::waitFor([&] { return access((dir1 + "/started").c_str(), F_OK) == 0; }, kDeadline);
    EXPECT_TRUE(blocking) << cluster_->logLines(host_, "SchedLog", blocker);
    const std::string x = submit(kUser, dir1, "short.sh");
    const std::string y = submit(kUser2, dir2, "short.sh");
    // Both steps are in the negotiator's queue (their JobNew arrived) before the blocker ends.
    const bool known = e2e::waitFor(
        [&] {
          const std::string q = as(kUser, "qvq", {}).out;
          return contains(q, x + ".0 ") && contains(q, y + ".0 ");
        },
        kDeadline);
    EXPECT_TRUE(known) << as(kUser, "qvq", {}).out;
    std::ofstream(dir1 + "/release") << "go\n";
    std::string h;
    const bool ran = e2e::waitFor(
        [&] {
          h = history();
          return contains(h, "job " + x + " ") && contains(h, "job " + y + " ");
        },
        kDeadline);
    EXPECT_TRUE(ran) << h << as(kUser, "qvq", {}).out;
    if (!ran) return {};
    return h.find("job " + x + " ") < h.find("job " + y + " ") ? std::vector<std::string>{x, y}
                                                               : std::vector<std::string>{y, x};
  }

  std::string host_, top_, saveDir_;
  std::unique_ptr<e2e::TestCluster> cluster_;
  int submitted_ = 0;
  bool backfill_ = true;
};

TEST_F(FairShare, UsageOrdersTheNextStepsAndQvfsResetsAndRestoresIt) {
  START_CLUSTER();
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "SchedLog", "Turn on Fair Share Scheduling on this Schedd.", kDeadline), host_,
            "the negotiator's answer to the schedd's report turns fair share on there", "SchedLog");

  // A job of the first user burns CPU; its end reports the usage.
  const std::string burn = submit(kUser, workDir("burn", kUser), "burn.sh");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "SchedLog", "FAIRSHARE: Data in NewTable has been sent successfully to the CM.",
                               kDeadline),
            host_, "the schedd sends the usage of " + burn + " to the negotiator (153)", "SchedLog");
  EXPECT_TRUE(contains(schedLog(), "Sending FairShareData objects in NewTable to CM.")) << schedLog();
  EXPECT_TRUE(contains(negLog(), "USER_" + kUser)) << cluster_->logLines(host_, "NegotiatorLog", "FAIRSHARE");
  const int used = usedShares(kUser);
  EXPECT_GT(used, 0) << as(kAdmin, "qvfs", {"-u", kUser}).out;
  EXPECT_EQ(usedShares(kUser2), 0);

  // The second user's job, submitted later, runs first.
  std::vector<std::string> order = pairRunOrder("1");
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], jobId(submitted_)) << "the second user's step starts first\n" << history();

  // Saved, reset in both daemons, then restored and credited to the schedd again.
  // The pair's and the blocker's reports carry the schedd's whole usage of the user, not only
  // their own few CPU seconds: the burning job's shares are still counted (less the decay).
  const int beforeSave = usedShares(kUser);
  EXPECT_GE(beforeSave, used - used / 50 - 1) << "after the burning job " << used;
  CommandResult save = as(kAdmin, "qvfs", {"-s", saveDir_});
  const time_t savedAt = qv_time();
  EXPECT_EQ(save.status, 0) << save.out << save.err;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(saveDir_)) files.push_back(e.path().string());
  ASSERT_EQ(files.size(), 1u) << save.out << save.err;

  CommandResult reset = as(kAdmin, "qvfs", {"-r"});
  EXPECT_EQ(reset.status, 0) << reset.out << reset.err;
  EXPECT_EQ(reset.out, "qvfs: request has been sent to Qorvane.\n") << reset.err;
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "SchedLog", "Received order RESET from the CM.", kDeadline), host_,
            "the schedd carries out the negotiator's RESET order", "SchedLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "RESET order received by Schedd", kDeadline), host_,
            "the negotiator hears the schedd's answer to RESET", "NegotiatorLog");
  EXPECT_EQ(usedShares(kUser), 0);

  // A save file is taken only once its time is in the past.
  EXPECT_TRUE(e2e::waitFor([&] { return qv_time() > savedAt; }, kDeadline));
  CommandResult restore = as(kAdmin, "qvfs", {"-r", files[0]});
  EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(restore.out, "qvfs: request has been sent to Qorvane.\n") << restore.err;
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "RESTORE order received by Schedd", kDeadline), host_,
            "the schedd takes the restored table and the negotiator credits it to the schedd", "NegotiatorLog");
  EXPECT_TRUE(contains(schedLog(), "Received order RESTORE from the CM.")) << schedLog();
  // The restored CPU decays from the save time on (a one-hour half-life over seconds).
  const int restored = usedShares(kUser);
  EXPECT_LE(restored, beforeSave);
  EXPECT_GE(restored, beforeSave - beforeSave / 20 - 1) << "saved " << beforeSave;

  // After a reset the next pair runs in queue order.
  CommandResult again = as(kAdmin, "qvfs", {"-r"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return e2e::occurrences(negLog(), "RESET order received by Schedd") >= 2; }, kDeadline),
            host_, "the second reset reaches the schedd", "NegotiatorLog");
  order = pairRunOrder("2");
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[1], jobId(submitted_)) << "queue order once the usage is gone\n" << history();
}

// The same settings under the default scheduler: the negotiator answers the schedd's report
// with 0, no usage is sent, and the queue order stands.
class FairShareHoldAndDefer : public FairShare {
 protected:
  FairShareHoldAndDefer() { backfill_ = false; }
};

TEST_F(FairShareHoldAndDefer, FairShareStaysOffAndTheQueueOrderStands) {
  START_CLUSTER();
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "SchedLog", "FAIR_SHARE_INTERVAL = 0 in the CM.", kDeadline), host_,
            "the negotiator answers the schedd's report with 0", "SchedLog");
  EXPECT_TRUE(contains(negLog(), "is ignored: Fair Share Scheduling is only supported by the BACKFILL scheduler."))
      << cluster_->logLines(host_, "NegotiatorLog", "FAIR");
  const std::string burn = submit(kUser, workDir("burn", kUser), "burn.sh");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job " + burn + " "); }, kDeadline), host_,
            "the burning job runs to its end", "SchedLog");
  std::vector<std::string> order = pairRunOrder("1");
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[1], jobId(submitted_)) << "queue order\n" << history();
  EXPECT_FALSE(contains(schedLog(), "Sending FairShareData objects")) << schedLog();
  EXPECT_FALSE(contains(schedLog(), "Turn on Fair Share Scheduling")) << schedLog();
}

}  // namespace

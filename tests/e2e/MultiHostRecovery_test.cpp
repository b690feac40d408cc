// Daemons and machines lost across namespace hosts: a negotiator down at submission, a daemon
// killed mid-job, a killed schedd's idle jobs, a fenced schedd purged and a machine gone for good.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/MultiHostFixture.h"

namespace {

using namespace multi_host_test;

TEST_F(MultiHost, AJobSubmittedWhileTheNegotiatorIsDownRunsOnceItIsBack) {
  START_ALL();
  ASSERT_EQ(cluster_->stopMaster("cm"), 0);
  std::string dir = workDir("ex1", "cmdown");
  std::string text = e2e::fileText(dir + "/sample.cmd");
  text.replace(text.find("# @ arguments = marker"), 22, "# @ arguments = -");
  std::ofstream(dir + "/sample.cmd", std::ios::trunc) << text;
  CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1 without a negotiator: " + sub.out + sub.err,
            "SchedLog");
  {
    CommandResult q = cluster_->command("ex1", kUser, "qvq", {});
    EXPECT_EQ(q.status, 1);
    EXPECT_TRUE(contains(q.out + q.err, "2512-301")) << q.out << q.err;
    // qvq -x learns the active schedds from a machine query to the central manager, which is
    // down; named with -h, the schedd is asked directly and lists the idle step.
    CommandResult x = cluster_->command("ex1", kUser, "qvq", {"-x"});
    EXPECT_EQ(x.status, 1) << x.out << x.err;
    EXPECT_TRUE(contains(x.out + x.err, "2512-301")) << x.out << x.err;
    CommandResult h = cluster_->command("ex1", kUser, "qvq", {"-x", "-h", "ex1"});
    EXPECT_EQ(h.status, 0) << h.out << h.err;
    EXPECT_TRUE(contains(h.out, "ex1.1.0")) << h.out << h.err;
    EXPECT_TRUE(contains(h.out, "1 job step(s) in query, 1 waiting, 0 pending, 0 running")) << h.out << h.err;
  }
  ASSERT_GT(cluster_->startMaster("cm"), 0);
  bool recorded = e2e::waitFor([&] { return contains(history("ex1"), "job ex1.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex1", "the job runs once the negotiator is back", "SchedLog");
  EXPECT_EQ(history("ex1"), "job ex1.1 steps 1\nstep ex1.1.0 state COMPLETED completion 0 exit 0\n");
}

// A daemon killed with SIGKILL in the middle of a job. The job is submitted on ex1 and runs on
// ex1; the victim dies while the step is Running and the program waits for its marker.
//   - the master restarts a killed negotiator, schedd or startd at once (no obituary for a
//     SIGKILL); the starter outlives the startd, so the step carries on and is dispatched once;
//   - a killed starter is replaced by one in recovery mode, which reports the step vacated; the
//     schedd puts it back in the queue and it runs a second time;
//   - a killed master leaves its daemons orphaned: the startd notices and shuts down (vacating
//     the step), the others go on, and a new master refuses to start while they hold their
//     ports. The administrator stops them and starts the master again; the step runs again.
// Either way the job ends once: one history record, a complete output, an empty queue.
struct DeathCase {
  const char* name;
  const char* host;    // where the victim runs
  const char* victim;  // the daemon's program name, or "Qorva_master"
  int dispatches;      // how often the completion mail says the step was dispatched
};

class MultiHostDeaths : public MultiHost, public ::testing::WithParamInterface<DeathCase> {
 protected:
  // The step's starter on ex1 (a child of the startd), or 0.
  pid_t starterPid() {
    std::vector<pid_t> s = e2e::childrenNamed(cluster_->daemonPid("ex1", "Qorva_startd"), "Qorva_starter");
    return s.size() == 1 ? s[0] : 0;
  }
};

TEST_P(MultiHostDeaths, TheJobEndsOnceAfterTheDaemonIsBack) {
  const DeathCase& c = GetParam();
  const std::string victim = c.victim, host = c.host;
  START_ALL();
  AWAIT_MACHINES("ex1");
  std::string dir = sampleJob("ex1", std::string("death_") + c.name, "ex1", true);
  CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1: " + sub.out + sub.err, "SchedLog");
  bool running = e2e::waitFor(
      [&] {
        return contains(e2e::fileText(dir + "/sample.out"), "started") &&
               contains(cluster_->command("ex1", kUser, "qvq", {}).out, " R ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, running, "ex1", "the step runs on ex1 (qvq shows R)", "StartLog");
  pid_t starter = starterPid();
  ASSERT_GT(starter, 0) << "no single starter under ex1's startd";
  // The runs so far, from the schedd's log (under load a first start can fail and the step run
  // again before this point): the death is judged by the dispatches it adds.
  const int runsBefore = runsOf("ex1", "ex1.1.0");
  ASSERT_GE(runsBefore, 1) << cluster_->logLines("ex1", "SchedLog", "ex1.1.0");

  if (victim == "Qorva_master") {
    ASSERT_EQ(cluster_->killMaster(host, SIGKILL), 0);
    // Orphaned, the startd shuts down; the schedd stays, holding its ports.
    bool startdGone =
        e2e::waitFor([&] { return !e2e::processAlive(cluster_->daemonPid(host, "Qorva_startd")); }, kDeadline);
    E2E_STAGE(*cluster_, startdGone, host, "the orphaned startd shuts down", "StartLog");
    pid_t schedd = cluster_->daemonPid(host, "Qorva_schedd");
    ASSERT_TRUE(e2e::processAlive(schedd));
    ASSERT_GT(cluster_->startMaster(host), 0);
    EXPECT_EQ(cluster_->awaitMasterEnd(host, kDeadline), 1) << "a master started while the old schedd still runs";
    const std::string said =
        e2e::fileText(e2e::hostDir(cluster_->spec(), host) + "/log/master.out") + cluster_->log(host, "MasterLog");
    EXPECT_TRUE(contains(said, "Qorvane is already running on this machine.")) << said;
    kill(schedd, SIGTERM);
    ASSERT_TRUE(e2e::waitFor([&] { return !e2e::processAlive(schedd); }, kDeadline));
    ASSERT_GT(cluster_->startMaster(host), 0);
    std::string log, broken = awaitHostAgain(host, &log);
    E2E_STAGE(*cluster_, broken.empty(), host, "after the new master: " + broken, log);
  } else {
    pid_t old = victim == "Qorva_starter" ? starter : cluster_->daemonPid(host, victim);
    ASSERT_GT(old, 0) << victim << " of " << host;
    int deaths = cluster_->restartCount(host, victim);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    if (victim == "Qorva_starter") {
      // The recovery-mode starter may be gone again by the time we look; its log line stays.
      bool replaced = e2e::waitFor(
          [&] {
            pid_t s = starterPid();
            return (s > 0 && s != old) ||
                   contains(cluster_->log(host, "StartLog"), "Starting Qorva_starter in recovery mode");
          },
          kDeadline);
      E2E_STAGE(*cluster_, replaced, host, "the startd starts a starter in recovery mode", "StartLog");
    } else {
      const std::string line = "\"" + victim + "\" on \"" + host + "\" died due to signal 9, attempting to restart";
      E2E_STAGE(*cluster_, cluster_->awaitLog(host, "MasterLog", line, kDeadline), host, "the master sees " + line,
                "MasterLog");
      EXPECT_EQ(cluster_->restartCount(host, victim), deaths + 1);
      bool restarted = e2e::waitFor(
          [&] {
            pid_t now = cluster_->daemonPid(host, victim);
            return now != old && e2e::processAlive(now);
          },
          kDeadline);
      E2E_STAGE(*cluster_, restarted, host, "the master starts a new " + victim, "MasterLog");
      std::string log, broken = awaitHostAgain(host, &log);
      E2E_STAGE(*cluster_, broken.empty(), host, "after the restart of " + victim + ": " + broken, log);
      // The step carries on: its starter outlives the startd, its program still waits.
      EXPECT_TRUE(e2e::processAlive(starter)) << "the starter died with " << victim;
      EXPECT_EQ(e2e::fileText(dir + "/sample.out"), "started\n");
    }
  }

  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history("ex1"), "job ex1.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex1",
            std::string("after the death of ") + victim + ": the job's end reaches the history\n" +
                "cm's NegotiatorLog on the step:\n" + cluster_->logLines("cm", "NegotiatorLog", "ex1.1.0"),
            "SchedLog");
  EXPECT_EQ(history("ex1"), "job ex1.1 steps 1\nstep ex1.1.0 state COMPLETED completion 0 exit 0\n");
  bool whole = e2e::waitFor(
      [&] {
        return e2e::fileText(dir + "/sample.out") == "started\n" + kUser + "\nQORVA_STEP_ID=ex1.1.0\n" + dir + "\n";
      },
      kDeadline);
  EXPECT_TRUE(whole) << e2e::fileText(dir + "/sample.out");
  bool empty = e2e::waitFor(
      [&] {
        return cluster_->command("ex1", kUser, "qvq", {}).out == "qvq: There is currently no job status to report.\n";
      },
      kDeadline);
  EXPECT_TRUE(empty) << cluster_->command("ex1", kUser, "qvq", {}).out;
  // The completion mail counts the dispatches; a SIGKILL never brings an obituary.
  bool mailed =
      e2e::waitFor([&] { return contains(cluster_->mailText("ex1"), "Qorvane Job Step: ex1.1.0"); }, kDeadline);
  EXPECT_TRUE(mailed) << cluster_->mailText("ex1");
  const int dispatches = runsBefore + c.dispatches - 1;
  EXPECT_TRUE(contains(cluster_->mailText("ex1"),
                       "This job step was dispatched to run " + std::to_string(dispatches) + " time(s)."))
      << cluster_->mailText("ex1") << "\nex1's SchedLog on the step:\n"
      << cluster_->logLines("ex1", "SchedLog", "ex1.1.0", 40) << "\ncm's NegotiatorLog on the step:\n"
      << cluster_->logLines("cm", "NegotiatorLog", "ex1.1.0", 40);
  for (const char* h : {"cm", "ex1", "ex2"})
    EXPECT_FALSE(contains(cluster_->mailText(h), "died due to signal")) << "obituary on " << h << ":\n"
                                                                        << cluster_->mailText(h);
}

INSTANTIATE_TEST_SUITE_P(Victims, MultiHostDeaths,
                         ::testing::Values(DeathCase{"startd", "ex1", "Qorva_startd", 1},
                                           DeathCase{"schedd", "ex1", "Qorva_schedd", 1},
                                           DeathCase{"negotiator", "cm", "Qorva_negotiator", 1},
                                           DeathCase{"starter", "ex1", "Qorva_starter", 2},
                                           DeathCase{"master", "ex1", "Qorva_master", 2}),
                         [](const ::testing::TestParamInfo<DeathCase>& i) { return std::string(i.param.name); });

// A schedd killed while its jobs wait (no negotiator to dispatch them) takes them back from its
// job queue when the master restarts it, and they run once the negotiator is back.
TEST_F(MultiHost, AScheddKilledWithIdleJobsGetsThemBackFromItsQueue) {
  START_ALL();
  AWAIT_MACHINES("ex1");
  ASSERT_EQ(cluster_->stopMaster("cm"), 0);
  std::string dir = sampleJob("ex1", "idle", "", false);
  for (int i = 1; i <= 2; i++) {
    CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1 without a negotiator: " + sub.out + sub.err,
              "SchedLog");
    EXPECT_EQ(sub.out, "qvsubmit: The job \"ex1." + std::to_string(i) + "\" has been submitted.\n");
  }
  pid_t old = cluster_->daemonPid("ex1", "Qorva_schedd");
  ASSERT_GT(old, 0);
  ASSERT_EQ(kill(old, SIGKILL), 0);
  bool restarted = e2e::waitFor(
      [&] {
        pid_t now = cluster_->daemonPid("ex1", "Qorva_schedd");
        return now != old && e2e::processAlive(now);
      },
      kDeadline);
  E2E_STAGE(*cluster_, restarted, "ex1", "the master restarts the killed schedd", "MasterLog");
  ASSERT_GT(cluster_->startMaster("cm"), 0);
  bool both = e2e::waitFor(
      [&] {
        std::string h = history("ex1");
        return contains(h, "job ex1.1 ") && contains(h, "job ex1.2 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, both, "ex1", "the recovered jobs run and reach the history", "SchedLog");
  std::string h = history("ex1");
  for (const char* id : {"ex1.1", "ex1.2"}) {
    EXPECT_EQ(e2e::occurrences(h, std::string("job ") + id + " "), 1) << h;
    EXPECT_TRUE(contains(h, std::string("step ") + id + ".0 state COMPLETED completion 0 exit 0\n")) << h;
  }
}

// A schedd machine gone for good: ex1's schedd has a step running on ex2 when every daemon of
// ex1 dies. Once the central manager has ex1 fenced, qvctl purgeschedd as the administrator
// on cm has ex2's startd end the step and the negotiator forget it.
TEST_F(MultiHost, PurgeScheddEndsTheStepsOfAFencedSchedd) {
  START_ALL();
  AWAIT_MACHINES("cm");
  std::string dir = sampleJob("ex1", "purged", "ex2", true);
  CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1: " + sub.out + sub.err, "SchedLog");
  // Running on ex2 by its startd's word (qvq names the machine already while it is Pending).
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "JOB_STATUS: Job ex1.1.0 Status = RUNNING", kDeadline),
            "ex2", "the step runs on ex2", "StartLog");
  // The names under ex2's execute directory that belong to the step.
  auto stepFiles = [&] {
    std::string found;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(e2e::hostDir(cluster_->spec(), "ex2") + "/execute", ec), end;
    // An entry removed while the walk runs ends the walk with an error: that look counts as
    // not clean yet, and the next one walks again.
    for (; !ec && it != end; it.increment(ec))
      if (contains(it->path().filename().string(), "ex1.1.0")) found += it->path().string() + "\n";
    return ec ? std::string("(walk failed: ") + ec.message() + ")" : found;
  };

  // Every daemon of ex1 goes; its master first, so it restarts nothing.
  std::vector<pid_t> doomed = {cluster_->daemonPid("ex1", "Qorva_schedd"), cluster_->daemonPid("ex1", "Qorva_startd")};
  ASSERT_EQ(kill(cluster_->masterPid("ex1"), SIGSTOP), 0);
  for (pid_t p : doomed)
    if (p > 0) kill(p, SIGKILL);
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        for (pid_t p : doomed)
          if (p > 0 && e2e::processAlive(p)) return false;
        return true;
      },
      kDeadline));
  ASSERT_EQ(cluster_->killMaster("ex1", SIGKILL), 0);

  // Before the fence the tool refuses and contacts no startd.
  const std::string admin = cluster_->spec().adminUser;
  CommandResult early = cluster_->command("cm", admin, "qvctl", {"-h", "ex1", "purgeschedd"});
  EXPECT_EQ(early.status, 1) << early.out << early.err;
  EXPECT_TRUE(contains(early.err, "Central Manager has not fenced off the target schedd (ex1).")) << early.err;

  const std::string adminFile = e2e::hostDir(cluster_->spec(), "cm") + "/admin";
  std::string text = e2e::fileText(adminFile);
  const std::string stanza = "ex1: type = machine\n    schedd_host = true\n";
  ASSERT_NE(text.find(stanza), std::string::npos) << text;
  text.replace(text.find(stanza), stanza.size(), stanza + "    schedd_fenced = true\n");
  std::ofstream(adminFile, std::ios::trunc) << text;
  CommandResult reconfig = cluster_->command("cm", admin, "qvctl", {"-h", "cm", "reconfig"});
  EXPECT_EQ(reconfig.status, 0) << reconfig.out << reconfig.err;
  // Until the negotiator has read the fence the tool keeps refusing; it is asked again.
  CommandResult purge;
  bool purged = e2e::waitFor(
      [&] {
        purge = cluster_->command("cm", admin, "qvctl", {"-h", "ex1", "purgeschedd"});
        return purge.status == 0;
      },
      kDeadline);
  E2E_STAGE(*cluster_, purged, "cm", "qvctl purgeschedd on cm: " + purge.out + purge.err, "NegotiatorLog");
  EXPECT_EQ(purge.out,
            "\nThe following job step, which was scheduled from ex1, was purged:\n"
            "\tex1.1.0 was running on the following nodes:\n\t\tex2\n")
      << purge.err;
  // ex2's startd ended the step (its starter reported it removed to the tool) and kept none
  // of its files.
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "Deleting active job ex1.1.0.", kDeadline), "ex2",
            "the startd of ex2 ends the purged step", "StartLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "inside destructor for StartdStep ex1.1.0", kDeadline),
            "ex2", "the startd of ex2 forgets the purged step", "StartLog");
  std::string left;
  bool clean = e2e::waitFor([&] { return (left = stepFiles()).empty(); }, kDeadline);
  EXPECT_TRUE(clean) << left;
  bool forgotten = e2e::waitFor([&] { return runningOn("cm", "ex1.1.0").empty(); }, kDeadline);
  E2E_STAGE(*cluster_, forgotten, "cm", "qvq lists no step of ex1:\n" + cluster_->command("cm", kUser, "qvq", {}).out,
            "NegotiatorLog");
}

// A machine gone for good while a step runs there: ex2's daemons are killed (the monitoring
// interval is long, so the negotiator does not mark ex2 down by itself), then the
// administrator's "qvcancel -f ex2" on cm tells the negotiator, which marks ex2 Down and has
// the step's schedd (ex1) take the step off ex2. An ordinary user's qvcancel -f is refused.
class MultiHostForcedCancel : public MultiHost {
 protected:
  void SetUp() override {
    MultiHost::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const char* h : {"cm", "ex1", "ex2"})
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app) << "MACHINE_UPDATE_INTERVAL = 600\n";
  }
};

TEST_F(MultiHostForcedCancel, TheStepLeavesTheLostMachineWhichShowsDown) {
  START_ALL();
  AWAIT_MACHINES("cm");
  std::string dir = sampleJob("ex1", "forced", "ex2", true);
  CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1: " + sub.out + sub.err, "SchedLog");
  bool running = e2e::waitFor([&] { return runningOn("ex1", "ex1.1.0") == "ex2"; }, kDeadline);
  E2E_STAGE(*cluster_, running, "ex1", "the step runs on ex2", "NegotiatorLog");

  // The master is stopped first, so it restarts nothing, and killed last: a startd that finds
  // itself orphaned shuts down in order and tells the negotiator, which is not a machine lost.
  pid_t startd = cluster_->daemonPid("ex2", "Qorva_startd");
  std::vector<pid_t> doomed = e2e::childrenNamed(startd, "Qorva_starter");
  ASSERT_EQ(kill(cluster_->masterPid("ex2"), SIGSTOP), 0);
  doomed.push_back(startd);
  doomed.push_back(cluster_->daemonPid("ex2", "Qorva_schedd"));
  for (pid_t p : doomed)
    if (p > 0) kill(p, SIGKILL);
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        for (pid_t p : doomed)
          if (p > 0 && e2e::processAlive(p)) return false;
        return true;
      },
      kDeadline));
  ASSERT_EQ(cluster_->killMaster("ex2", SIGKILL), 0);
  // The job's program may end now: no daemon is left on ex2 to report it.
  std::ofstream(dir + "/marker") << "go\n";

  CommandResult user = cluster_->command("cm", kUser, "qvcancel", {"-f", "ex2"});
  EXPECT_EQ(user.status, 1);
  EXPECT_TRUE(contains(user.out, "2512-025 Only the Qorvane administrator is permitted to issue this command."))
      << user.out << user.err;
  std::string where;
  e2e::waitFor([&] { return (where = runningOn("ex1", "ex1.1.0")) != "?"; }, kDeadline);
  EXPECT_EQ(where, "ex2") << "an ordinary user's qvcancel -f changed the step";

  CommandResult admin = cluster_->command("cm", cluster_->spec().adminUser, "qvcancel", {"-f", "ex2"});
  EXPECT_EQ(admin.status, 0) << admin.out << admin.err;
  EXPECT_EQ(admin.out, "qvcancel -f: Cancel command has been sent to the central manager.\n") << admin.err;
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "Queued MachineDownCommand for step ex1.1.0", kDeadline), "cm",
            "the negotiator tells ex1's schedd that the step lost ex2", "NegotiatorLog");
  std::string st;
  bool down = e2e::waitFor(
      [&] {
        std::vector<std::string> row = e2e::rowOf(st = cluster_->command("cm", kUser, "qvstatus", {}).out, "ex2");
        return row.size() >= 5 && row[4] == "Down";
      },
      kDeadline);
  E2E_STAGE(*cluster_, down, "cm", "qvstatus shows ex2 Down:\n" + st, "NegotiatorLog");
  bool left = e2e::waitFor(
      [&] {
        const std::string on = runningOn("ex1", "ex1.1.0");
        return on != "ex2" && on != "?";
      },
      kDeadline);
  E2E_STAGE(*cluster_, left, "ex1", "the step leaves ex2:\n" + cluster_->command("ex1", kUser, "qvq", {}).out,
            "SchedLog");
  // ex1's schedd stored the failure on the step's status for ex2, in its job queue (or in
  // the history once the step has ended).
  const std::string failed = "The following machines failed while attempting to run the job step:\n\tex2\n";
  const std::string spool = e2e::hostDir(cluster_->spec(), "ex1") + "/spool/";
  bool stored = e2e::waitFor(
      [&] {
        return contains(e2e::fileText(spool + "job_queue.pag"), failed) ||
               contains(e2e::fileText(spool + "history"), failed);
      },
      kDeadline);
  E2E_STAGE(*cluster_, stored, "ex1", "the step's status names ex2 as the failed machine", "SchedLog");
}

}  // namespace

// A reservation's setup makes room on its machine: under the backfill scheduler, with
// RESERVATION_SETUP_PREEMPTION on and DEFAULT_PREEMPT_METHOD vacate, an ordinary step runs on
// the one machine when an administrator reserves it (ADMIN_CAN_RESERVE high lets a machine whose
// late-running steps are all preemptable be reserved). At the setup the negotiator vacates the
// step; the reservation becomes ACTIVE at its start and the step bound to it runs; the vacated
// step waits in Idle while the reservation holds the machine, and runs again and completes once
// it has ended.
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "qvapi/base/Clock.h"
#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

class ReservationSetupPreempt : public OneMachine {
 protected:
  ReservationSetupPreempt() {
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"},
                    {"PREEMPTION_SUPPORT", "FULL"},
                    {"RESERVATION_SETUP_PREEMPTION", "true"},
                    {"DEFAULT_PREEMPT_METHOD", "vc"},
                    {"RESERVATION_SETUP_TIME", "20"},
                    {"RESERVATION_MIN_ADVANCE_TIME", "0"},
                    {"ADMIN_CAN_RESERVE", "high"},
                    {"QORVA_ADMIN", "qorva " + kUser},
                    {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_RESERVATION D_NEGOTIATE"},
                    {"SCHEDD_DEBUG", "D_FULLDEBUG D_RESERVATION"}};
  }
  void SetUp() override {
    OneMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // qvtest may hold a reservation.
    std::ofstream(e2e::hostDir(cluster_->spec(), host_) + "/admin", std::ios::app)
        << kUser << ": type = user\n    max_reservations = 2\n";
  }
  // "mm/dd/YYYY HH:MM" (UTC, as the commands read it) of the first whole minute at least ahead
  // seconds from now.
  static std::string startText(int ahead) {
    time_t t = qv_time() + ahead;
    t += 60 - t % 60;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
    return buf;
  }
  void own(const std::string& path) {
    passwd* pw = getpwnam(kUser.c_str());
    if (pw != nullptr) lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
  }
  // The step in the way: its first run notes "first" and sleeps on; a run after that notes
  // "again" and ends at once. Its limit reaches far past the reservation.
  std::string victimJob(const std::string& dir) {
    const std::string program = dir + "/victim.sh";
    std::ofstream(program) << "#!/bin/sh\nif [ -e ran_once ]; then echo again >> victim.log; exit 0; fi\n"
                              "touch ran_once\necho first >> victim.log\nsleep 600\n";
    chmod(program.c_str(), 0755);
    std::ofstream(dir + "/victim.cmd") << "# @ job_name = victim\n# @ executable = victim.sh\n"
                                          "# @ output = victim.out\n# @ error = victim.err\n"
                                          "# @ notification = never\n# @ wall_clock_limit = 900\n# @ queue\n";
    own(program);
    own(dir + "/victim.cmd");
    return "victim.cmd";
  }
  // The reservation's own work, held until it is bound: runs straight through.
  std::string boundJob(const std::string& dir) {
    std::ofstream(dir + "/marker") << "go\n";
    std::ofstream(dir + "/bound.cmd") << "# @ job_name = bound\n# @ executable = sample_job.sh\n"
                                         "# @ arguments = marker\n# @ output = bound.out\n# @ error = bound.err\n"
                                         "# @ notification = never\n# @ hold = user\n# @ wall_clock_limit = 30\n"
                                         "# @ queue\n";
    own(dir + "/marker");
    own(dir + "/bound.cmd");
    return "bound.cmd";
  }
  std::string reservationStatus(const std::string& id) {
    CommandResult l = as(kUser, "qvqres", {"-l", "-R", id});
    std::smatch m;
    static const std::regex status(" Status: (\\S+)\n");
    return std::regex_search(l.out, m, status) ? std::string(m[1]) : std::string();
  }
};

TEST_F(ReservationSetupPreempt, TheSetupVacatesTheStepInTheWayWhichRunsAgainAfterTheReservation) {
  START_CLUSTER();
  const std::string dir = workDir("setup");
  CommandResult sub = as(kUser, "qvsubmit", {victimJob(dir)}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the step in the way: " + sub.out + sub.err, "SchedLog");
  const std::string victim = jobId(1) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(e2e::fileText(dir + "/victim.log"), "first"); }, kDeadline),
            host_, "the step in the way runs", "StarterLog");

  // Its limit runs into the reservation; the administrator may reserve the machine anyway.
  CommandResult made = as(kUser, "qvmkres", {"-t", startText(45), "-d", "1", "-n", "1"});
  std::smatch m;
  const std::regex madeLine("qvmkres: The reservation (\\S+) has been successfully made\\.\n");
  E2E_STAGE(*cluster_, made.status == 0 && std::regex_search(made.out, m, madeLine), host_,
            "qvmkres reserves the busy machine: " + made.out + made.err, "NegotiatorLog");
  const std::string id = m[1];

  // The reservation's own step: submitted held, bound, released.
  sub = as(kUser, "qvsubmit", {boundJob(dir)}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the bound job: " + sub.out + sub.err, "SchedLog");
  const std::string boundJobId = jobId(2), bound = boundJobId + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(as(kUser, "qvq", {}).out, bound + " "); }, kDeadline), host_,
            "the negotiator knows the held step", "NegotiatorLog");
  CommandResult bind = as(kUser, "qvbind", {"-R", id, boundJobId});
  EXPECT_EQ(bind.status, 0) << bind.out << bind.err;
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog",
                               "RES: cmReservation::bind_step: Bind step " + bound + " to reservation " + id + ".",
                               kDeadline),
            host_, "the negotiator binds " + bound + " to " + id, "NegotiatorLog");
  CommandResult rel = as(kUser, "qvhold", {"-r", boundJobId}, dir);
  EXPECT_TRUE(contains(rel.out, "Hold command has been sent to the central manager.")) << rel.out << rel.err;

  // The setup (20 s before the start, at most two minutes away) vacates the step in the way.
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "RES: Step " + victim + " in state Running will be preempted.",
                               150000),
            host_, "the setup of " + id + " picks the step in the way", "NegotiatorLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobVacated command for " + victim, kDeadline),
            host_, "the step in the way is vacated (JobVacated)", "SchedLog");
  // Its own step is bound to it, and never taken.
  EXPECT_FALSE(contains(cluster_->log(host_, "NegotiatorLog"), "RES: Step " + bound + " in state"));

  // ACTIVE at its start; the bound step runs and ends inside it.
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return reservationStatus(id) == "ACTIVE"; }, 120000), host_,
            "the reservation becomes ACTIVE: " + as(kUser, "qvqres", {"-l", "-R", id}).out, "NegotiatorLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(history(), "step " + bound + " state COMPLETED"); }, kDeadline), host_,
            "the bound step runs in the reservation and completes", "NegotiatorLog");
  EXPECT_TRUE(contains(e2e::fileText(dir + "/bound.out"), "QORVA_STEP_ID=" + bound))
      << e2e::fileText(dir + "/bound.out");
  // The vacated step waits in Idle while the reservation holds the machine.
  const std::string status = reservationStatus(id);
  if (status == "ACTIVE") {
    std::vector<std::string> row = columnsOf(as(kUser, "qvq", {}).out, victim);
    ASSERT_EQ(row.size(), 7u) << as(kUser, "qvq", {}).out;
    EXPECT_EQ(row[3], "I") << "the vacated step must wait for the reservation's end";
  }
  EXPECT_FALSE(contains(e2e::fileText(dir + "/victim.log"), "again"));

  // Once the reservation has ended, the step runs again and completes.
  const std::string completed =
      "RES: ReservationEndQueue::process: the state of Reservation " + id + " has been changed to COMPLETE";
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", completed, 120000), host_, "the reservation ends",
            "NegotiatorLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(history(), "step " + victim + " state COMPLETED"); }, 2 * kDeadline),
            host_, "the vacated step runs again after the reservation and completes", "NegotiatorLog");
  EXPECT_EQ(e2e::fileText(dir + "/victim.log"), "first\nagain\n");
}

}  // namespace

// Advance reservations on one machine: made, changed and taken back after a negotiator restart,
// steps bound to one, and the refusals under the default scheduler.
#include <pwd.h>
#include <signal.h>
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

// Advance reservations under the backfill scheduler: one made with qvmkres is changed with
// qvchres by its owner, and the negotiator's copy and the schedd's follow; another user's
// change is refused by the identity of the connection and changes nothing.
class OneMachineReservations : public OneMachine {
 protected:
  OneMachineReservations() {
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"},
                    {"RESERVATION_SETUP_TIME", "5"},
                    {"RESERVATION_MIN_ADVANCE_TIME", "0"},
                    {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_RESERVATION D_NEGOTIATE"},
                    {"SCHEDD_DEBUG", "D_FULLDEBUG D_RESERVATION"}};
  }
  void SetUp() override {
    OneMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // qvtest may hold two reservations; qvtest2 has no stanza of its own.
    std::ofstream(e2e::hostDir(cluster_->spec(), host_) + "/admin", std::ios::app)
        << kUser << ": type = user\n    max_reservations = 2\n";
  }
  // "mm/dd HH:MM" (UTC, as the commands read it) of the first whole minute at least ahead
  // seconds from now.
  static std::string startText(int ahead) {
    time_t t = qv_time() + ahead;
    t += 60 - t % 60;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    // With the year: a date without one is read as this year's, and the time can be past the
    // year's end.
    strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
    return buf;
  }
};

TEST_F(OneMachineReservations, AReservationMadeWithQvmkresIsChangedByItsOwnerOnly) {
  START_CLUSTER();
  // Far enough ahead that it stays WAITING through the case.
  CommandResult made = as(kUser, "qvmkres", {"-t", startText(30 * 60), "-d", "30", "-n", "1"});
  std::smatch m;
  const std::regex madeLine("qvmkres: The reservation (\\S+) has been successfully made\\.\n");
  E2E_STAGE(*cluster_, made.status == 0 && std::regex_search(made.out, m, madeLine), host_,
            "qvmkres makes the reservation: " + made.out + made.err, "NegotiatorLog");
  const std::string id = m[1];
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "SchedLog", "RES: ChangeReservationCmd: Received Reservation " + id, kDeadline),
            host_, "the schedd receives the new reservation " + id + " from the negotiator", "SchedLog");

  CommandResult changed = as(kUser, "qvchres", {"-d", "45", "-R", id});
  EXPECT_EQ(changed.status, 0) << changed.out << changed.err;
  EXPECT_EQ(changed.out, "qvchres: The request to change reservation " + id + " has been sent to Qorvane.\n");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "RES: reservation " + id + " last modified by " + kUser + ".",
                               kDeadline),
            host_, "the negotiator changes " + id + " for its owner", "NegotiatorLog");
  // The negotiator's copy: its description after the change holds the new duration.
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog", "duration = 2700,", kDeadline));
  // The schedd hears of the change too: a second copy from the negotiator.
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        const std::string text = cluster_->log(host_, "SchedLog");
        const std::string piece = "RES: ChangeReservationCmd: Received Reservation " + id + " from the CM.";
        return qv_test::countOf(text, piece) >= 2;
      },
      kDeadline));

  // Another user is refused by the connection's identity, whatever the command claims.
  CommandResult refused = as(kOther, "qvchres", {"-d", "60", "-R", id});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.out,
                       "qvchres: 2512-867 Unable to complete the request. qv_change_reservation() "
                       "returns RESERVATION_NO_PERMISSION."))
      << refused.out << refused.err;
  EXPECT_FALSE(contains(cluster_->log(host_, "NegotiatorLog"), "duration = 3600,"));
}

// A waiting reservation outlives a negotiator killed with SIGKILL: the master starts a new one,
// which asks the schedd for its reservations, takes the one it gets back (sending nothing, as
// nothing changed), and qvqres shows it as before with the same id, state and times.
TEST_F(OneMachineReservations, AWaitingReservationComesBackAfterTheNegotiatorIsKilled) {
  START_CLUSTER();
  CommandResult made = as(kUser, "qvmkres", {"-t", startText(30 * 60), "-d", "30", "-n", "1"});
  std::smatch m;
  const std::regex madeLine("qvmkres: The reservation (\\S+) has been successfully made\\.\n");
  E2E_STAGE(*cluster_, made.status == 0 && std::regex_search(made.out, m, madeLine), host_,
            "qvmkres makes the reservation: " + made.out + made.err, "NegotiatorLog");
  const std::string id = m[1];
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "SchedLog", "RES: ChangeReservationCmd: Received Reservation " + id, kDeadline),
            host_, "the schedd receives the new reservation " + id + " from the negotiator", "SchedLog");
  CommandResult before = as(kUser, "qvqres", {"-l", "-R", id});
  ASSERT_EQ(before.status, 0) << before.out << before.err;
  ASSERT_TRUE(contains(before.out, "WAITING")) << before.out;

  const pid_t old = cluster_->daemonPid(host_, "Qorva_negotiator");
  ASSERT_GT(old, 0);
  ASSERT_EQ(kill(old, SIGKILL), 0);
  // The killed negotiator may have synchronised with the schedd again since it made the
  // reservation: only what the log gains after the kill is the new negotiator's.
  const size_t mark = cluster_->log(host_, "NegotiatorLog").size();
  const std::string synced = "RES_SYNC: Received 1 reservations from schedd on " + host_ + ", sent 0.";
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return cluster_->log(host_, "NegotiatorLog").find(synced, mark) != std::string::npos; },
                         kDeadline),
            host_, "the restarted negotiator takes the reservation back from the schedd", "NegotiatorLog");
  EXPECT_NE(cluster_->daemonPid(host_, "Qorva_negotiator"), old);
  // Filed on the setup queue twice: when it was made, and when the new negotiator took it up.
  EXPECT_EQ(e2e::occurrences(cluster_->log(host_, "NegotiatorLog"),
                             "Reservation " + id + " has been added to reservationsetupqueue."),
            2)
      << cluster_->logLines(host_, "NegotiatorLog", "RES_SYNC");
  CommandResult after;
  const bool same = e2e::waitFor(
      [&] {
        after = as(kUser, "qvqres", {"-l", "-R", id});
        return after.status == 0 && after.out == before.out;
      },
      kDeadline);
  EXPECT_TRUE(same) << "before:\n" << before.out << "after:\n" << after.out << after.err;
}

// A reservation taken back after a negotiator restart keeps its timetable: killed while the
// reservation waits for its start (the next whole minute at least 20 s away), the new
// negotiator carries it through setup to ACTIVE, and the schedd hears of the change.
TEST_F(OneMachineReservations, AReservationTakenBackAfterARestartBecomesActiveOnTime) {
  START_CLUSTER();
  CommandResult made = as(kUser, "qvmkres", {"-t", startText(20), "-d", "5", "-n", "1"});
  std::smatch m;
  const std::regex madeLine("qvmkres: The reservation (\\S+) has been successfully made\\.\n");
  E2E_STAGE(*cluster_, made.status == 0 && std::regex_search(made.out, m, madeLine), host_,
            "qvmkres makes the reservation: " + made.out + made.err, "NegotiatorLog");
  const std::string id = m[1];
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "SchedLog", "RES: ChangeReservationCmd: Received Reservation " + id, kDeadline),
            host_, "the schedd receives the new reservation " + id + " from the negotiator", "SchedLog");
  const pid_t old = cluster_->daemonPid(host_, "Qorva_negotiator");
  ASSERT_GT(old, 0);
  ASSERT_EQ(kill(old, SIGKILL), 0);
  // Only what the log gains after the kill is the new negotiator's.
  const size_t mark = cluster_->log(host_, "NegotiatorLog").size();
  const std::string synced = "RES_SYNC: Received 1 reservations from schedd on " + host_ + ", sent 0.";
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return cluster_->log(host_, "NegotiatorLog").find(synced, mark) != std::string::npos; },
                         kDeadline),
            host_, "the restarted negotiator takes the reservation back from the schedd", "NegotiatorLog");
  // The start is at most 80 s after the make; a minute more for a loaded machine.
  CommandResult listed;
  const bool active = e2e::waitFor(
      [&] {
        listed = as(kUser, "qvqres", {"-l", "-R", id});
        return contains(listed.out, "           Status: ACTIVE\n");
      },
      140000);
  E2E_STAGE(*cluster_, active, host_, "the reservation becomes ACTIVE under the new negotiator: " + listed.out,
            "NegotiatorLog");
  const std::string piece = "RES: ChangeReservationCmd: Received Reservation " + id + " from the CM.";
  EXPECT_TRUE(e2e::waitFor([&] { return e2e::occurrences(cluster_->log(host_, "SchedLog"), piece) >= 2; }, kDeadline))
      << cluster_->logLines(host_, "SchedLog", id);
}

// qvbind binds a held job of the owner to a reservation: the negotiator binds its step and
// tells the schedd, qvq -l and qvqres -l show the binding, and once released the step is
// passed over by the backfill cycle's global wait while a free machine stands by (it runs
// only inside its reservation). Unbinding it, or removing the reservation, lets it run as
// ordinary work.
class OneMachineBoundStep : public OneMachineReservations {
 protected:
  // Makes a reservation, submits a held job of one step, binds it and releases it: *id is the
  // reservation, *job the job. Stages that fail end the case.
  void bindReleasedStep(std::string* id, std::string* job) {
    CommandResult made = as(kUser, "qvmkres", {"-t", startText(30 * 60), "-d", "30", "-n", "1"});
    std::smatch m;
    const std::regex madeLine("qvmkres: The reservation (\\S+) has been successfully made\\.\n");
    E2E_STAGE(*cluster_, made.status == 0 && std::regex_search(made.out, m, madeLine), host_,
              "qvmkres makes the reservation: " + made.out + made.err, "NegotiatorLog");
    *id = m[1];
    std::string dir = workDir("bound");
    std::ofstream(dir + "/marker") << "go\n";  // the sample program runs straight through
    std::ofstream(dir + "/bound.cmd")
        << "# @ job_name = bound\n# @ executable = sample_job.sh\n# @ output = bound.out\n"
           "# @ error = bound.err\n# @ notification = never\n# @ hold = user\n# @ wall_clock_limit = 60\n"
           "# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    ASSERT_NE(pw, nullptr);
    lchown((dir + "/bound.cmd").c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult sub = as(kUser, "qvsubmit", {"bound.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the held job: " + sub.out + sub.err, "SchedLog");
    *job = jobId(1);
    const std::string step = *job + ".0";
    CommandResult q;
    bool held = e2e::waitFor([&] { return contains((q = as(kUser, "qvq", {})).out, " H "); }, kDeadline);
    E2E_STAGE(*cluster_, held, host_, "the negotiator knows the held step: " + q.out + q.err, "NegotiatorLog");

    CommandResult bound = as(kUser, "qvbind", {"-R", *id, *job});
    EXPECT_EQ(bound.status, 0) << bound.out << bound.err;
    EXPECT_EQ(bound.out, "qvbind: Request to bind job steps to reservation " + *id + " has been sent to Qorvane.\n");
    E2E_STAGE(*cluster_,
              cluster_->awaitLog(host_, "NegotiatorLog",
                                 "RES: cmReservation::bind_step: Bind step " + step + " to reservation " + *id + ".",
                                 kDeadline),
              host_, "the negotiator binds " + step + " to " + *id, "NegotiatorLog");
    E2E_STAGE(*cluster_,
              cluster_->awaitLog(host_, "SchedLog",
                                 "RES: JobBindCmd: step " + step + ": change reservation_id from () to (" + *id + ").",
                                 kDeadline),
              host_, "the schedd records the binding", "SchedLog");
    CommandResult longQ = as(kUser, "qvq", {"-l", *job});
    EXPECT_TRUE(contains(longQ.out, "     Reservation ID: " + *id + "\n")) << longQ.out << longQ.err;
    CommandResult block = as(kUser, "qvqres", {"-l", "-R", *id});
    EXPECT_TRUE(contains(block.out, "        Job Steps: 1\n")) << block.out << block.err;
    EXPECT_TRUE(contains(block.out, step)) << block.out;

    // Released, it is idle beside a free machine but kept out of the global wait queue, and a
    // whole cycle passes over it: the cycle holds the queues over its passes, so a global wait
    // pass logged after the filing belongs to a cycle that began after it.
    CommandResult rel = as(kUser, "qvhold", {"-r", *job}, dir);
    EXPECT_TRUE(contains(rel.out, "Hold command has been sent to the central manager.")) << rel.out << rel.err;
    const std::string keptOut = "Step " + step + " is bound to reservation " + *id + ", kept out of the global wait.";
    E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", keptOut, kDeadline), host_,
              "the negotiator keeps the released bound step out of the global wait queue", "NegotiatorLog");
    bool passed = e2e::waitFor(
        [&] {
          const std::string text = cluster_->log(host_, "NegotiatorLog");
          const size_t at = text.find(keptOut);
          return at != std::string::npos &&
                 text.find("Calling do_dispatching for globalwaitpath.", at) != std::string::npos;
        },
        kDeadline);
    E2E_STAGE(*cluster_, passed, host_, "a backfill cycle's global wait pass follows the filing", "NegotiatorLog");
    EXPECT_FALSE(contains(cluster_->log(host_, "NegotiatorLog"), "Step " + step + " can start\n"));
    EXPECT_FALSE(contains(history(), "job " + *job + " "));
  }
  // The step, unbound, runs as ordinary work: the schedd hears of it and the job ends.
  void runsUnbound(const std::string& id, const std::string& job) {
    const std::string step = job + ".0";
    E2E_STAGE(*cluster_,
              cluster_->awaitLog(host_, "SchedLog",
                                 "RES: JobBindCmd: step " + step + ": change reservation_id from (" + id + ") to ().",
                                 kDeadline),
              host_, "the schedd records the unbinding", "SchedLog");
    bool ran = e2e::waitFor([&] { return contains(history(), "job " + job + " "); }, kDeadline);
    E2E_STAGE(*cluster_, ran, host_, "the unbound step runs as ordinary work and reaches the history", "NegotiatorLog");
    EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED")) << history();
  }
};

TEST_F(OneMachineBoundStep, QvbindRUnbindsItAndItRuns) {
  START_CLUSTER();
  std::string id, job;
  ASSERT_NO_FATAL_FAILURE(bindReleasedStep(&id, &job));
  CommandResult unbound = as(kUser, "qvbind", {"-r", job + ".0"});
  EXPECT_EQ(unbound.status, 0) << unbound.out << unbound.err;
  EXPECT_EQ(unbound.out,
            "qvbind: Request to unbind job steps from their respective reservations has been sent to Qorvane.\n");
  ASSERT_NO_FATAL_FAILURE(runsUnbound(id, job));
  CommandResult after = as(kUser, "qvqres", {"-l", "-R", id});
  EXPECT_TRUE(contains(after.out, "        Job Steps: 0\n")) << after.out << after.err;
}

TEST_F(OneMachineBoundStep, RemovingTheReservationLetsItRun) {
  START_CLUSTER();
  std::string id, job;
  ASSERT_NO_FATAL_FAILURE(bindReleasedStep(&id, &job));
  CommandResult removed = as(kUser, "qvrmres", {"-R", id});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_TRUE(cluster_->awaitLog(
      host_, "NegotiatorLog",
      "RES: RemoveReservationCmd: the state of Reservation " + id + " has been changed to CANCEL.", kDeadline));
  ASSERT_NO_FATAL_FAILURE(runsUnbound(id, job));
}

// Under the default scheduler the negotiator keeps no reservations: every reservation request
// (make by count and by job step, change, remove, bind and unbind) is answered
// RESERVATION_WRONG_SCHEDULER, each command prints its refusal and ends with status 1, and
// nothing is made or bound.
class OneMachineReservationsDefaultScheduler : public OneMachineReservations {
 protected:
  OneMachineReservationsDefaultScheduler() {
    extraConfig_ = {{"RESERVATION_SETUP_TIME", "5"},
                    {"RESERVATION_MIN_ADVANCE_TIME", "0"},
                    {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_RESERVATION"},
                    {"SCHEDD_DEBUG", "D_FULLDEBUG D_RESERVATION"}};
  }
};

TEST_F(OneMachineReservationsDefaultScheduler, EveryRequestIsRefusedWithTheWrongSchedulerCode) {
  START_CLUSTER();
  std::string dir = workDir("default");
  CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the held job: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  CommandResult q;
  bool held = e2e::waitFor([&] { return contains((q = as(kUser, "qvq", {})).out, step + " "); }, kDeadline);
  E2E_STAGE(*cluster_, held, host_, "the negotiator knows the held step: " + q.out + q.err, "NegotiatorLog");

  const std::string rid = host_ + ".1.r";
  const std::string wrong = " returns RESERVATION_WRONG_SCHEDULER.\n";
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string expected;  // the line the refusal prints
  } cases[] = {
      {"qvmkres",
       {"-t", startText(30 * 60), "-d", "5", "-n", "1"},
       "qvmkres: 2512-876 The reservation has not been created. qv_make_reservation()" + wrong},
      {"qvmkres",
       {"-t", startText(30 * 60), "-d", "5", "-j", step},
       "qvmkres: 2512-876 The reservation has not been created. qv_make_reservation()" + wrong},
      {"qvchres",
       {"-d", "10", "-R", rid},
       "qvchres: 2512-867 Unable to complete the request. qv_change_reservation()" + wrong},
      {"qvrmres", {"-R", rid}, "qvrmres: 2512-867 Unable to complete the request. qv_remove_reservation()" + wrong},
      {"qvbind",
       {"-R", rid, step},
       "qvbind: 2512-867 Unable to complete the request. qv_bind()" + wrong +
           "qvbind: 2512-882 Bind request failed. The job steps are not bound to reservation " + rid + ".\n"},
      {"qvbind",
       {"-r", step},
       "qvbind: 2512-867 Unable to complete the request. qv_bind()" + wrong +
           "qvbind: 2512-883 Unbind request failed. The job steps have not been unbound from their respective "
           "reservations.\n"},
  };
  for (const Case& k : cases) {
    CommandResult r = as(kUser, k.program, k.args);
    EXPECT_EQ(r.status, 1) << k.program << ": " << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, k.expected)) << k.program << " " << k.args[0] << ":\n" << r.out << r.err;
  }
  CommandResult list = as(kUser, "qvqres", {});
  EXPECT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_TRUE(contains(list.out, "There is currently no reservation status to report.")) << list.out << list.err;
  CommandResult longQ = as(kUser, "qvq", {"-l", step});
  EXPECT_FALSE(contains(longQ.out, rid)) << longQ.out;
  EXPECT_FALSE(contains(cluster_->log(host_, "SchedLog"), "RES: ChangeReservationCmd: Received Reservation"));
}

}  // namespace

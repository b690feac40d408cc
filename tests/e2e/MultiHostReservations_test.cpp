// Advance reservations across namespace hosts: bound jobs in a reserved machine, jobs made by
// qvmkres, refused requests, and a timetable kept through a schedd restart and a startd down.
#include <pwd.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvapi/base/Clock.h"
#include "tests/e2e/MultiHostFixture.h"

namespace {

using namespace multi_host_test;

// An advance reservation of ex1 under the backfill scheduler: while it is ACTIVE another
// user's jobs stay off ex1 (the first runs on ex2, the second waits though ex1 is free), and
// the job bound to it runs on ex1. Removed, it leaves no reservation to report.
class MultiHostReservation : public MultiHost {
 protected:
  void SetUp() override {
    MultiHost::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const char* h : {"cm", "ex1", "ex2"}) {
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app)
          << "SCHEDULER_TYPE = BACKFILL\nRESERVATION_SETUP_TIME = 5\nRESERVATION_MIN_ADVANCE_TIME = 0\n"
             "RESERVATION_REMOVAL_DELAY = 5\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION D_NEGOTIATE\n"
             "SCHEDD_DEBUG = D_FULLDEBUG D_RESERVATION\n";
      std::ofstream(e2e::hostDir(cluster_->spec(), h) + "/admin", std::ios::app)
          << kUser << ": type = user\n    max_reservations = 2\n";
    }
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
  // A job of user in cm's work directory name: the sample program with a wall-clock limit
  // (waiting for its marker when wait is set), held when held is set.
  std::string userJob(const std::string& user, const std::string& name, bool wait, bool held) {
    std::string dir = sampleJob("cm", name, "", wait);
    std::string text = e2e::fileText(dir + "/sample.cmd");
    text.replace(text.find("# @ queue"), 9,
                 std::string("# @ wall_clock_limit = 60\n") + (held ? "# @ hold = user\n" : "") + "# @ queue");
    std::ofstream(dir + "/sample.cmd", std::ios::trunc) << text;
    passwd* pw = getpwnam(user.c_str());
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    lchown(dir.c_str(), pw->pw_uid, pw->pw_gid);
    return dir;
  }
};

TEST_F(MultiHostReservation, ABoundJobRunsOnTheReservedMachineWhileOtherWorkRunsBesideIt) {
  const std::string kOther = "qvtest2";
  START_ALL();
  AWAIT_MACHINES("cm");
  CommandResult made = cluster_->command("cm", kUser, "qvmkres", {"-t", startText(15), "-d", "5", "-h", "ex1"});
  E2E_STAGE(*cluster_, made.status == 0, "cm", "qvmkres of ex1: " + made.out + made.err, "NegotiatorLog");
  EXPECT_EQ(made.out, "qvmkres: The reservation cm.1.r has been successfully made.\n");
  const std::string id = "cm.1.r";

  // The job to bind, held until the reservation is active.
  const std::string boundDir = userJob(kUser, "bound", true, true);
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"sample.cmd"}, boundDir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit of the held job: " + sub.out + sub.err, "SchedLog");
  bool known =
      e2e::waitFor([&] { return contains(cluster_->command("cm", kUser, "qvq", {}).out, "cm.1.0 "); }, kDeadline);
  E2E_STAGE(*cluster_, known, "cm", "the negotiator lists the held job", "NegotiatorLog");
  CommandResult bind = cluster_->command("cm", kUser, "qvbind", {"-R", id, "cm.1"});
  EXPECT_EQ(bind.out, "qvbind: Request to bind job steps to reservation " + id + " has been sent to Qorvane.\n")
      << bind.err;
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "RES: cmReservation::bind_step: Bind step cm.1.0 to reservation " + id + ".", kDeadline),
            "cm", "the negotiator binds cm.1.0", "NegotiatorLog");

  // The start is at most 75 s away.
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(
                "cm", "NegotiatorLog",
                "RES: ReservationStartQueue::process: the state of Reservation " + id + " has been changed to ACTIVE",
                kDeadline + 75000),
            "cm", "the reservation becomes ACTIVE at its start", "NegotiatorLog");
  CommandResult longRes = cluster_->command("cm", kUser, "qvqres", {"-l", "-R", id});
  EXPECT_TRUE(contains(longRes.out, "Status: ACTIVE")) << longRes.out << longRes.err;

  // Another user's job runs on ex2 though ex1 is free; the next waits, kept off ex1.
  const std::string otherDir = userJob(kOther, "other", true, false);
  sub = cluster_->command("cm", kOther, "qvsubmit", {"sample.cmd"}, otherDir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit as " + kOther + ": " + sub.out + sub.err, "SchedLog");
  std::string where;
  bool onEx2 = e2e::waitFor([&] { return (where = runningOn("cm", "cm.2.0")) == "ex2"; }, kDeadline);
  E2E_STAGE(*cluster_, onEx2, "cm", "the other user's job runs on ex2, not the reserved ex1 (Running On " + where + ")",
            "NegotiatorLog");
  const std::string waitsDir = userJob(kOther, "waits", false, false);
  sub = cluster_->command("cm", kOther, "qvsubmit", {"sample.cmd"}, waitsDir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit as " + kOther + ": " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "RES(schedule_by_nodes): Step cm.3.0 cannot run on machine ex1 because it would overlap "
                               "with a reservation.",
                               kDeadline),
            "cm", "the second job of " + kOther + " is kept off the reserved ex1", "NegotiatorLog");
  EXPECT_NE(runningOn("cm", "cm.3.0"), "ex1") << cluster_->command("cm", kUser, "qvq", {}).out;

  // Released, the bound job runs on ex1, inside the reservation.
  CommandResult rel = cluster_->command("cm", kUser, "qvhold", {"-r", "cm.1"}, boundDir);
  EXPECT_TRUE(contains(rel.out, "Hold command has been sent to the central manager.")) << rel.out << rel.err;
  bool onEx1 = e2e::waitFor([&] { return (where = runningOn("cm", "cm.1.0")) == "ex1"; }, kDeadline);
  E2E_STAGE(*cluster_, onEx1, "cm", "the bound job runs on the reserved ex1 (Running On " + where + ")",
            "NegotiatorLog");
  EXPECT_TRUE(contains(cluster_->log("cm", "NegotiatorLog"),
                       "RES: Calling do_dispatching for reservation " + id + " with 1 steps"));
  CommandResult block = cluster_->command("cm", kUser, "qvqres", {"-l", "-R", id});
  EXPECT_TRUE(contains(block.out, "        Job Steps: 1\n")) << block.out << block.err;
  EXPECT_TRUE(contains(block.out, "cm.1.0")) << block.out;

  // Both running jobs end; the removed reservation lets the waiting one run.
  std::ofstream(boundDir + "/marker") << "go\n";
  std::ofstream(otherDir + "/marker") << "go\n";
  CommandResult removed = cluster_->command("cm", kUser, "qvrmres", {"-R", id});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  bool ended = e2e::waitFor(
      [&] {
        std::string h = history("cm");
        return contains(h, "job cm.1 ") && contains(h, "job cm.2 ") && contains(h, "job cm.3 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, ended, "cm", "the three jobs reach cm's history", "SchedLog");
  bool gone = e2e::waitFor(
      [&] {
        CommandResult q = cluster_->command("cm", kUser, "qvqres", {});
        return q.status == 0 && contains(q.out, "There is currently no reservation status to report.");
      },
      kDeadline);
  E2E_STAGE(*cluster_, gone, "cm", "the removed reservation is no longer listed", "NegotiatorLog");
}

// qvmkres -f submits the job with every step waiting for the reservation: Not Queued until it
// is made, then bound, and run on the reserved machine once it is ACTIVE. qvmkres -j reserves
// by another job's step and binds that step alone; qvchres -f binds a new job's step.
TEST_F(MultiHostReservation, AJobSubmittedByQvmkresWaitsNotQueuedIsBoundAndRunsInTheReservation) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string dir = userJob(kUser, "made", true, false);
  CommandResult made =
      cluster_->command("cm", kUser, "qvmkres", {"-t", startText(15), "-d", "5", "-f", dir + "/sample.cmd"}, dir);
  E2E_STAGE(*cluster_, made.status == 0, "cm", "qvmkres -f: " + made.out + made.err, "NegotiatorLog");
  EXPECT_EQ(made.out,
            "qvmkres: The reservation cm.1.r has been successfully made.\n"
            "qv_make_reservation: The job \"cm.1\" has been submitted.\n")
      << made.err;
  const std::string id = "cm.1.r";
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "RES: enqueue_step_reservation: Reservation MAKERES doesn't exist. Step cm.1.0 has been "
                               "added to the orphanpath.",
                               kDeadline),
            "cm", "the submitted step waits Not Queued for its reservation", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "RES: MakeReservationCmd: Bind step cm.1.0 to reservation " + id,
                               kDeadline),
            "cm", "the make request binds the marked step", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "RES: cmReservation::bind_step: Bind step cm.1.0 to reservation " + id + ".", kDeadline),
            "cm", "the step is bound to " + id, "NegotiatorLog");
  CommandResult block = cluster_->command("cm", kUser, "qvqres", {"-l", "-R", id});
  EXPECT_TRUE(contains(block.out, "        Job Steps: 1\n")) << block.out << block.err;
  // The one reserved machine, from the line under "Nodes: 1".
  const std::string nodesLine = "            Nodes: 1\n";
  const size_t at = block.out.find(nodesLine);
  ASSERT_NE(at, std::string::npos) << block.out;
  std::string node = block.out.substr(at + nodesLine.size());
  node = node.substr(0, node.find('\n'));
  node.erase(0, node.find_first_not_of(' '));
  E2E_STAGE(*cluster_, node == "ex1" || node == "ex2", "cm", "the reservation holds an execution host: " + block.out,
            "NegotiatorLog");
  EXPECT_TRUE(contains(cluster_->command("cm", kUser, "qvq", {"-l", "cm.1.0"}).out, id));
  EXPECT_NE(runningOn("cm", "cm.1.0"), node) << "bound to a reservation not yet ACTIVE, it waits";

  // By another job's step: that step alone is bound (a held one, so it does not run).
  const std::string heldDir = userJob(kUser, "held", false, true);
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"sample.cmd"}, heldDir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit of the held job: " + sub.out + sub.err, "SchedLog");
  bool known =
      e2e::waitFor([&] { return contains(cluster_->command("cm", kUser, "qvq", {}).out, "cm.2.0 "); }, kDeadline);
  E2E_STAGE(*cluster_, known, "cm", "the negotiator lists the held job", "NegotiatorLog");
  CommandResult byStep =
      cluster_->command("cm", kUser, "qvmkres", {"-t", startText(15 + 600), "-d", "5", "-j", "cm.2.0"});
  E2E_STAGE(*cluster_, byStep.status == 0, "cm", "qvmkres -j: " + byStep.out + byStep.err, "NegotiatorLog");
  EXPECT_EQ(byStep.out, "qvmkres: The reservation cm.2.r has been successfully made.\n");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "RES: MakeReservationCmd: Bind step cm.2.0 only to reservation cm.2.r", kDeadline),
            "cm", "the make request by job step binds that step", "NegotiatorLog");

  // qvchres -f on the waiting cm.2.r: the new job's step chooses the machines and is bound.
  const std::string moreDir = userJob(kUser, "more", false, true);
  CommandResult changed =
      cluster_->command("cm", kUser, "qvchres", {"-f", moreDir + "/sample.cmd", "-R", "cm.2.r"}, moreDir);
  E2E_STAGE(*cluster_, changed.status == 0, "cm", "qvchres -f: " + changed.out + changed.err, "NegotiatorLog");
  EXPECT_EQ(changed.out,
            "qv_change_reservation: The job \"cm.3\" has been submitted.\n"
            "qvchres: The request to change reservation cm.2.r has been sent to Qorvane.\n")
      << changed.err;
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "RES: ChangeReservationCmd: Bind step cm.3.0 to reservation cm.2.r", kDeadline),
            "cm", "the change by job command file binds the new job's step", "NegotiatorLog");

  // The start is at most 75 s away; the bound step runs on the reserved machine then.
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(
                "cm", "NegotiatorLog",
                "RES: ReservationStartQueue::process: the state of Reservation " + id + " has been changed to ACTIVE",
                kDeadline + 75000),
            "cm", "the reservation becomes ACTIVE at its start", "NegotiatorLog");
  // An ACTIVE reservation's start does not move.
  CommandResult moved = cluster_->command("cm", kUser, "qvchres", {"-t", "+5", "-R", id});
  EXPECT_EQ(moved.status, 1) << moved.out << moved.err;
  EXPECT_TRUE(contains(moved.out + moved.err,
                       "qvchres: 2512-867 Unable to complete the request. qv_change_reservation() returns "
                       "RESERVATION_WRONG_STATE."))
      << moved.out << moved.err;
  std::string where;
  bool running = e2e::waitFor([&] { return (where = runningOn("cm", "cm.1.0")) == node; }, kDeadline);
  E2E_STAGE(
      *cluster_, running, "cm",
      "the bound step runs on the reserved " + node + " once its reservation is ACTIVE (Running On " + where + ")",
      "NegotiatorLog");
  block = cluster_->command("cm", kUser, "qvqres", {"-l", "-R", id});
  EXPECT_TRUE(contains(block.out, "Status: ACTIVE")) << block.out;
  EXPECT_TRUE(contains(cluster_->log("cm", "NegotiatorLog"),
                       "RES: Calling do_dispatching for reservation " + id + " with 1 steps"));

  std::ofstream(dir + "/marker") << "go\n";
  bool ended = e2e::waitFor([&] { return contains(history("cm"), "job cm.1 "); }, kDeadline);
  E2E_STAGE(*cluster_, ended, "cm", "the bound job reaches cm's history", "SchedLog");
  CommandResult removed = cluster_->command("cm", kUser, "qvrmres", {"-R", "all"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
}

// Refused requests print the code's text with 2512-876, end with status 1 and make nothing.
TEST_F(MultiHostReservation, RefusedRequestsNameTheirReasonAndMakeNothing) {
  const std::string kOther = "qvtest2";
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string runDir = userJob(kUser, "runs", true, false);
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"sample.cmd"}, runDir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string otherDir = userJob(kOther, "others", false, true);
  sub = cluster_->command("cm", kOther, "qvsubmit", {"sample.cmd"}, otherDir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit as " + kOther + ": " + sub.out + sub.err, "SchedLog");
  std::string where;
  bool running = e2e::waitFor(
      [&] {
        where = runningOn("cm", "cm.1.0");
        return (where == "ex1" || where == "ex2") && contains(cluster_->command("cm", kUser, "qvq", {}).out, "cm.2.0 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, running, "cm", "the first job runs and the held one is listed", "NegotiatorLog");

  // Two made, far apart, fill qvtest's max_reservations = 2.
  for (int k = 1; k <= 2; k++) {
    CommandResult made = cluster_->command("cm", kUser, "qvmkres", {"-t", startText(3600 * k), "-d", "5", "-n", "1"});
    E2E_STAGE(*cluster_, made.status == 0, "cm", "qvmkres " + std::to_string(k) + ": " + made.out + made.err,
              "NegotiatorLog");
  }
  struct Case {
    const char* user;
    std::vector<std::string> args;
    const char* code;
  } cases[] = {
      {"qvtest", {"-t", startText(-3600), "-d", "5", "-n", "1"}, "RESERVATION_TOO_CLOSE"},
      {"qvtest2", {"-t", startText(4 * 3600), "-d", "5", "-n", "1"}, "RESERVATION_NO_PERMISSION"},
      {"qvtest", {"-t", startText(5 * 3600), "-d", "5", "-n", "1"}, "RESERVATION_USER_LIMIT_EXCEEDED"},
  };
  for (const Case& k : cases) {
    CommandResult r = cluster_->command("cm", k.user, "qvmkres", k.args);
    EXPECT_EQ(r.status, 1) << k.code << ": " << r.out << r.err;
    EXPECT_TRUE(contains(
        r.out + r.err,
        std::string("2512-876 The reservation has not been created. qv_make_reservation() returns ") + k.code + "."))
        << k.code << ": " << r.out << r.err;
  }
  // The machine checks come after the limit check: with one of the two given back, they answer.
  CommandResult gone = cluster_->command("cm", kUser, "qvrmres", {"-R", "cm.2.r"});
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  bool removed = e2e::waitFor([&] { return !contains(cluster_->command("cm", kUser, "qvqres", {}).out, "cm.2.r"); },
                              kDeadline + 15000);
  E2E_STAGE(*cluster_, removed, "cm", "cm.2.r is removed", "NegotiatorLog");
  Case machines[] = {
      {"qvtest", {"-t", startText(6 * 3600), "-d", "5", "-n", "9"}, "RESERVATION_NOT_ENOUGH_NODES"},
      {"qvtest", {"-t", startText(6 * 3600), "-d", "5", "-h", "nosuch"}, "RESERVATION_HOST_UNKNOWN"},
      {"qvtest", {"-t", startText(6 * 3600), "-d", "5", "-j", "cm.1.0"}, "RESERVATION_JOBSTEP_NOT_IDLE"},
      {"qvtest", {"-t", startText(6 * 3600), "-d", "5", "-j", "cm.2.0"}, "RESERVATION_NO_PERMISSION"},
  };
  for (const Case& k : machines) {
    CommandResult r = cluster_->command("cm", k.user, "qvmkres", k.args);
    EXPECT_EQ(r.status, 1) << k.code << ": " << r.out << r.err;
    EXPECT_TRUE(contains(
        r.out + r.err,
        std::string("2512-876 The reservation has not been created. qv_make_reservation() returns ") + k.code + "."))
        << k.code << ": " << r.out << r.err;
  }
  CommandResult list = cluster_->command("cm", kUser, "qvqres", {});
  EXPECT_TRUE(contains(list.out, "cm.1.r")) << list.out;
  for (const char* id : {"cm.2.r", "cm.3.r", "cm.4.r", "cm.5.r", "cm.6.r", "cm.7.r", "cm.8.r", "cm.9.r"})
    EXPECT_FALSE(contains(list.out, id)) << id << " was made: " << list.out;
  EXPECT_EQ(cluster_->command("cm", kUser, "qvq", {"-l", "cm.2.0"}).out.find("cm.1.r"), std::string::npos);
  std::ofstream(runDir + "/marker") << "go\n";
  cluster_->command("cm", kUser, "qvrmres", {"-R", "all"});
}

// A reservation of ex2 made on cm lives through its timetable while its daemons are upset: the
// reserving schedd (cm's) is killed and restarted by its master and reads the reservation back
// from its queue file; ex2's startd is shut down before the setup begins, so the setup check
// mails the administrators and the owner that ex2 is unusable; qvqres -l shows SETUP before
// the start and ACTIVE at it, and the restarted schedd takes the ACTIVE copy as an update of the
// one it read back. The setup time is wider than the other cases' so that the listing meets the
// SETUP state on a loaded machine.
class MultiHostReservationTimetable : public MultiHostReservation {
 protected:
  void SetUp() override {
    MultiHostReservation::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const char* h : {"cm", "ex1", "ex2"})
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app) << "RESERVATION_SETUP_TIME = 20\n";
    // cm's schedd keeps the reservation history.
    std::ofstream(e2e::configPath(cluster_->spec(), "cm"), std::ios::app)
        << "ACCT = A_ON A_RES\nRESERVATION_HISTORY = " << historyPath() << "\n";
  }
  std::string historyPath() const { return e2e::hostDir(cluster_->spec(), "cm") + "/spool/reservation_history"; }
  // The status line of qvqres -l for id ("" when it is not listed).
  std::string statusOf(const std::string& id, std::string* listing) {
    CommandResult r = cluster_->command("cm", kUser, "qvqres", {"-l", "-R", id});
    *listing = r.out + r.err;
    const std::string piece = "           Status: ";
    const size_t at = r.out.find(piece);
    if (at == std::string::npos) return "";
    return r.out.substr(at + piece.size(), r.out.find('\n', at) - at - piece.size());
  }
};

TEST_F(MultiHostReservationTimetable, AScheddRestartAndAStartdDownDoNotStopTheReservation) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string id = "cm.1.r";
  CommandResult made = cluster_->command("cm", kUser, "qvmkres", {"-t", startText(60), "-d", "1", "-h", "ex2"});
  E2E_STAGE(*cluster_, made.status == 0, "cm", "qvmkres of ex2: " + made.out + made.err, "NegotiatorLog");
  EXPECT_EQ(made.out, "qvmkres: The reservation " + id + " has been successfully made.\n");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "SchedLog", "RES: ChangeReservationCmd: Received Reservation " + id, kDeadline),
            "cm", "cm's schedd receives the new reservation from the negotiator", "SchedLog");
  {
    CommandResult list = cluster_->command("cm", kUser, "qvqres", {});
    std::vector<std::string> row = e2e::rowOf(list.out, id);
    // id, owner, state, start date, start time, duration, nodes
    ASSERT_EQ(row.size(), 7u) << list.out << list.err;
    EXPECT_EQ(row[1], kUser) << list.out;
    EXPECT_EQ(row[2], "W") << list.out;
    EXPECT_EQ(row[5], "1") << list.out;
    EXPECT_EQ(row[6], "1") << list.out;
  }
  std::string before;
  ASSERT_EQ(statusOf(id, &before), "WAITING") << before;

  // ex2's master is stopped so that it starts nothing again, then its startd shuts down in
  // order and tells the negotiator. The master goes on at the end of the case whatever happens.
  const pid_t ex2Master = cluster_->masterPid("ex2");
  ASSERT_GT(ex2Master, 0);
  ASSERT_EQ(kill(ex2Master, SIGSTOP), 0);
  struct Resume {
    pid_t p;
    ~Resume() { kill(p, SIGCONT); }
  } resume{ex2Master};
  const pid_t startd = cluster_->daemonPid("ex2", "Qorva_startd");
  ASSERT_GT(startd, 0);
  ASSERT_EQ(kill(startd, SIGTERM), 0);
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", "STARTD shutdown for \"ex2\"", kDeadline), "cm",
            "the negotiator hears that ex2's startd shut down", "NegotiatorLog");

  // cm's schedd is killed; its master starts it again and it reads the reservation back.
  const std::string stored = "RES: ChangeReservationCmd: Store Reservation " + id + " in ReservationQueue";
  const std::string updated = "RES: ChangeReservationCmd: Update Reservation " + id + " in ReservationQueue";
  const int storedBefore = e2e::occurrences(cluster_->log("cm", "SchedLog"), stored);
  const int updatedBefore = e2e::occurrences(cluster_->log("cm", "SchedLog"), updated);
  const pid_t schedd = cluster_->daemonPid("cm", "Qorva_schedd");
  ASSERT_GT(schedd, 0);
  ASSERT_EQ(kill(schedd, SIGKILL), 0);
  E2E_STAGE(
      *cluster_,
      cluster_->awaitLog("cm", "SchedLog",
                         "RES: QmDaemon::reservationFromSpool: Reservation " + id + " has been added to", kDeadline),
      "cm", "the restarted schedd reads the reservation back from its queue file", "SchedLog");
  EXPECT_NE(cluster_->daemonPid("cm", "Qorva_schedd"), schedd);
  std::string after;
  EXPECT_TRUE(e2e::waitFor([&] { return statusOf(id, &after) == "WAITING" && after == before; }, kDeadline))
      << "before:\n"
      << before << "after:\n"
      << after;

  // The setup begins 20 s before the start (at most 120 s after the make); the listing shows it.
  std::string listing;
  const bool setup = e2e::waitFor([&] { return statusOf(id, &listing) == "SETUP"; }, kDeadline + 150000);
  E2E_STAGE(*cluster_, setup, "cm", "qvqres -l shows SETUP before the start: " + listing, "NegotiatorLog");
  const std::string subject = "2544-800 Action Required for Reservation " + id;
  const std::string line = "   ex2:\t2544-803 Startd is not running.\n";
  std::string mail;
  const bool mailed = e2e::waitFor(
      [&] {
        mail = cluster_->mailText("cm");
        return contains(mail, subject);
      },
      kDeadline);
  E2E_STAGE(*cluster_, mailed, "cm", "the setup check mails that ex2 is unusable:\n" + mail, "NegotiatorLog");
  EXPECT_EQ(e2e::occurrences(mail, subject), 1) << mail;
  EXPECT_EQ(e2e::occurrences(mail, line), 1) << mail;
  EXPECT_TRUE(contains(mail, "to " + kUser + "\n")) << mail;
  EXPECT_TRUE(contains(mail, "to " + cluster_->spec().adminUser + "\n")) << mail;

  const bool active = e2e::waitFor([&] { return statusOf(id, &listing) == "ACTIVE"; }, kDeadline + 30000);
  E2E_STAGE(*cluster_, active, "cm", "the reservation becomes ACTIVE at its start, ex2 down or not: " + listing,
            "NegotiatorLog");
  // The restarted schedd had it: the ACTIVE copy updates the entry read back.
  EXPECT_TRUE(e2e::waitFor([&] { return e2e::occurrences(cluster_->log("cm", "SchedLog"), updated) > updatedBefore; },
                           kDeadline))
      << cluster_->logLines("cm", "SchedLog", id);
  EXPECT_EQ(e2e::occurrences(cluster_->log("cm", "SchedLog"), stored), storedBefore)
      << cluster_->logLines("cm", "SchedLog", id);
  EXPECT_EQ(e2e::occurrences(cluster_->mailText("cm"), subject), 1) << cluster_->mailText("cm");

  CommandResult removed = cluster_->command("cm", kUser, "qvrmres", {"-R", id});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out, "qvrmres: The request to remove reservations has been sent to the central manager.\n");
  const bool gone = e2e::waitFor(
      [&] {
        CommandResult q = cluster_->command("cm", kUser, "qvqres", {});
        return q.status == 0 && contains(q.out, "There is currently no reservation status to report.");
      },
      kDeadline);
  E2E_STAGE(*cluster_, gone, "cm", "the removed reservation is no longer listed", "NegotiatorLog");
  // The schedd takes it off its queue file and writes its history line: id, owner, group, ...
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "SchedLog",
                               "RES: RemoveReservationCmd: Removed Reservation " + id + " from ReservationQueue, rc=0.",
                               kDeadline),
            "cm", "the schedd removes the reservation from its queue file", "SchedLog");
  const std::string hist = e2e::fileText(historyPath());
  EXPECT_EQ(e2e::occurrences(hist, id + "!" + kUser + "!"), 1) << hist;
  EXPECT_TRUE(contains(hist, "!ex2!")) << hist;
}

}  // namespace

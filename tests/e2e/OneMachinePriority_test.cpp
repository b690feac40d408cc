// Which job runs first on one machine: qvprio's user priority, and the administrator's favoured
// jobs and users.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// qvprio on a held job: an absolute value, a raise and a lowering below the range, each
// shown by qvq once the central manager applied it (it keeps the value within 0..100); a
// lone sign is refused by the command itself.
TEST_F(OneMachine, QvprioSetsRaisesAndLowersTheUserPriorityWithinItsRange) {
  if (!haveProgram("qvprio")) FAIL() << "qvprio was not built";
  START_CLUSTER();
  std::string dir = workDir("prio");
  CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  const std::string id = jobId(1);
  {
    CommandResult q;
    bool listed =
        e2e::waitFor([&] { return columnsOf((q = as(kUser, "qvq", {})).out, id + ".0").size() > 4; }, kDeadline);
    E2E_STAGE(*cluster_, listed, host_, "qvq lists the held step: " + q.out + q.err, "NegotiatorLog");
  }
  const struct {
    std::vector<std::string> args;
    std::string pri;
  } changes[] = {{{"-p", "80", id}, "80"}, {{"+5", id}, "85"}, {{"-90", id}, "0"}};
  for (const auto& c : changes) {
    SCOPED_TRACE("qvprio " + c.args[0]);
    CommandResult p = as(kUser, "qvprio", c.args);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(p.out, "qvprio: Priority command has been sent to the central manager.\n") << p.err;
    std::string listing;
    bool shown = e2e::waitFor(
        [&] {
          std::vector<std::string> row = columnsOf(listing = as(kUser, "qvq", {}).out, id + ".0");
          return row.size() > 4 && row[4] == c.pri;
        },
        kDeadline);
    E2E_STAGE(*cluster_, shown, host_, "qvq shows PRI " + c.pri + ":\n" + listing, "NegotiatorLog");
  }
  CommandResult lone = as(kUser, "qvprio", {"+", id});
  EXPECT_EQ(lone.status, 1);
  EXPECT_EQ(0u, lone.out.find("qvprio: 2512-244 Blank space is not allowed between + or - sign and priority "
                              "adjustment specification.\nqvprio: Usage: qvprio "))
      << lone.out;
  // Another user's change is refused by the central manager and changes nothing.
  CommandResult other = as(kOther, "qvprio", {"-p", "50", id});
  EXPECT_EQ(other.status, 1) << other.out << other.err;
  EXPECT_TRUE(contains(other.out, "qvprio: You are not authorized to issue this command.")) << other.out;
  std::vector<std::string> row = columnsOf(as(kUser, "qvq", {}).out, id + ".0");
  EXPECT_TRUE(row.size() > 4 && row[4] == "0") << "another user's qvprio changed the priority";
  as(kUser, "qvcancel", {id});
}

// One starter, busy with a first job; three jobs of two users wait. The administrator's
// qvfavorjob of the last one makes it the next to run; then qvfavoruser puts the other
// user's waiting job before the first user's. An ordinary user is refused before any option
// is read.
class OneMachineOneStarter : public OneMachine {
 protected:
  OneMachineOneStarter() {
    maxStarters_ = 1;
    extraConfig_ = {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}};
  }
  // The job whose step qvq shows R ("" when none).
  std::string runningJob(std::string* listing) {
    *listing = as(kUser, "qvq", {}).out;
    for (int n = 1; n <= 4; n++) {
      std::vector<std::string> row = columnsOf(*listing, jobId(n) + ".0");
      if (row.size() > 3 && row[3] == "R") return jobId(n);
    }
    return "";
  }
};

TEST_F(OneMachineOneStarter, FavouredJobsAndUsersRunFirst) {
  for (const char* p : {"qvfavorjob", "qvfavoruser"})
    if (!haveProgram(p)) FAIL() << p << " was not built";
  START_CLUSTER();
  const std::string admin = cluster_->spec().adminUser;
  // Each job in a directory of its own, so each waits for its own marker.
  std::vector<std::string> dirs;
  const std::string owners[] = {kUser, kUser, kUser, kOther};
  for (int n = 1; n <= 4; n++) {
    dirs.push_back(workDir("fav" + std::to_string(n), owners[n - 1]));
    CommandResult sub = as(owners[n - 1], "qvsubmit", {"sample.cmd"}, dirs.back());
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
    if (n == 1) {
      std::string listing;
      bool first = e2e::waitFor([&] { return runningJob(&listing) == jobId(1); }, kDeadline);
      E2E_STAGE(*cluster_, first, host_, "the first job runs alone:\n" + listing, "NegotiatorLog");
    }
  }
  CommandResult refused = as(kUser, "qvfavorjob", {"-v"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "qvfavorjob: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n");
  CommandResult refusedUser = as(kUser, "qvfavoruser", {kUser});
  EXPECT_EQ(refusedUser.status, 1);
  EXPECT_EQ(refusedUser.out,
            "qvfavoruser: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n");

  CommandResult fav = as(admin, "qvfavorjob", {jobId(3) + ".0"});
  EXPECT_EQ(fav.status, 0) << fav.out << fav.err;
  EXPECT_EQ(fav.out, "qvfavorjob: Favorjob command has been sent to the central manager.\n");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Ordered step " + jobId(3) + ".0", kDeadline), host_,
            "the negotiator orders the favoured step", "NegotiatorLog");
  CommandResult favUser = as(admin, "qvfavoruser", {kOther});
  EXPECT_EQ(favUser.status, 0) << favUser.out << favUser.err;
  EXPECT_EQ(favUser.out, "qvfavoruser: Favoruser command has been sent to the central manager.\n");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Ordered user " + kOther, kDeadline), host_,
            "the negotiator orders the favoured user", "NegotiatorLog");

  // Job 1 ends: the favoured step goes next, then the favoured user's, then the rest.
  const int order[] = {1, 3, 4, 2};
  for (int i = 0; i < 3; i++) {
    std::ofstream(dirs[order[i] - 1] + "/marker") << "go\n";
    std::string listing;
    bool next = e2e::waitFor([&] { return runningJob(&listing) == jobId(order[i + 1]); }, kDeadline);
    E2E_STAGE(*cluster_, next, host_, "job " + jobId(order[i + 1]) + " runs next:\n" + listing, "NegotiatorLog");
  }
  CommandResult unfav = as(admin, "qvfavoruser", {"-u", kOther});
  EXPECT_EQ(unfav.status, 0) << unfav.out << unfav.err;
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog", "Unordered user " + kOther, kDeadline));
  std::ofstream(dirs[1] + "/marker") << "go\n";
}

}  // namespace

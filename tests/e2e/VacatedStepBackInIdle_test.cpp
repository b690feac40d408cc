// A step vacated back to Idle holds no machine: while it waits, qvq lists it Idle with an empty
// Running On (not "(alloc)", which is for a waiting step that has machines) and qvq -l names no
// allocated host. On one machine with one starter, a low step L runs; a step H of a class that
// may vacate low arrives, L is vacated and waits in Idle while H runs.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

class VacatedStepBackInIdle : public OneMachine {
 protected:
  VacatedStepBackInIdle() {
    maxStarters_ = 1;
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"},
                    {"PREEMPTION_SUPPORT", "FULL"},
                    {"PREEMPT_CLASS[high]", "ALL:vc { low }"},
                    {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
  }
  // A job of class cls that sleeps seconds, its command file written in dir.
  std::string sleeper(const std::string& dir, const std::string& cls, int seconds) {
    const std::string program = dir + "/" + cls + ".sh";
    std::ofstream(program) << "#!/bin/sh\necho started\nsleep " << seconds << "\necho ended\n";
    chmod(program.c_str(), 0755);
    const std::string file = cls + ".cmd";
    std::ofstream(dir + "/" + file) << "# @ job_name = " << cls << "\n# @ executable = " << cls << ".sh\n"
                                    << "# @ output = " << cls << ".out\n# @ error = " << cls << ".err\n"
                                    << "# @ notification = never\n# @ class = " << cls << "\n"
                                    << "# @ wall_clock_limit = 300\n# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    if (pw != nullptr)
      for (const std::string& f : {program, dir + "/" + file}) lchown(f.c_str(), pw->pw_uid, pw->pw_gid);
    return file;
  }
};

TEST_F(VacatedStepBackInIdle, QvqListsItIdleWithoutAMachine) {
  addClasses(cluster_->spec(), host_, "low: type = class\nhigh: type = class\n", "No_Class(1) low(1) high(1)");
  START_CLUSTER();
  const std::string dir = workDir("vacated");
  CommandResult sub = as(kUser, "qvsubmit", {sleeper(dir, "low", 120)}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit L: " + sub.out + sub.err, "SchedLog");
  const std::string low = jobId(1) + ".0", high = jobId(2) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(e2e::fileText(dir + "/low.out"), "started"); }, kDeadline),
            host_, "L runs", "StarterLog");
  // Running, L is listed on its machine.
  std::vector<std::string> row = columnsOf(as(kUser, "qvq", {}).out, low);
  ASSERT_EQ(row.size(), 7u) << as(kUser, "qvq", {}).out;
  EXPECT_EQ(row[3], "R");
  EXPECT_EQ(row[6], host_);

  sub = as(kUser, "qvsubmit", {sleeper(dir, "high", 40)}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit H: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobVacated command for " + low, kDeadline),
            host_, "the class rule vacates L (JobVacated)", "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(e2e::fileText(dir + "/high.out"), "started"); }, kDeadline),
            host_, "H runs on L's machine", "StarterLog");

  // Back in Idle while H runs: no machine in the standard listing nor in the long one.
  CommandResult q;
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return columnsOf((q = as(kUser, "qvq", {})).out, high).size() == 7; }, kDeadline), host_,
            "qvq lists H:\n" + q.out + q.err, "NegotiatorLog");
  EXPECT_EQ(q.status, 0) << q.err;
  row = columnsOf(q.out, low);
  ASSERT_EQ(row.size(), 7u) << q.out;
  EXPECT_EQ(row[3], "I") << q.out;
  EXPECT_EQ(row[6], "") << "an Idle step holds no machine:\n" << q.out;
  EXPECT_FALSE(contains(q.out, "(alloc)")) << q.out;
  std::vector<std::string> running = columnsOf(q.out, high);
  EXPECT_EQ(running[3], "R") << q.out;
  EXPECT_EQ(running[6], host_) << q.out;

  CommandResult l = as(kUser, "qvq", {"-l", low});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(contains(l.out, "             Status: Idle\n")) << l.out;
  EXPECT_TRUE(contains(l.out, "     Allocated Host: \n")) << l.out;

  // Once H has ended, L is given its machine again and runs.
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  std::vector<std::string> r = columnsOf(as(kUser, "qvq", {}).out, low);
                  return r.size() == 7 && r[3] == "R" && r[6] == host_;
                },
                3 * kDeadline),
            host_, "L runs again after H", "NegotiatorLog");
}

}  // namespace

// A step whose job command file names no class, on the one-machine cluster: it takes its
// owner's default class when it arrives, and the listings, the class filter, the analysis, the
// class limits and the negotiator all see that class; "class = No_Class" is taken at submit.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

using e2e::inOrder;

class StepsWithoutAClass : public OneMachine {
 protected:
  // A work directory of owner holding the long job (name.cmd) with the given statements.
  std::string longJobDir(const std::string& name, const std::string& owner, const std::string& statements) {
    std::string dir = workDir(name, owner);
    std::ofstream(dir + "/long.sh") << "#!/bin/sh\nn=0\nwhile [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
    std::ofstream(dir + "/" + name + ".cmd") << longJob(name, false, statements);
    chmod((dir + "/long.sh").c_str(), 0755);
    if (passwd* pw = getpwnam(owner.c_str()))
      for (const std::string& f : {std::string("/long.sh"), "/" + name + ".cmd"})
        lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
    return dir;
  }
  // The ST and Class columns of step's qvq row, joined by a blank ("" when it is not listed).
  std::string stateAndClass(const std::string& step, std::string* listing) {
    std::vector<std::string> row = columnsOf(*listing = as(kUser, "qvq", {}).out, step);
    return row.size() > 5 ? row[3] + " " + row[5] : std::string();
  }
};

// No_Class has one initiator and small one; the second user's stanza names small as the
// default class. Of the test user's two classless jobs one runs and one waits for No_Class's
// initiator; the second user's classless job runs in small under small's limit; a job naming
// No_Class is taken and waits beside the other.
TEST_F(StepsWithoutAClass, AStepNamingNoClassHasItsOwnersDefaultClassEverywhere) {
  addClasses(
      cluster_->spec(), host_,
      "small: type = class\n    wall_clock_limit = 30:00\n" + kOther + ": type = user\n    default_class = small\n",
      "No_Class(1) small(1)");
  START_CLUSTER();
  const std::string first = jobId(1) + ".0", second = jobId(2) + ".0", other = jobId(3) + ".0", named = jobId(4) + ".0";
  struct Submission {
    const char* name;
    const std::string& owner;
    const char* statements;
  } const submissions[] = {
      {"first", kUser, ""}, {"second", kUser, ""}, {"other", kOther, ""}, {"named", kUser, "# @ class = No_Class\n"}};
  for (int n = 1; n <= 4; n++) {
    const Submission& s = submissions[n - 1];
    SCOPED_TRACE(s.name);
    const std::string dir = longJobDir(s.name, s.owner, s.statements);
    CommandResult sub = as(s.owner, "qvsubmit", {std::string(s.name) + ".cmd"}, dir);
    EXPECT_EQ(sub.status, 0) << sub.out << sub.err;
    EXPECT_EQ(sub.out, "qvsubmit: The job \"" + jobId(n) + "\" has been submitted.\n") << sub.err;
    EXPECT_EQ(sub.err, "");
    if (n == 1) {
      std::string listing;
      E2E_STAGE(*cluster_, e2e::waitFor([&] { return stateAndClass(first, &listing).rfind("R ", 0) == 0; }, kDeadline),
                host_, "the first classless job runs:\n" + listing, "NegotiatorLog");
    }
  }

  // The negotiator places the second user's step in its default class, and the test user's
  // others wait for No_Class's initiator.
  std::string listing;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return stateAndClass(other, &listing) == "R small"; }, kDeadline), host_,
            "the second user's classless job runs in small:\n" + listing, "NegotiatorLog");
  EXPECT_EQ(stateAndClass(first, &listing), "R No_Class") << listing;
  EXPECT_EQ(stateAndClass(second, &listing), "I No_Class") << listing;
  EXPECT_EQ(stateAndClass(named, &listing), "I No_Class") << listing;

  // The class filter finds each step by the class it was given.
  const struct {
    const char* cls;
    std::string want;
  } filters[] = {
      {"No_Class", first + "!No_Class\n" + second + "!No_Class\n" + named + "!No_Class\n"},
      {"small", other + "!small\n"},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.cls);
    CommandResult q = as(kUser, "qvq", {"-c", f.cls, "-r", "%id", "%c"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, f.want);
  }

  // The long listing names the class, and the class's limits are the step's.
  CommandResult l = as(kUser, "qvq", {"-l", second});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(contains(l.out, "\n              Class: No_Class\n")) << l.out;
  CommandResult lo = as(kUser, "qvq", {"-l", other});
  EXPECT_EQ(lo.status, 0) << lo.err;
  EXPECT_TRUE(contains(lo.out, "\n              Class: small\n")) << lo.out;
  EXPECT_TRUE(contains(lo.out, "\nWall Clk Hard Limit: 00:30:00 (1800 seconds)\n")) << lo.out;

  // The analysis of the waiting classless step names its class's initiators as the reason.
  CommandResult s = as(kUser, "qvq", {"-s", jobId(2)});
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_TRUE(inOrder(s.out, {"==================== EVALUATIONS FOR JOB STEP " + second,
                              "The class of this job step is \"No_Class\".\n",
                              "Total number of available initiators of this class on all machines in the cluster: 0\n",
                              "Minimum number of initiators of this class required by job step: 1\n",
                              "The number of available initiators of this class is not sufficient for this job "
                              "step.\n"}))
      << s.out;
  EXPECT_FALSE(contains(s.out, "unable to determine the reason")) << s.out;
  cluster_->teardown();
}

}  // namespace

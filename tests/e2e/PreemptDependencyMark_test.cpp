// A suspended step that a suspended step behind it may preempt again is not resumed before it:
// on one machine with one starter, low L is suspended by mid M, M by high H. When H ends, L
// (first in the preempted queue) could resume, but M's rule names low: L is held back, M takes
// the machine by dropping it from the wait and resumes, and L is not resumed only to be
// suspended a second time. L resumes after M and completes.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/e2e/OneMachinePreemptFixture.h"

namespace {

using namespace one_machine_test;

class PreemptDependencyMark : public OneMachinePreempt {
 protected:
  PreemptDependencyMark() {
    maxStarters_ = 1;
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"},
                    {"PREEMPTION_SUPPORT", "FULL"},
                    {"PREEMPT_CLASS[high]", "ALL:su { low mid }"},
                    {"PREEMPT_CLASS[mid]", "ALL:su { low }"},
                    {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
  }
  // A job of class cls that counts `counts` one-second sleeps into count.txt in dir.
  std::string countingJobOf(const std::string& dir, const std::string& cls, int counts) {
    const std::string program = dir + "/count.sh";
    std::ofstream(program) << "#!/bin/sh\ni=0\nwhile [ $i -lt " << counts
                           << " ]; do\n  i=$((i+1))\n  echo $i >> count.txt\n  sleep 1\ndone\n";
    chmod(program.c_str(), 0755);
    const std::string cmd = cls + ".cmd";
    std::ofstream(dir + "/" + cmd) << "# @ job_name = " << cls << "\n# @ executable = count.sh\n# @ output = " << cls
                                   << ".out\n# @ error = " << cls
                                   << ".err\n# @ notification = never\n# @ class = " << cls
                                   << "\n# @ wall_clock_limit = 300\n# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    if (pw != nullptr)
      for (const std::string& f : {std::string("/count.sh"), "/" + cmd})
        lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
    return cmd;
  }
  std::string negotiatorLog() const { return cluster_->log(host_, "NegotiatorLog"); }
};

TEST_F(PreemptDependencyMark, TheStepBehindResumesFirstAndTheMarkedOneIsNotSuspendedTwice) {
  addClasses(cluster_->spec(), host_, "low: type = class\nmid: type = class\nhigh: type = class\n",
             "No_Class(1) low(1) mid(1) high(1)");
  START_CLUSTER();
  const std::string lowDir = workDir("low"), midDir = workDir("mid"), highDir = workDir("high");
  const std::string low = jobId(1) + ".0", mid = jobId(2) + ".0", high = jobId(3) + ".0";

  CommandResult sub = as(kUser, "qvsubmit", {countingJobOf(lowDir, "low", 40)}, lowDir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit L: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(lowDir) >= 2; }, kDeadline), host_, "L runs and counts",
            "StarterLog");

  sub = as(kUser, "qvsubmit", {countingJobOf(midDir, "mid", 20)}, midDir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit M: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "Step " + low + " state changed to preempted", kDeadline), host_,
            "M's rule suspends L (JobPreempted)", "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(midDir) >= 2; }, kDeadline), host_,
            "M runs once L is suspended", "StarterLog");

  sub = as(kUser, "qvsubmit", {countingJobOf(highDir, "high", 8)}, highDir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit H: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "Step " + mid + " state changed to preempted", kDeadline), host_,
            "H's rule suspends M (JobPreempted)", "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(highDir) >= 1; }, kDeadline), host_,
            "H runs once M is suspended", "StarterLog");
  const int lowStopped = counted(lowDir);

  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job " + jobId(3) + " "); }, 2 * kDeadline), host_,
            "H completes", "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "BF PR: step " + low + " is held back by its preempt dependency",
                               kDeadline),
            host_, "L, marked, is held back instead of resumed", "NegotiatorLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobResumed command for " + mid, kDeadline),
            host_, "M resumes first, on the machine L was held for", "NegotiatorLog");
  {
    const std::string l = negotiatorLog();
    EXPECT_NE(l.find("BF PR: PREEMPT_STARTING_CMSTEP(" + low + ")"), std::string::npos)
        << "M took the machine by dropping L from the wait";
    EXPECT_EQ(l.find("Got JobResumed command for " + low), std::string::npos) << "L was resumed before M";
  }
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(midDir) >= 20; }, 2 * kDeadline), host_, "M counts to its end",
            "StarterLog");
  EXPECT_EQ(counted(lowDir), lowStopped) << "L stood still while M ran";

  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobResumed command for " + low, 2 * kDeadline),
            host_, "L resumes after M", "NegotiatorLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job " + jobId(1) + " "); }, 3 * kDeadline), host_,
            "L completes", "SchedLog");
  EXPECT_EQ(counted(lowDir), 40) << "L counted each second once: it went on where it stopped";
  // Suspended once by M's rule and never again.
  EXPECT_EQ(e2e::occurrences(negotiatorLog(), "Step " + low + " state changed to preempted"), 1) << negotiatorLog();
}

}  // namespace

// qvpreempt naming steps: a step id preempts, resumes or vacates that step, a job id still
// names all of the job's steps, a word that is neither is refused before anything is sent,
// and a user who is no administrator is told so in plain words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/OneMachinePreemptFixture.h"

namespace {

using namespace one_machine_test;

const std::string kSent = "qvpreempt: request has been sent to Qorvane.\n";
const std::string kNotSent = "qvpreempt: request has not been sent to Qorvane.\n";

class PreemptBySteps : public OneMachinePreempt {
 protected:
  PreemptBySteps() {
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"},
                    {"PREEMPTION_SUPPORT", "FULL"},
                    {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
  }
  // Times the negotiator logged piece so far.
  int logged(const std::string& piece) const { return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), piece); }
  // Waits until the negotiator has logged piece at least n times.
  bool awaitLogged(const std::string& piece, int n) const {
    return e2e::waitFor([&] { return logged(piece) >= n; }, kDeadline);
  }
  // qvpreempt by the administrator: sent, status 0, nothing else printed.
  void preemptAsAdministrator(const std::vector<std::string>& args) {
    std::string line = "qvpreempt";
    for (const std::string& a : args) line += " " + a;
    SCOPED_TRACE(line);
    CommandResult r = as("qorva", "qvpreempt", args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kSent);
    EXPECT_EQ(r.err, "");
  }
};

TEST_F(PreemptBySteps, AStepIdSuspendsResumesAndVacatesThatStepAndAJobIdStillWorks) {
  START_CLUSTER();
  const std::string dir = workDir("steps");
  CommandResult sub = as(kUser, "qvsubmit", {countingJob(dir, 60)}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string job = jobId(1), step = job + ".0";
  const std::string preempted = "Step " + step + " state changed to preempted";
  const std::string resumed = "Got JobResumed command for " + step;
  const std::string vacated = "Got JobVacated command for " + step;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) >= 2; }, kDeadline), host_, "the job runs and counts",
            "StarterLog");

  // A word that is neither a job nor a step: the library's refusal, and no request is sent.
  const int requests = logged("Got Preempt command");
  CommandResult bad = as("qorva", "qvpreempt", {host_ + ".x"});
  EXPECT_EQ(bad.status, 255);
  EXPECT_EQ(bad.out, kNotSent);
  EXPECT_EQ(bad.err, "qv_preempt_jobs: \"" + host_ + ".x\" is not a job or job step of the form host.jobid.stepid\n");

  // The step suspended by its id: its processes stop and its count stands still across cycles.
  preemptAsAdministrator({step});
  E2E_STAGE(*cluster_, awaitLogged(preempted, 1), host_, "the schedd reports the step preempted (JobPreempted)",
            "NegotiatorLog");
  EXPECT_EQ(logged("Got Preempt command"), requests + 1) << "the refused word was sent";
  EXPECT_EQ(logged("Job " + step + " does not exist"), 0) << "the step id was looked up as a job";
  std::string states;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return allStopped(states = jobStates(dir)); }, kDeadline), host_,
            "the step's processes are stopped (state T), states \"" + states + "\"", "StarterLog");
  const int stopped = counted(dir);
  const int cycles = logged("Do_hard_dispatching_time = ");
  E2E_STAGE(*cluster_, awaitLogged("Do_hard_dispatching_time = ", cycles + 2), host_, "two more backfill cycles run",
            "NegotiatorLog");
  EXPECT_EQ(counted(dir), stopped) << "a suspended step does not count";
  CommandResult q = as(kUser, "qvq", {"-l", step});
  EXPECT_TRUE(contains(q.out, "Status: Preempted (user-initiated)\n")) << q.out << q.err;

  // Resumed by its id: it counts on from where it stood.
  preemptAsAdministrator({"-r", step});
  E2E_STAGE(*cluster_, awaitLogged(resumed, 1), host_, "the step resumes (JobResumed)", "NegotiatorLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) > stopped + 1; }, kDeadline), host_,
            "the resumed step counts on", "StarterLog");
  EXPECT_FALSE(contains(jobStates(dir), "T"));
  EXPECT_EQ(e2e::occurrences(e2e::fileText(dir + "/count.txt"), "\n1\n"), 0) << "the step started again";

  // Vacated by its id: it goes back to the queue and runs again from its first count.
  const int beforeVacate = counted(dir);
  preemptAsAdministrator({"-m", "vc", step});
  E2E_STAGE(*cluster_, awaitLogged(vacated, 1), host_, "the step is vacated (JobVacated)", "SchedLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  return e2e::occurrences(e2e::fileText(dir + "/count.txt"), "\n1\n") == 1 &&
                         counted(dir) > beforeVacate + 1;
                },
                kDeadline),
            host_, "the vacated step runs again from its first count", "StarterLog");

  // The job id names the job's steps as before; a job id without a host names this machine's.
  preemptAsAdministrator({job});
  E2E_STAGE(*cluster_, awaitLogged(preempted, 2), host_, "the job's step is preempted again", "NegotiatorLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return allStopped(states = jobStates(dir)); }, kDeadline), host_,
            "the step's processes are stopped again, states \"" + states + "\"", "StarterLog");
  const int stoppedAgain = counted(dir);
  preemptAsAdministrator({"-r", "1"});
  E2E_STAGE(*cluster_, awaitLogged(resumed, 2), host_, "the job's step resumes again", "NegotiatorLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) > stoppedAgain + 1; }, kDeadline), host_,
            "the step counts on after the job's resume", "StarterLog");
  EXPECT_FALSE(contains(jobStates(dir), "T"));
  EXPECT_EQ(logged("does not exist"), 0) << cluster_->log(host_, "NegotiatorLog");
}

// A user who is no administrator: the negotiator's reason on standard error as the command's
// own line (no log time stamp), also with -q; the not-sent line on standard output unless
// -q; status 255; the step runs on.
TEST_F(PreemptBySteps, ANonAdministratorIsToldThatAnAdministratorMustIssueIt) {
  START_CLUSTER();
  const std::string dir = workDir("refused");
  CommandResult sub = as(kUser, "qvsubmit", {countingJob(dir)}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) >= 2; }, kDeadline), host_, "the job runs and counts",
            "StarterLog");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {{{step}, kNotSent}, {{"-q", step}, ""}, {{"-r", step}, kNotSent}};
  int refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    CommandResult r = as(kUser, "qvpreempt", c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "qv_preempt_jobs: Qorvane administrator must issue PREEMPT command\n");
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(awaitLogged("Qorvane administrator must issue PREEMPT command", ++refusals));
  }
  const int at = counted(dir);
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) > at + 1; }, kDeadline), host_,
            "the step runs on after the refusals", "StarterLog");
  EXPECT_FALSE(contains(jobStates(dir), "T"));
  EXPECT_EQ(logged("Step " + step + " state changed to preempted"), 0);
}

}  // namespace

// A negotiator killed while a Gridframe job runs, on a one-machine cluster whose negotiator reads
// a simulated 2x2x2 Gridframe machine through the stand-in bridge: the master starts a new
// negotiator, which learns the running step again from the schedd and links it with the
// partition the control system kept for it, so the partition is neither freed nor reused under
// the job; at the job's end it is destroyed as usual.
//
// Runs as root (the master's rule; not as root the case skips). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/e2e/GridframeFixture.h"

namespace {

using namespace gridframe_test;

class GridframeRestart : public GridframeCluster {
 protected:
  std::string negotiatorLog() { return cluster_->log(host_, "NegotiatorLog"); }
  // Waits until n more backfill cycles have read the Gridframe resources.
  bool awaitCycles(int n) {
    const std::string line = "GF: VXCS_SERVER_IP=";
    const int seen = e2e::occurrences(negotiatorLog(), line);
    return e2e::waitFor([&] { return e2e::occurrences(negotiatorLog(), line) >= seen + n; }, kDeadline);
  }
};

TEST_F(GridframeRestart, ARestartedNegotiatorKeepsTheRunningStepOnItsPartition) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string dir = jobDir("gf", {{"gf_job.sh", waitingScript()},
                                        {"gf.cmd",
                                         "# @ job_type = gridframe\n"
                                         "# @ gf_shape = 2x1x1\n"
                                         "# @ gf_rotate = false\n"
                                         "# @ wall_clock_limit = 600\n"
                                         "# @ executable = gf_job.sh\n"
                                         "# @ output = gf.out\n"
                                         "# @ error = gf.err\n"
                                         "# @ queue\n"}});
  CommandResult sub = as("qvsubmit", {"gf.cmd"}, dir);
  const std::string step = firstStep(sub.out);
  E2E_STAGE(*cluster_, sub.status == 0 && !step.empty(), host_, "qvsubmit of the Gridframe job: " + sub.out + sub.err,
            "SchedLog");
  std::string out;
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(out = e2e::fileText(dir + "/gf.out"), "partition="); }, kDeadline),
            host_, "the job runs and asks its starter for its partition", "NegotiatorLog");
  ASSERT_EQ(out, "partition=GFP1 job=" + step + "\n");

  const std::string assigned = "GF: step " + step + " assigned to partition GFP1";
  const int assignedBefore = e2e::occurrences(negotiatorLog(), assigned);
  const pid_t old = cluster_->daemonPid(host_, "Qorva_negotiator");
  ASSERT_GT(old, 0);
  ASSERT_EQ(kill(old, SIGKILL), 0);
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  const pid_t now = cluster_->daemonPid(host_, "Qorva_negotiator");
                  return now > 0 && now != old && e2e::processAlive(now);
                },
                kDeadline),
            host_, "the master starts a new negotiator", "MasterLog");
  // The new negotiator learns the running step again and links it with its partition.
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return e2e::occurrences(negotiatorLog(), assigned) > assignedBefore; }, kDeadline),
            host_, "the new negotiator links the step with GFP1", "NegotiatorLog");
  // A few cycles later the partition is still the job's: booted, not freed, not destroyed.
  ASSERT_TRUE(awaitCycles(3)) << "the new negotiator's backfill cycles run";
  CommandResult p = as("qvstatus", {"-P", "GFP1"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_TRUE(contains(p.out, "Partition State: READY\n")) << p.out;
  EXPECT_FALSE(contains(negotiatorLog(), "pm_destroy_partition GFP1"))
      << cluster_->logLines(host_, "NegotiatorLog", "GFP1");
  EXPECT_TRUE(contains(e2e::fileText(machine_ + ".state"), "partition GFP1 state 2"))
      << e2e::fileText(machine_ + ".state");
  CommandResult l = as("qvq", {"-l", step});
  EXPECT_TRUE(contains(l.out, "Status: Running\n")) << l.out;
  EXPECT_TRUE(contains(l.out, "Partition Allocated: GFP1")) << l.out;

  std::ofstream(dir + "/marker") << "go\n";
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(history(), "step " + step + " state COMPLETED"); }, kDeadline), host_,
            "the job completes", "SchedLog");
  for (const std::string& line : {std::string("GF: Partition GFP1 has been destroyed."),
                                  std::string("fake_gfbridge: pm_destroy_partition GFP1: state 0")})
    E2E_STAGE(*cluster_, awaitNegotiatorLine(line), host_, "the partition is freed at the job's end: " + line,
              "NegotiatorLog");
}

}  // namespace

// A Gridframe job's road on a one-machine cluster whose negotiator reads a simulated Gridframe
// machine through the stand-in bridge (a 2x2x2 torus of base partitions, examples/gridframe):
// the BACKFILL scheduler places the step by shape on a partition it writes into the bridge,
// boots and hands to the job's owner; the job asks its starter which partition it runs on; at
// the job's end the partition is destroyed and the collector removes it from the bridge.
//
// Runs as root (the master's rule; not as root the case skips). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/e2e/GridframeFixture.h"

namespace {

using namespace gridframe_test;

class GridframeRoad : public GridframeCluster {
 protected:
  // The job's directory: a job command file asking for a 2x1x1 partition, whose script writes
  // what its starter says of the partition and waits for its marker.
  std::string jobDir() {
    return GridframeCluster::jobDir("gf", {{"gf_job.sh", waitingScript()},
                                           {"gf.cmd",
                                            "# @ job_type = gridframe\n"
                                            "# @ gf_shape = 2x1x1\n"
                                            "# @ gf_rotate = false\n"
                                            "# @ wall_clock_limit = 600\n"
                                            "# @ executable = gf_job.sh\n"
                                            "# @ output = gf.out\n"
                                            "# @ error = gf.err\n"
                                            "# @ queue\n"}});
  }
};

TEST_F(GridframeRoad, AJobRunsOnAPartitionMadeForItWhichIsFreedAndCollectedAtItsEnd) {
  ASSERT_NO_FATAL_FAILURE(startCluster());

  const std::string dir = jobDir();
  CommandResult sub = as("qvsubmit", {"gf.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0 && contains(sub.out, "has been submitted."), host_,
            "qvsubmit of the Gridframe job: " + sub.out + sub.err, "SchedLog");
  const std::string step = host_ + ".1.0";
  E2E_STAGE(*cluster_,
            awaitNegotiatorLine("GF: Scheduling gridframe step " + step + " by shape = 2x1x1 BPs, rotate = NO"), host_,
            "the backfill scheduler places the step by its shape", "NegotiatorLog");
  for (const std::string& line :
       {std::string("GF: Creating partition GFP1."), std::string("GF: Adding user ") + kUser + " to partition GFP1.",
        std::string("fake_gfbridge: pm_create_partition GFP1: state 2")})
    E2E_STAGE(*cluster_, awaitNegotiatorLine(line), host_, "the dispatch readies the partition: " + line,
              "NegotiatorLog");
  std::string out;
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(out = e2e::fileText(dir + "/gf.out"), "partition="); }, kDeadline),
            host_, "the job asks its starter for its partition", "StarterLog");
  EXPECT_EQ(out, "partition=GFP1 job=" + step + "\n");
  // The simulated control system keeps the booted partition with its BPs and user.
  const std::string state = e2e::fileText(machine_ + ".state");
  EXPECT_TRUE(contains(state, "partition GFP1 state 2")) << state;
  EXPECT_TRUE(contains(state, "bps R000,R100")) << state;
  EXPECT_TRUE(contains(state, "users " + kUser)) << state;
  CommandResult l = as("qvq", {"-l", step});
  for (const char* line :
       {"Size Allocated: 1024", "Shape Allocated: 2x1x1", "Wiring Allocated: MESH", "Partition Allocated: GFP1"})
    EXPECT_TRUE(contains(l.out, line)) << line << "\n" << l.out;
  CommandResult b = as("qvstatus", {"-b"});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_TRUE(contains(b.out, "GRIDFRAME")) << b.out;

  std::ofstream(dir + "/marker") << "go\n";
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(history(), "step " + step + " state COMPLETED"); }, kDeadline), host_,
            "the job completes", "SchedLog");
  for (const std::string& line :
       {std::string("GF: Partition GFP1 has been destroyed."),
        std::string("fake_gfbridge: pm_destroy_partition GFP1: state 0"), std::string("GF: partition GFP1 removed")})
    E2E_STAGE(*cluster_, awaitNegotiatorLine(line), host_, "the partition is freed and collected: " + line,
              "NegotiatorLog");
}

}  // namespace

// A Gridframe machine description made bad while the cluster runs, on a one-machine cluster
// whose negotiator reads a simulated 2x2x2 Gridframe machine through the stand-in bridge: the
// stand-in refuses the file with its line and reason, the negotiator's machine read fails and the
// Gridframe system reads as not active (qvstatus -b says so, a Gridframe job waits with the
// reason), while serial jobs run as before; once the description is mended, a later cycle reads
// the machine again and the waiting Gridframe job runs.
//
// Runs as root (the master's rule; not as root the case skips). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "tests/e2e/GridframeFixture.h"

namespace {

using namespace gridframe_test;

// The line of each backfill cycle that reads the Gridframe resources.
const std::string kCycleLine = "GF: VXCS_SERVER_IP=";

class GridframeBadMachine : public GridframeCluster {
 protected:
  std::string negotiatorLog() { return cluster_->log(host_, "NegotiatorLog"); }
  // A job of one step from a directory of its own, with the given statements; its step, or "".
  std::string submit(const std::string& name, const std::string& statements, CommandResult* sub) {
    dirs_[name] = jobDir(name, {{"job.sh", waitingScript()},
                                {"job.cmd", statements + "# @ wall_clock_limit = 600\n"
                                                         "# @ executable = job.sh\n"
                                                         "# @ output = job.out\n"
                                                         "# @ error = job.err\n"
                                                         "# @ queue\n"}});
    *sub = as("qvsubmit", {"job.cmd"}, dirs_[name]);
    return firstStep(sub->out);
  }
  bool endsCompleted(const std::string& name, const std::string& step) {
    std::ofstream(dirs_[name] + "/marker") << "go\n";
    return e2e::waitFor([&] { return contains(history(), "step " + step + " state COMPLETED"); }, kDeadline);
  }

  std::map<std::string, std::string> dirs_;
};

TEST_F(GridframeBadMachine, ABadDescriptionStopsGridframeUntilItIsMended) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string good = e2e::fileText(machine_);
  ASSERT_FALSE(good.empty());
  std::ofstream(machine_, std::ios::trunc) << "torus 2 2\n";
  E2E_STAGE(*cluster_,
            awaitNegotiatorLine("fake_gfbridge: " + machine_ + ", line 1: torus needs three sizes of at least 1"),
            host_, "the stand-in refuses the bad description", "NegotiatorLog");
  E2E_STAGE(*cluster_, awaitNegotiatorLine("GF: ERROR - rm_get_GFK failed (rc=1)"), host_,
            "the negotiator cannot read the machine", "NegotiatorLog");

  const std::string notActive = "qvstatus: 2512-306 The Gridframe system is not active.\n";
  CommandResult b;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return (b = as("qvstatus", {"-b"})).out == notActive; }, kDeadline), host_,
            "qvstatus -b says the Gridframe system is not active:\n" + b.out + b.err, "NegotiatorLog");
  EXPECT_EQ(b.status, 0) << b.err;

  CommandResult sub;
  const std::string gf = submit("gf", "# @ job_type = gridframe\n# @ gf_shape = 2x1x1\n# @ gf_rotate = false\n", &sub);
  ASSERT_EQ(sub.status, 0) << sub.out << sub.err;
  ASSERT_FALSE(gf.empty()) << sub.out;
  const std::string serial = submit("serial", "", &sub);
  ASSERT_EQ(sub.status, 0) << sub.out << sub.err;
  ASSERT_FALSE(serial.empty()) << sub.out;
  CommandResult s;
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  return contains((s = as("qvq", {"-s", gf})).out,
                                  "No resource available. Gridframe is configured but not active.");
                },
                kDeadline),
            host_, "the Gridframe job waits for the Gridframe system:\n" + s.out + s.err, "NegotiatorLog");
  CommandResult l;
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  return contains((l = as("qvq", {"-l", serial})).out, "Status: Running\n");
                },
                kDeadline),
            host_, "the serial job runs meanwhile:\n" + l.out + l.err, "NegotiatorLog");
  EXPECT_TRUE(contains(as("qvq", {"-l", gf}).out, "Status: Idle\n"));
  EXPECT_FALSE(contains(negotiatorLog(), "GF: Creating partition"));
  EXPECT_TRUE(endsCompleted("serial", serial)) << history();

  // The description mended: the next cycle or the one after reads the machine and places the job.
  const std::string before = negotiatorLog();
  std::ofstream(machine_, std::ios::trunc) << good;
  const std::string placed = "GF: Scheduling gridframe step " + gf + " by shape = 2x1x1 BPs, rotate = NO";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(negotiatorLog().substr(before.size()), placed); }, kDeadline),
            host_, "the mended machine is read and the job placed", "NegotiatorLog");
  const std::string after = negotiatorLog().substr(before.size());
  EXPECT_LE(e2e::occurrences(after.substr(0, after.find(placed)), kCycleLine), 2)
      << "cycles before the placement:\n"
      << after.substr(0, after.find(placed));
  std::string out;
  E2E_STAGE(
      *cluster_,
      e2e::waitFor([&] { return contains(out = e2e::fileText(dirs_["gf"] + "/job.out"), "partition="); }, kDeadline),
      host_, "the Gridframe job runs", "StarterLog");
  EXPECT_EQ(out, "partition=GFP1 job=" + gf + "\n");
  CommandResult st = as("qvstatus", {"-b"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_TRUE(contains(st.out, "GRIDFRAME")) << st.out;
  E2E_STAGE(*cluster_, endsCompleted("gf", gf), host_, "the Gridframe job completes", "SchedLog");
}

}  // namespace

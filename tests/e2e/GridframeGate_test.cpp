// The Gridframe listings of qvstatus on a one-machine cluster whose configuration enables
// Gridframe support but names no bridge library: the negotiator loads no bridge, so its cluster
// record says the Gridframe system is not active and every Gridframe listing stops at 2512-306,
// status 0.
//
// Runs as root (the master's rule; not as root the case skips). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/GridframeFixture.h"

namespace {

using namespace gridframe_test;

class GridframeGate : public GridframeCluster {
 protected:
  bool withBridge() const override { return false; }
};

const std::string kNotActive = "qvstatus: 2512-306 The Gridframe system is not active.\n";

TEST_F(GridframeGate, EnabledWithoutABridgeTheSystemIsNotActive) {
  E2E_STAGE(*cluster_, cluster_->startMaster(host_) != 0, host_, "fork of Qorva_master", "MasterLog");
  E2E_STAGE(*cluster_, cluster_->awaitPort(host_, cluster_->spec().ports.negotiatorStream, kDeadline), host_,
            "the negotiator accepts connections", "NegotiatorLog");
  // No GRIDFRAME_BRIDGE_LIBRARY is configured: the negotiator's bridge loader says so at
  // start-up and leaves the Gridframe system inactive.
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog",
                               "GRIDFRAME_BRIDGE_LIBRARY must name the bridge library by an absolute path", kDeadline),
            host_, "the negotiator tries to load the Gridframe bridge", "NegotiatorLog");
  // The first answer of the cluster record may come only once the negotiator serves queries.
  CommandResult b;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return (b = as("qvstatus", {"-b"})).out == kNotActive; }, kDeadline), host_,
            "qvstatus -b reaches the Gridframe gate:\n" + b.out + b.err, "NegotiatorLog");
  EXPECT_EQ(0, b.status) << b.err;
  const std::vector<std::vector<std::string>> others = {{"-b", "-l"}, {"-B", "all"}, {"-P", "all"}};
  for (const std::vector<std::string>& args : others) {
    CommandResult r = as("qvstatus", args);
    EXPECT_EQ(0, r.status) << args[0] << ": " << r.err;
    EXPECT_EQ(kNotActive, r.out) << args[0];
  }
  // The other listings are not touched by the gate: the machine still comes up Idle.
  std::string st;
  E2E_STAGE(*cluster_, cluster_->awaitMachineIdle(host_, kUser, host_, kDeadline, &st), host_,
            "qvstatus shows " + host_ + " Idle:\n" + st, "StartLog");
}

}  // namespace

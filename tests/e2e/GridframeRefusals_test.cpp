// Gridframe requests the cluster cannot serve, on a one-machine cluster whose negotiator reads a
// simulated 2x2x2 Gridframe machine through the stand-in bridge: a request the placement
// refuses is queued and stays Idle with its reason in `qvq -s` while a serial job runs beside
// it; the owner mends a refused shape with qvmodify (a shape with a side of 0 is refused by the
// negotiator) and the step then runs; a partition the control system made outside Qorvane is
// used as it stands; and a job command file with a bad Gridframe request, or a Gridframe job
// where Gridframe is off, is refused at submission and queues nothing.
//
// Runs as root (the master's rule; not as root the cases skip). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/GridframeFixture.h"

namespace {

using namespace gridframe_test;

// The serial job that runs meanwhile: it waits for its marker.
const std::string kSerialScript = "#!/bin/sh\nwhile [ ! -f marker ]; do sleep 0.1; done\n";

class GridframeRefusals : public GridframeCluster {
 protected:
  // The job command file of a job of one step: statements (each "key = value", one a line)
  // and the step's script, output and queue lines.
  static std::string commandFile(const std::vector<std::string>& statements) {
    std::string t;
    for (const std::string& s : statements) t += "# @ " + s + "\n";
    return t + "# @ executable = job.sh\n# @ output = job.out\n# @ error = job.err\n# @ queue\n";
  }
  // Submits a job of one step from a directory of its own; the qvsubmit result.
  CommandResult submit(const std::string& name, const std::vector<std::string>& statements, const std::string& script) {
    dirs_[name] = jobDir(name, {{"job.sh", script}, {"job.cmd", commandFile(statements)}});
    return as("qvsubmit", {"job.cmd"}, dirs_[name]);
  }
  // Submits the serial job that runs meanwhile and waits until it runs; its step.
  std::string startSerialJob() {
    CommandResult sub = submit("serial", {"wall_clock_limit = 600"}, kSerialScript);
    const std::string step = firstStep(sub.out);
    EXPECT_EQ(sub.status, 0) << sub.out << sub.err;
    EXPECT_FALSE(step.empty()) << sub.out;
    CommandResult l;
    EXPECT_TRUE(e2e::waitFor(
        [&] {
          return contains((l = as("qvq", {"-l", step})).out, "Status: Running\n");
        },
        kDeadline))
        << l.out << l.err;
    return step;
  }
  // The "Status: " line of the step's long listing, without its key.
  std::string status(const std::string& step) {
    const std::string l = as("qvq", {"-l", step}).out;
    const std::string key = "Status: ";
    const size_t at = l.find(key);
    return at == std::string::npos ? "(no status line)" : l.substr(at + key.size(), l.find('\n', at) - at - key.size());
  }
  // Ends a waiting job by its marker and waits for the history to show its step completed.
  bool endsCompleted(const std::string& name, const std::string& step) {
    std::ofstream(dirs_[name] + "/marker") << "go\n";
    return e2e::waitFor([&] { return contains(history(), "step " + step + " state COMPLETED"); }, kDeadline);
  }
  // The steps the schedd lists (qvq's standard listing), for "nothing queued".
  int listedSteps() {
    const std::string q = as("qvq", {}).out;
    return static_cast<int>(e2e::occurrences(q, host_ + "."));
  }

  // Waits until n more backfill cycles have read the Gridframe resources.
  bool awaitCycles(int n) {
    const std::string line = "GF: VXCS_SERVER_IP=";
    const int seen = e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), line);
    return e2e::waitFor([&] { return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), line) >= seen + n; },
                        kDeadline);
  }

  std::map<std::string, std::string> dirs_;
};

// The requests the placement refuses: each job is queued, and its step stays Idle with the
// reason the Gridframe placement gave.
struct Unplaceable {
  const char* name;
  std::vector<std::string> request;
  std::string reason;
};

const std::vector<Unplaceable> kUnplaceable = {
    {"wide", {"gf_shape = 3x1x1", "gf_rotate = false"}, "shape 3x1x1 does not fit machine 2x2x2."},
    {"long",
     {"gf_shape = 12x1x1", "gf_rotate = false"},
     "Shape 12x1x1 does not fit maximal supported configuration (side<=11)."},
    {"big",
     {"gf_size = 8192"},
     "request more c-nodes than this machine physically contains (step req 8192, gf has 4096)."},
    {"small-torus",
     {"gf_size = 32", "gf_connection = torus"},
     "gf_connection=TORUS not supported for small partitions."},
    {"unknown", {"gf_partition = NOPE"}, "Requested partition NOPE not in Ostrel"},
};

TEST_F(GridframeRefusals, UnplaceableRequestsWaitWithTheirReasonsAndAMendedShapeRuns) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string serial = startSerialJob();
  ASSERT_FALSE(HasFailure()) << "the serial job does not run";

  std::map<std::string, std::string> steps;
  for (const Unplaceable& u : kUnplaceable) {
    std::vector<std::string> statements = {"job_type = gridframe", "wall_clock_limit = 600"};
    statements.insert(statements.end(), u.request.begin(), u.request.end());
    CommandResult sub = submit(u.name, statements, waitingScript());
    EXPECT_EQ(sub.status, 0) << u.name << ": " << sub.err;
    EXPECT_TRUE(contains(sub.out, "has been submitted.")) << u.name << ": " << sub.out;
    steps[u.name] = firstStep(sub.out);
    ASSERT_FALSE(steps[u.name].empty()) << u.name << ": " << sub.out;
  }
  for (const Unplaceable& u : kUnplaceable) {
    CommandResult s;
    E2E_STAGE(*cluster_,
              e2e::waitFor(
                  [&] {
                    return contains((s = as("qvq", {"-s", steps[u.name]})).out, u.reason);
                  },
                  kDeadline),
              host_, std::string(u.name) + ": qvq -s gives the placement's reason:\n" + s.out + s.err, "NegotiatorLog");
    EXPECT_EQ(s.status, 0) << u.name << ": " << s.err;
  }
  // A later cycle changes nothing: each step still waits with its reason, no partition was
  // made, and the serial job still runs.
  ASSERT_TRUE(awaitCycles(2)) << "the backfill cycle runs";
  for (const Unplaceable& u : kUnplaceable) {
    EXPECT_EQ(status(steps[u.name]), "Idle") << u.name;
    EXPECT_TRUE(contains(as("qvq", {"-s", steps[u.name]}).out, u.reason)) << u.name;
  }
  EXPECT_FALSE(contains(cluster_->log(host_, "NegotiatorLog"), "GF: Creating partition"));
  EXPECT_FALSE(contains(e2e::fileText(machine_ + ".state"), "partition GFP")) << e2e::fileText(machine_ + ".state");
  EXPECT_EQ(status(serial), "Running");

  // The owner mends the shape: a side of 0 is refused by the negotiator and changes nothing,
  // a shape that fits is taken and the step runs on a partition made for it.
  const std::string wide = steps["wide"];
  CommandResult bad = as("qvmodify", {"-k", "gf_shape=2x0x1", wide});
  EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
  EXPECT_EQ(bad.out, "qv_modify: the shape is not valid (" + wide +
                         ") (-22)\nqvmodify: request has not been sent to Qorvane.\n");
  EXPECT_TRUE(awaitNegotiatorLine("2x0x1 is not valid for GF_SHAPE"))
      << cluster_->logLines(host_, "NegotiatorLog", "GF_SHAPE");
  EXPECT_TRUE(contains(as("qvq", {"-l", wide}).out, "Shape Requested: 3x1x1\n"));
  EXPECT_TRUE(contains(as("qvq", {"-s", wide}).out, "shape 3x1x1 does not fit machine 2x2x2."));
  EXPECT_EQ(status(wide), "Idle");

  CommandResult good = as("qvmodify", {"-k", "gf_shape=2x1x1", wide});
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_EQ(good.out, "qvmodify: request has been sent to Qorvane.\n");
  E2E_STAGE(*cluster_,
            awaitNegotiatorLine("GF: Scheduling gridframe step " + wide + " by shape = 2x1x1 BPs, rotate = NO"), host_,
            "the mended step is placed by its new shape", "NegotiatorLog");
  std::string out;
  E2E_STAGE(
      *cluster_,
      e2e::waitFor([&] { return contains(out = e2e::fileText(dirs_["wide"] + "/job.out"), "partition="); }, kDeadline),
      host_, "the mended step runs and asks its starter for its partition", "StarterLog");
  EXPECT_EQ(out, "partition=GFP1 job=" + wide + "\n");
  E2E_STAGE(*cluster_, endsCompleted("wide", wide), host_, "the mended step completes", "SchedLog");

  // The others still wait with their reasons; the serial job ran throughout and ends well.
  for (const Unplaceable& u : kUnplaceable) {
    if (steps[u.name] == wide) continue;
    EXPECT_EQ(status(steps[u.name]), "Idle") << u.name;
    EXPECT_TRUE(contains(as("qvq", {"-s", steps[u.name]}).out, u.reason)) << u.name;
  }
  EXPECT_EQ(status(serial), "Running");
  EXPECT_TRUE(endsCompleted("serial", serial)) << history();
}

// A partition made outside Qorvane, asked for by name, is used as it stands: the step runs on
// it, but the negotiator neither boots it nor hands it to the job's owner, and never removes it.
TEST_F(GridframeRefusals, APartitionMadeOutsideIsUsedAsItStands) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string serial = startSerialJob();
  ASSERT_FALSE(HasFailure()) << "the serial job does not run";
  CommandResult sub =
      submit("named", {"job_type = gridframe", "wall_clock_limit = 600", "gf_partition = P1"}, waitingScript());
  ASSERT_EQ(sub.status, 0) << sub.out << sub.err;
  const std::string step = firstStep(sub.out);
  std::string out;
  E2E_STAGE(
      *cluster_,
      e2e::waitFor([&] { return contains(out = e2e::fileText(dirs_["named"] + "/job.out"), "partition="); }, kDeadline),
      host_, "the step runs on the named partition", "NegotiatorLog");
  EXPECT_EQ(out, "partition=P1 job=" + step + "\n");
  CommandResult l = as("qvq", {"-l", step});
  EXPECT_TRUE(contains(l.out, "Partition Allocated: P1")) << l.out;
  E2E_STAGE(*cluster_, endsCompleted("named", step), host_, "the step on P1 completes", "SchedLog");
  // The collector has looked at the partitions once more since the step's end.
  const std::string collected = "GF: Partition cleanup completed";
  const int passes = e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), collected);
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), collected) > passes; },
                         kDeadline),
            host_, "the collector runs after the step's end", "NegotiatorLog");
  const std::string log = cluster_->log(host_, "NegotiatorLog");
  for (const std::string& line :
       {std::string("GF: Creating partition P1."), std::string("pm_create_partition P1"),
        std::string("GF: Adding user ") + kUser + " to partition P1.", std::string("GF: partition P1 removed")})
    EXPECT_FALSE(contains(log, line)) << line;
  const std::string state = e2e::fileText(machine_ + ".state");
  // The bridge never had the control system's partition booted nor given a user.
  EXPECT_FALSE(contains(state, "status P1 state 2")) << state;
  EXPECT_FALSE(contains(state, "users " + kUser)) << state;
  EXPECT_EQ(status(serial), "Running");
  EXPECT_TRUE(endsCompleted("serial", serial)) << history();
}

// Job command files whose Gridframe request is wrong in itself: qvsubmit refuses each with its
// reason and the schedd queues nothing.
TEST_F(GridframeRefusals, ABadRequestIsRefusedAtSubmissionAndQueuesNothing) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string serial = startSerialJob();
  ASSERT_FALSE(HasFailure()) << "the serial job does not run";
  const int before = listedSteps();
  const std::string notSubmitted = "qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n";
  struct Row {
    const char* name;
    std::vector<std::string> statements;
    std::string refusal;  // the line before 2512-051 on standard error
  } rows[] = {
      {"zero-side",
       {"job_type = gridframe", "gf_shape = 2x0x1"},
       "qvsubmit: 2512-061 job.cmd, line 2: \"2x0x1\" is not a valid value for gf_shape.\n"},
      {"no-request",
       {"job_type = gridframe"},
       "qvsubmit: 2512-064 job.cmd, line 1: a Gridframe job step needs one of gf_size, gf_shape and gf_partition.\n"},
      {"two-requests",
       {"job_type = gridframe", "gf_size = 512", "gf_shape = 2x1x1"},
       "qvsubmit: 2512-064 job.cmd, line 3: gf_shape cannot be used together with gf_size.\n"},
      {"serial-size",
       {"gf_size = 512"},
       "qvsubmit: 2512-064 job.cmd, line 1: gf_size is valid only for a Gridframe job step.\n"},
  };
  for (const Row& r : rows) {
    CommandResult sub = submit(r.name, r.statements, waitingScript());
    EXPECT_EQ(sub.status, 255) << r.name << ": " << sub.out << sub.err;
    EXPECT_EQ(sub.err, r.refusal + notSubmitted) << r.name;
    EXPECT_EQ(sub.out, "") << r.name;
  }
  EXPECT_EQ(listedSteps(), before) << as("qvq", {}).out;
  EXPECT_EQ(status(serial), "Running");
  EXPECT_TRUE(endsCompleted("serial", serial)) << history();
}

// Where the configuration leaves Gridframe off, a Gridframe job is refused at submission,
// naming the job type and GRIDFRAME_ENABLE, and a serial job is still taken and runs.
class GridframeRefusalsDisabled : public GridframeRefusals {
 protected:
  bool withBridge() const override { return false; }
  std::vector<std::pair<std::string, std::string>> extraConfig() const override {
    return {{"GRIDFRAME_ENABLE", "false"}};
  }
};

TEST_F(GridframeRefusalsDisabled, AGridframeJobIsRefusedAtSubmission) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string serial = startSerialJob();
  ASSERT_FALSE(HasFailure()) << "the serial job does not run";
  const int before = listedSteps();
  CommandResult sub = submit("gf", {"job_type = gridframe", "gf_size = 512"}, waitingScript());
  EXPECT_EQ(sub.status, 255) << sub.out << sub.err;
  EXPECT_EQ(sub.err,
            "qvsubmit: 2512-618 job.cmd, line 1: Version 1.0.0.0 of Qorvane does not support Gridframe jobs "
            "(job_type = gridframe) without GRIDFRAME_ENABLE = true.\n"
            "qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n");
  EXPECT_EQ(sub.out, "");
  EXPECT_EQ(listedSteps(), before) << as("qvq", {}).out;
  EXPECT_TRUE(endsCompleted("serial", serial)) << history();
}

}  // namespace

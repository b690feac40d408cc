// What the commands show of a running Gridframe job on a one-machine cluster whose negotiator
// reads a simulated Gridframe machine through the stand-in bridge (a 2x2x2 torus of base
// partitions of 512 compute nodes, examples/gridframe): while a 2x1x1 job runs on the partition
// GFP1 made for it, qvq's Gridframe table and long listing show its partition, size, shape and
// wiring, and qvstatus shows the machine, its base partitions and the partition; once the
// control system reports a job of its own for the step, qvq shows that job's number and state.
//
// Runs as root (the master's rule; not as root the case skips). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <pwd.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/GridframeFixture.h"

namespace {

using namespace gridframe_test;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The columns of a `qvq -b` row (fixed widths: id 24, owner 10, date 5, time 5, then status,
// Gridframe job state and partition state of 2, the partition of 16 and the size).
struct GridframeRow {
  std::string status, jobState, partitionState, partition, size;
};

std::string field(const std::string& row, size_t at, size_t width) {
  if (row.size() <= at) return "";
  std::string f = row.substr(at, width);
  while (!f.empty() && f.back() == ' ') f.pop_back();
  return f;
}

// The row of step in a `qvq -b` listing; false when there is none.
bool gridframeRow(const std::string& listing, const std::string& step, GridframeRow* row) {
  for (const std::string& l : lines(listing)) {
    if (l.rfind(step + " ", 0) != 0) continue;
    *row = {field(l, 48, 2), field(l, 51, 2), field(l, 54, 2), field(l, 57, 16), field(l, 74, 16)};
    return true;
  }
  return false;
}

// The lines of text from the one that is `from` up to (not including) the one that is `to`.
std::string section(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  bool in = false;
  for (const std::string& l : lines(text)) {
    if (l == from) in = true;
    if (in && l == to) break;
    if (in) out += l + "\n";
  }
  return out;
}

// The name of the real user of process pid ("" when it cannot be read).
std::string realUserOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("Uid:", 0) != 0) continue;
    const passwd* pw = getpwuid(static_cast<uid_t>(atol(l.c_str() + 4)));
    return pw != nullptr ? pw->pw_name : "";
  }
  return "";
}

class GridframeListings : public GridframeCluster {
 protected:
  // A job command file asking for a 2x1x1 partition, whose script writes what its starter says
  // of the partition and waits for its marker.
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

TEST_F(GridframeListings, TheCommandsShowARunningJobItsPartitionAndTheMachine) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string description = e2e::fileText(machine_);

  const std::string dir = jobDir();
  CommandResult sub = as("qvsubmit", {"gf.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0 && contains(sub.out, "has been submitted."), host_,
            "qvsubmit of the Gridframe job: " + sub.out + sub.err, "SchedLog");
  const std::string step = host_ + ".1.0";
  std::string out;
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(out = e2e::fileText(dir + "/gf.out"), "partition="); }, kDeadline),
            host_, "the job runs and asks its starter for its partition", "NegotiatorLog");
  EXPECT_EQ(out, "partition=GFP1 job=" + step + "\n");

  // qvq's Gridframe table: the job running on the ready partition GFP1 of 1024 compute nodes.
  GridframeRow row;
  CommandResult b;
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  b = as("qvq", {"-b"});
                  return gridframeRow(b.out, step, &row) && row.status == "R";
                },
                kDeadline),
            host_, "qvq -b shows the job running:\n" + b.out + b.err, "NegotiatorLog");
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(row.partitionState, "RE") << b.out;
  EXPECT_EQ(row.partition, "GFP1") << b.out;
  EXPECT_EQ(row.size, "1024") << b.out;

  CommandResult l = as("qvq", {"-l", step});
  EXPECT_EQ(l.status, 0) << l.err;
  for (const char* line : {"     Size Allocated: 1024", "    Shape Allocated: 2x1x1", "   Wiring Allocated: MESH",
                           "Partition Allocated: GFP1"})
    EXPECT_TRUE(contains(l.out, std::string(line) + "\n")) << line << "\n" << l.out;

  // qvstatus: the machine with one Gridframe step queued and running.
  CommandResult s = as("qvstatus", {"-b"});
  EXPECT_EQ(s.status, 0) << s.err;
  char machineRow[128];
  snprintf(machineRow, sizeof machineRow, "%-12.12s    %-13.13s  %-10.10s %3d    %3d  \n", "GRIDFRAME", "2x2x2",
           "16x16x16", 1, 1);
  EXPECT_EQ(s.out, std::string("Name          Base Partitions  c-nodes    InQ    Run\n") + machineRow);

  CommandResult sl = as("qvstatus", {"-b", "-l"});
  EXPECT_EQ(sl.status, 0) << sl.err;
  EXPECT_TRUE(contains(sl.out, "\tTotal Gridframe Base Partitions  8\n")) << sl.out;
  EXPECT_TRUE(contains(sl.out, "\tTotal Gridframe Compute Nodes    4096\n")) << sl.out;
  // GFP1 holds R000 and R100; every other position is in no partition.
  EXPECT_EQ(section(sl.out, "Z = 1", "\t-- list of switches --"),
            "Z = 1\n"
            "=====\n"
            "   +-------------------------+\n"
            "   |        R011|        R111|\n"
            " 1 |      <none>|      <none>|\n"
            "   |      <none>|      <none>|\n"
            "   |-------------------------|\n"
            "   |        R001|        R101|\n"
            " 0 |      <none>|      <none>|\n"
            "   |      <none>|      <none>|\n"
            "   +-------------------------+\n"
            "\n"
            "Z = 0\n"
            "=====\n"
            "   +-------------------------+\n"
            "   |        R010|        R110|\n"
            " 1 |      <none>|      <none>|\n"
            "   |      <none>|      <none>|\n"
            "   |-------------------------|\n"
            "   |        R000|        R100|\n"
            " 0 |       READY|       READY|\n"
            "   |        GFP1|        GFP1|\n"
            "   +-------------------------+\n"
            "\n")
      << sl.out;

  CommandResult bps = as("qvstatus", {"-B", "R000", "R100"});
  EXPECT_EQ(bps.status, 0) << bps.err;
  for (const char* bp : {"R000", "R100"})
    EXPECT_TRUE(contains(section(bps.out + "\n", std::string("Base Partition Id: ") + bp, ""),
                         "\n  PartitionState=READY Partition=GFP1\n"))
        << bp << "\n"
        << bps.out;

  const pid_t negotiator = cluster_->daemonPid(host_, "Qorva_negotiator");
  ASSERT_NE(negotiator, 0);
  const std::string owner = realUserOf(negotiator);
  ASSERT_FALSE(owner.empty());
  CommandResult p = as("qvstatus", {"-P", "GFP1"});
  EXPECT_EQ(p.status, 0) << p.err;
  for (const std::string& line :
       {std::string("Partition Id: GFP1"), std::string("  Partition State: READY"),
        std::string("  Description: Qorvane Partition"), "  Owner: " + owner, std::string("  Connection: MESH"),
        std::string("  Small Partitions: False"), std::string("  Base Partition List: R000 R100 "),
        std::string("  Switch List: "), std::string("  Switch ID: SX_R000"), std::string("  Switch ID: SX_R100")})
    EXPECT_TRUE(contains("\n" + p.out, "\n" + line + "\n")) << line << "\n" << p.out;

  // The control system reports a job of its own running the step on GFP1.
  std::ofstream(machine_, std::ios::app) << "job 7 " << step << " GFP1 2\n";
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  b = as("qvq", {"-b"});
                  return gridframeRow(b.out, step, &row) && row.jobState == "RU";
                },
                kDeadline),
            host_, "qvq -b shows the bridge job's state:\n" + b.out + b.err, "NegotiatorLog");
  EXPECT_EQ(row.status, "R") << b.out;
  EXPECT_EQ(row.partitionState, "RE") << b.out;
  l = as("qvq", {"-l", step});
  EXPECT_EQ(l.status, 0) << l.err;
  for (const char* line : {"   Gridframe Status: RUNNING\n", "   Gridframe Job Id: 7\n"})
    EXPECT_TRUE(contains(l.out, line)) << line << l.out;

  // The control system's job is gone again, and the marker ends the step.
  std::ofstream(machine_, std::ios::trunc) << description;
  std::ofstream(dir + "/marker") << "go\n";
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(history(), "step " + step + " state COMPLETED"); }, kDeadline), host_,
            "the job completes", "SchedLog");
}

}  // namespace

// Gridframe jobs' road on a one-machine cluster whose negotiator reads a simulated Gridframe
// machine through the stand-in bridge (a 2x2x2 torus of base partitions, examples/gridframe):
// the BACKFILL scheduler places each step by shape or size on a partition it writes into the
// bridge, boots and hands to the job's owner; each job asks its starter which partition it runs
// on; at a job's end its partition is destroyed and the collector removes it from the bridge.
//
// The road: A (2x1x1) runs on R000 and R100; B (the whole machine) becomes the top dog and waits
// for A's end; C (one node card, short) backfills beside A; D (one BP, long) would delay B and
// waits; the end of A lets B run on all eight BPs, and D runs after B. Every job waits for a
// marker of its own, so the test sets the order of the ends.
//
// Runs as root (the master's rule; not as root the case skips). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/GridframeFixture.h"

namespace {

using namespace gridframe_test;

// The collector runs every 5 s (GRIDFRAME_CLEANUP_INTERVAL of the fixture): a freed partition
// is removed within two of its rounds.
constexpr int kCollected = 10000;

struct GfJob {
  std::string name;     // directory, command file and marker of the job
  std::string request;  // the job command file's Gridframe request lines
  int limit;            // wall_clock_limit in seconds
};

class GridframeRoad : public GridframeCluster {
 protected:
  // The job's directory: its command file and a script that writes what its starter says of the
  // partition and waits for the marker "<name>.go" in that directory.
  std::string jobDir(const GfJob& j) {
    return GridframeCluster::jobDir(j.name, {{j.name + ".sh", waitingScript(j.name + ".go")},
                                             {j.name + ".cmd", "# @ job_type = gridframe\n" + j.request +
                                                                   "# @ wall_clock_limit = " + std::to_string(j.limit) +
                                                                   "\n"
                                                                   "# @ executable = " +
                                                                   j.name +
                                                                   ".sh\n"
                                                                   "# @ output = " +
                                                                   j.name +
                                                                   ".out\n"
                                                                   "# @ error = " +
                                                                   j.name +
                                                                   ".err\n"
                                                                   "# @ queue\n"}});
  }

  // Submits j from its directory; its step id (the n-th job of the case is "<host>.<n>.0").
  std::string submit(const GfJob& j, int n, std::string* dir) {
    *dir = jobDir(j);
    CommandResult sub = as("qvsubmit", {j.name + ".cmd"}, *dir);
    EXPECT_EQ(sub.status, 0) << sub.out << sub.err;
    EXPECT_TRUE(contains(sub.out, "has been submitted.")) << sub.out << sub.err;
    return host_ + "." + std::to_string(n) + ".0";
  }

  bool completed(const std::string& step) { return contains(history(), "step " + step + " state COMPLETED"); }

  // What `qvq -s step` says, once it holds piece (or the last answer after the deadline).
  std::string awaitReason(const std::string& step, const std::string& piece) {
    std::string out;
    e2e::waitFor(
        [&] {
          CommandResult s = as("qvq", {"-s", step});
          out = s.out + s.err;
          return contains(out, piece);
        },
        kDeadline);
    return out;
  }

  // The dispatch time `qvq -l` shows for step (the commands print it as "%c" in the C locale);
  // 0 when it cannot be read.
  time_t dispatchTime(const std::string& step) {
    const std::string l = as("qvq", {"-l", step}).out;
    const std::string key = "Dispatch Time: ";
    size_t at = l.find(key);
    if (at == std::string::npos) return 0;
    std::string text = l.substr(at + key.size(), l.find('\n', at) - at - key.size());
    struct tm tm = {};
    tm.tm_isdst = -1;
    if (strptime(text.c_str(), "%a %b %e %H:%M:%S %Y", &tm) == nullptr) return 0;
    return mktime(&tm);
  }

  // The "future" of the last "BF PR: TopDog = <step>, now = N, future = F" line (a cycle that
  // found no start for it writes "NO SOLUTION" instead), or -1.
  long topDogFuture(const std::string& step) {
    const std::string lines = cluster_->logLines(host_, "NegotiatorLog", "BF PR: TopDog = " + step + ", now = ", 50);
    size_t at = lines.rfind(", future = ");
    if (at == std::string::npos) return -1;
    return std::strtol(lines.c_str() + at + 11, nullptr, 10);
  }

  // The job's end: its marker, its completion in the history, its partition destroyed and, by
  // the collector, removed from the bridge, after which qvstatus has nothing to report of it.
  void end(const std::string& dir, const GfJob& j, const std::string& step, const std::string& partition) {
    std::ofstream(dir + "/" + j.name + ".go") << "go\n";
    E2E_STAGE(*cluster_, e2e::waitFor([&] { return completed(step); }, kDeadline), host_,
              "job " + j.name + " completes", "SchedLog");
    const std::string h = history();
    EXPECT_TRUE(contains(h, "step " + step + " state COMPLETED completion 0 exit 0\n")) << h;
    for (const std::string& line : {"GF: Partition " + partition + " has been destroyed.",
                                    "fake_gfbridge: pm_destroy_partition " + partition + ": state 0"})
      E2E_STAGE(*cluster_, awaitNegotiatorLine(line), host_, "the partition of " + j.name + " is freed: " + line,
                "NegotiatorLog");
    E2E_STAGE(*cluster_, awaitNegotiatorLine("GF: partition " + partition + " removed", kCollected), host_,
              "the collector removes " + partition + " after the end of " + j.name, "NegotiatorLog");
    CommandResult p = as("qvstatus", {"-P", partition});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(contains(p.out, "There is currently no partition status to report.")) << partition << "\n" << p.out;
  }

  // Waits for what step's script writes from its starter: "partition=<id> job=<step>".
  void expectRunsOn(const std::string& dir, const GfJob& j, const std::string& step, const std::string& partition) {
    std::string out;
    E2E_STAGE(*cluster_,
              e2e::waitFor([&] { return contains(out = e2e::fileText(dir + "/" + j.name + ".out"), "partition="); },
                           kDeadline),
              host_, "job " + j.name + " asks its starter for its partition", "StarterLog");
    EXPECT_EQ(out, "partition=" + partition + " job=" + step + "\n");
  }
};

const GfJob kA{"a", "# @ gf_shape = 2x1x1\n# @ gf_rotate = false\n", 600};
const GfJob kB{"b", "# @ gf_size = 4096\n", 300};
const GfJob kC{"c", "# @ gf_size = 32\n", 60};
const GfJob kD{"d", "# @ gf_size = 512\n", 1200};

TEST_F(GridframeRoad, JobsRunOnPartitionsMadeForThemAroundTheTopDogAndTheirPartitionsAreCollected) {
  ASSERT_NO_FATAL_FAILURE(startCluster());

  // A: a 2x1x1 partition, GFP1, on R000 and R100.
  std::string aDir, bDir, cDir, dDir;
  const std::string a = submit(kA, 1, &aDir);
  ASSERT_FALSE(HasFailure());
  E2E_STAGE(*cluster_, awaitNegotiatorLine("GF: Scheduling gridframe step " + a + " by shape = 2x1x1 BPs, rotate = NO"),
            host_, "the backfill scheduler places A by its shape", "NegotiatorLog");
  for (const std::string& line :
       {std::string("GF: Creating partition GFP1."), std::string("GF: Adding user ") + kUser + " to partition GFP1.",
        std::string("fake_gfbridge: pm_create_partition GFP1: state 2")})
    E2E_STAGE(*cluster_, awaitNegotiatorLine(line), host_, "the dispatch readies A's partition: " + line,
              "NegotiatorLog");
  ASSERT_NO_FATAL_FAILURE(expectRunsOn(aDir, kA, a, "GFP1"));
  // The simulated control system keeps the booted partition with its BPs and user.
  const std::string state = e2e::fileText(machine_ + ".state");
  EXPECT_TRUE(contains(state, "partition GFP1 state 2")) << state;
  EXPECT_TRUE(contains(state, "bps R000,R100")) << state;
  EXPECT_TRUE(contains(state, "users " + kUser)) << state;
  CommandResult l = as("qvq", {"-l", a});
  for (const char* line :
       {"Size Allocated: 1024", "Shape Allocated: 2x1x1", "Wiring Allocated: MESH", "Partition Allocated: GFP1"})
    EXPECT_TRUE(contains(l.out, line)) << line << "\n" << l.out;
  const time_t aDispatch = dispatchTime(a);
  EXPECT_NE(aDispatch, 0) << l.out;

  // B: the whole machine cannot start while A holds two of its BPs; it is the top dog, booked
  // for A's end.
  const std::string b = submit(kB, 2, &bDir);
  ASSERT_FALSE(HasFailure());
  long future = -1;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return (future = topDogFuture(b)) >= 0; }, kDeadline), host_,
            "B becomes the top dog, to start at A's end", "NegotiatorLog");
  EXPECT_GE(future, static_cast<long>(aDispatch) + kA.limit - 5)
      << cluster_->logLines(host_, "NegotiatorLog", "BF PR: TopDog");
  EXPECT_LE(future, static_cast<long>(aDispatch) + kA.limit + 5)
      << cluster_->logLines(host_, "NegotiatorLog", "BF PR: TopDog");
  const std::string bWhy = awaitReason(b, "BP \"R000\" is busy.");
  EXPECT_TRUE(contains(bWhy, "BP \"R000\" is busy.")) << bWhy;

  // C: one node card for a minute ends long before B's start, so it backfills on a BP A leaves
  // free, in a small partition of its own.
  const std::string c = submit(kC, 3, &cDir);
  ASSERT_FALSE(HasFailure());
  E2E_STAGE(*cluster_,
            awaitNegotiatorLine(
                "GF: schedule_gridframe_by_small: NodeCard \"N00\" of Quarter \"Q1\" of BP \"R010\" is available!"),
            host_, "C backfills on a node card of R010", "NegotiatorLog");
  ASSERT_NO_FATAL_FAILURE(expectRunsOn(cDir, kC, c, "GFP2"));
  CommandResult r010 = as("qvstatus", {"-B", "R010"});
  EXPECT_EQ(r010.status, 0) << r010.err;
  EXPECT_TRUE(contains(r010.out, "Sub Divided Busy: True")) << r010.out;
  const size_t n00 = r010.out.find("NodeCardId=N00 ");
  EXPECT_TRUE(n00 != std::string::npos &&
              contains(r010.out.substr(n00, r010.out.find('\n', n00) - n00), "Partition=GFP2"))
      << r010.out;
  ASSERT_NO_FATAL_FAILURE(end(cDir, kC, c, "GFP2"));
  EXPECT_FALSE(contains(e2e::fileText(bDir + "/b.out"), "partition=")) << "B started while A runs";

  // D: one BP for twenty minutes would still hold it at B's start; it waits behind the top dog.
  const std::string d = submit(kD, 4, &dDir);
  ASSERT_FALSE(HasFailure());
  const std::string dWhy = awaitReason(d, "\" is set aside for top-dog.");
  const size_t aside = dWhy.find("\" is set aside for top-dog.");
  const size_t lineStart = aside == std::string::npos ? 0 : dWhy.rfind('\n', aside) + 1;
  EXPECT_TRUE(aside != std::string::npos && contains(dWhy.substr(lineStart, aside - lineStart), "BP \"")) << dWhy;
  EXPECT_FALSE(contains(e2e::fileText(dDir + "/d.out"), "partition=")) << "D started while A runs";

  // A's end frees R000 and R100: B runs on all eight BPs, then D after B.
  ASSERT_NO_FATAL_FAILURE(end(aDir, kA, a, "GFP1"));
  ASSERT_NO_FATAL_FAILURE(expectRunsOn(bDir, kB, b, "GFP3"));
  CommandResult bl = as("qvq", {"-l", b});
  EXPECT_TRUE(contains(bl.out, "Shape Allocated: 2x2x2")) << bl.out;
  EXPECT_FALSE(contains(e2e::fileText(dDir + "/d.out"), "partition=")) << "D started beside B";
  ASSERT_NO_FATAL_FAILURE(end(bDir, kB, b, "GFP3"));
  ASSERT_NO_FATAL_FAILURE(expectRunsOn(dDir, kD, d, "GFP4"));
  ASSERT_NO_FATAL_FAILURE(end(dDir, kD, d, "GFP4"));

  // The description's own partition is never the collector's.
  const std::string negotiator = cluster_->log(host_, "NegotiatorLog");
  EXPECT_FALSE(contains(negotiator, "GF: partition P1 removed")) << cluster_->logLines(host_, "NegotiatorLog", "P1");
  EXPECT_FALSE(contains(negotiator, "pm_destroy_partition P1")) << cluster_->logLines(host_, "NegotiatorLog", "P1");
  CommandResult p1 = as("qvstatus", {"-P", "P1"});
  EXPECT_EQ(p1.status, 0) << p1.err;
  EXPECT_FALSE(contains(p1.out, "There is currently no partition status to report.")) << p1.out;
}

}  // namespace

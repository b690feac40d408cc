// e2e_throughput: N trivial jobs (/bin/true) on the one-machine cluster with MAX_STARTERS k,
// from the first submission until the queue is empty and the history holds N completed
// records. One line for max_starters and, unless it is 0 or the same, one for wide_starters.
// With a peer, the same N jobs on the peer's one node of k CPUs, submitted one sbatch after
// another, from the first submission until its completion file holds N records. Our lines
// run first, then the peer's.
#include <functional>
#include <sstream>

#include "bench/BenchLine.h"
#include "bench/Benchmarks.h"
#include "bench/SlurmPeer.h"
#include "bench/SubmitRunner.h"

namespace bench {

namespace {

constexpr int kNegotiatorIntervalS = 2;
// Slowness does not fail the benchmark, a stall does: a run gives up only when its history has
// not grown for two minutes (or its queue stays non-empty that long once the history is
// complete).
constexpr long long kStallMs = 120000;

// Polls count() (the history's records) every 20 ms until it reaches jobs and then drained()
// holds; *endMs is the time of the poll that found both. False when the count stalled for kStallMs.
bool awaitAll(long long jobs, const std::function<long long()>& count, const std::function<bool()>& drained,
              long long* records, long long* endMs) {
  long long seen = -1, progressMs = monotonicMs();
  bool stalled = false;
  bool done = e2e::waitFor(
      [&] {
        *records = count();
        const long long now = monotonicMs();
        if (*records != seen) {
          seen = *records;
          progressMs = now;
        }
        stalled = now - progressMs > kStallMs;
        if (*records < jobs || stalled) return stalled;
        *endMs = now;
        return drained();
      },
      7200000);
  return done && !stalled;
}

// Ours on a fresh cluster: the seconds from the first submission to the last record, or -1.
int runOurs(const BenchContext& ctx, long long jobs, long long starters, double* seconds, double* submitSeconds,
            std::string* reason) {
  ClusterOptions o;
  o.startd = true;
  o.maxStarters = static_cast<int>(starters);
  o.removeAtEnd = true;
  o.extra["NEGOTIATOR_INTERVAL"] = std::to_string(kNegotiatorIntervalS);
  std::string error;
  std::unique_ptr<BenchCluster> c = BenchCluster::make(ctx.outDir, o, &error);
  if (!c || c->start(&error) != 0) {
    *reason = error;
    return -1;
  }
  if (c->writeWorkFile("true.cmd", jobFile("/bin/true", "")) != 0) {
    *reason = "cannot write the job command file";
    return -1;
  }
  SubmitPlan plan;
  plan.file = "true.cmd";
  plan.jobs = jobs;
  plan.inProcess = true;
  SubmitOutcome out;
  if (submitJobs(*c, plan, &out, &error) != 0) {
    *reason = error + "; SchedLog ends: " + c->logTail("SchedLog", 2);
    return -1;
  }
  // The history is polled every 20 ms (the harness's wait step), which bounds the error of
  // the end time; the queue is asked only once the history is complete.
  long long records = 0, endMs = 0;
  auto drained = [&] {
    std::string why;
    return c->queuedSteps(true, &why) == 0;
  };
  if (!awaitAll(
          jobs, [&] { return c->historyRecords(); }, drained, &records, &endMs)) {
    *reason = "the history holds " + std::to_string(records) + " of " + std::to_string(jobs) +
              " records (or the queue is not empty) and has not changed for " + std::to_string(kStallMs) +
              " ms; NegotiatorLog ends: " + c->logTail("NegotiatorLog", 2);
    return -1;
  }
  e2e::CommandResult h = e2e::runCommand({c->binDir() + "/qv_history_print", c->hostDir() + "/spool/history"}, {});
  long long completed = 0;
  std::istringstream in(h.out);
  for (std::string line; std::getline(in, line);)
    if (line.find(" state COMPLETED ") != std::string::npos && line.find(" exit 0") != std::string::npos) completed++;
  if (completed != jobs) {
    *reason = std::to_string(completed) + " of " + std::to_string(jobs) +
              " history records show a completed step with exit 0";
    return -1;
  }
  *seconds = std::max<long long>(endMs - out.firstMs, 1) / 1000.0;
  *submitSeconds = (out.lastMs - out.firstMs) / 1000.0;
  return 0;
}

// The peer on a fresh node of starters CPUs, measured as runOurs measures ours.
int runPeer(const BenchContext& ctx, long long jobs, long long starters, double* seconds, std::string* reason) {
  std::string error;
  std::unique_ptr<SlurmPeer> p = SlurmPeer::start(ctx.outDir, static_cast<int>(starters), &error);
  if (!p) {
    *reason = "peer slurm: " + error;
    return -1;
  }
  SubmitOutcome out;
  if (submitToPeer(*p, p->sbatchArgv("/bin/true", false), jobs, &out, &error) != 0) {
    *reason = "peer slurm: " + error + "; slurmctld.log ends: " + p->logTail("slurmctld.log", 2);
    return -1;
  }
  long long records = 0, endMs = 0;
  auto drained = [&] {
    std::string why;
    return p->queuedJobs(&why) == 0;
  };
  if (!awaitAll(
          jobs, [&] { return p->completions().records; }, drained, &records, &endMs)) {
    *reason = "peer slurm: its completion file holds " + std::to_string(records) + " of " + std::to_string(jobs) +
              " records (or squeue lists jobs) and has not changed for " + std::to_string(kStallMs) +
              " ms; slurmctld.log ends: " + p->logTail("slurmctld.log", 2);
    return -1;
  }
  JobCompTally t = p->completions();
  if (t.completedOk != jobs) {
    *reason = "peer slurm: " + std::to_string(t.completedOk) + " of " + std::to_string(jobs) +
              " completion records show a completed job with exit code 0:0";
    return -1;
  }
  *seconds = std::max<long long>(endMs - out.firstMs, 1) / 1000.0;
  return 0;
}

struct Measured {
  long long starters = 0;
  double seconds = 0, submitSeconds = 0, peerSeconds = 0;
};

int lineOf(const BenchContext& ctx, const Measured& m, std::string* line, std::string* reason) {
  long long jobs = ctx.sizes["jobs"];
  double rate = static_cast<double>(jobs) / m.seconds;
  BenchLine l("e2e_throughput");
  l.integer("jobs", jobs)
      .integer("max_starters", m.starters)
      .integer("negotiator_interval_s", kNegotiatorIntervalS)
      .decimal("seconds", m.seconds, 3)
      .decimal("submit_s", m.submitSeconds, 3)
      .decimal("jobs_per_s", rate, 2);
  if (!ctx.peer.empty()) {
    double peerRate = static_cast<double>(jobs) / m.peerSeconds;
    l.word("peer", ctx.peer)
        .decimal("peer_seconds", m.peerSeconds, 3)
        .decimal("peer_jobs_per_s", peerRate, 2)
        .decimal("ratio", peerRatio(rate, peerRate, Better::kHigher), 3);
  }
  *line = l.text();
  if (!l.valid()) *reason = l.error();
  return l.valid() ? 0 : -1;
}

}  // namespace

int e2eThroughput(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason) {
  std::vector<long long> starters = {ctx.sizes["max_starters"]};
  long long wide = ctx.sizes["wide_starters"];
  if (wide > 0 && wide != starters[0]) starters.push_back(wide);
  // Our runs first, one after the other, then the peer's: what a peer leaves behind as it
  // stops (its state written back, its job steps ending) never falls on one of our lines and
  // not on the other, so ours compare with each other under the same conditions.
  std::vector<Measured> runs;
  for (long long k : starters) {
    Measured m;
    m.starters = k;
    if (runOurs(ctx, ctx.sizes["jobs"], k, &m.seconds, &m.submitSeconds, reason) != 0) return -1;
    runs.push_back(m);
  }
  if (!ctx.peer.empty())
    for (Measured& m : runs)
      if (runPeer(ctx, ctx.sizes["jobs"], m.starters, &m.peerSeconds, reason) != 0) return -1;
  std::vector<std::string> made;
  for (const Measured& m : runs) {
    std::string line;
    if (lineOf(ctx, m, &line, reason) != 0) return -1;
    made.push_back(line);
  }
  *lines = made;
  return 0;
}

}  // namespace bench

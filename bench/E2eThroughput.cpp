// e2e_throughput: N trivial jobs (/bin/true) on the one-machine cluster with MAX_STARTERS k,
// from the first submission until the queue is empty and the history holds N completed
// records.
#include <sstream>

#include "bench/BenchLine.h"
#include "bench/Benchmarks.h"
#include "bench/SubmitRunner.h"

namespace bench {

namespace {

constexpr int kNegotiatorIntervalS = 2;

}  // namespace

int e2eThroughput(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason) {
  long long jobs = ctx.sizes["jobs"], starters = ctx.sizes["max_starters"];
  ClusterOptions o;
  o.startd = true;
  o.maxStarters = static_cast<int>(starters);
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
  // Slowness does not fail the benchmark, a stall does: the run gives up only when the history
  // has not grown for two minutes (or the queue stays non-empty that long once it is complete).
  constexpr long long kStallMs = 120000;
  long long records = 0, endMs = 0, seen = -1, progressMs = monotonicMs();
  bool stalled = false;
  bool done = e2e::waitFor(
      [&] {
        records = c->historyRecords();
        const long long now = monotonicMs();
        if (records != seen) {
          seen = records;
          progressMs = now;
        }
        stalled = now - progressMs > kStallMs;
        if (records < jobs || stalled) return stalled;
        endMs = now;
        std::string why;
        return c->queuedSteps(true, &why) == 0;
      },
      7200000);
  if (!done || stalled) {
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
  double seconds = std::max<long long>(endMs - out.firstMs, 1) / 1000.0;
  BenchLine l("e2e_throughput");
  l.integer("jobs", jobs)
      .integer("max_starters", starters)
      .integer("negotiator_interval_s", kNegotiatorIntervalS)
      .decimal("seconds", seconds, 3)
      .decimal("jobs_per_s", static_cast<double>(jobs) / seconds, 2);
  if (!l.valid()) {
    *reason = l.error();
    return -1;
  }
  lines->push_back(l.text());
  return 0;
}

}  // namespace bench

// submit_to_running: M jobs one after another on an idle one-machine cluster. For each, the
// time from just before qvsubmit starts to the job program's first action, which writes the
// same monotonic clock to a stamp file. The next job is submitted once the last one is in the
// history, so every job finds the cluster idle.
#include <stdlib.h>

#include <filesystem>

#include "bench/BenchLine.h"
#include "bench/Benchmarks.h"
#include "bench/SubmitRunner.h"

namespace bench {

namespace {

constexpr int kNegotiatorIntervalS = 2;
constexpr int kJobDeadlineMs = 120000;

}  // namespace

int submitToRunning(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason) {
  long long jobs = ctx.sizes["jobs"];
  ClusterOptions o;
  o.startd = true;
  o.extra["NEGOTIATOR_INTERVAL"] = std::to_string(kNegotiatorIntervalS);
  std::string error;
  std::unique_ptr<BenchCluster> c = BenchCluster::make(ctx.outDir, o, &error);
  if (!c || c->start(&error) != 0) {
    *reason = error;
    return -1;
  }
  std::vector<double> ms;
  for (long long i = 1; i <= jobs; i++) {
    std::string name = "run_" + std::to_string(i), stamp = c->workDir() + "/stamp." + std::to_string(i);
    if (c->writeWorkFile(name + ".cmd", jobFile(c->binDir() + "/qv_bench_stamp", "stamp." + std::to_string(i))) != 0) {
      *reason = "cannot write the job command file";
      return -1;
    }
    long long t0 = monotonicMs();
    e2e::CommandResult sub = c->as("qvsubmit", {name + ".cmd"});
    if (sub.status != 0) {
      *reason = "job " + std::to_string(i) + ": qvsubmit exited " + std::to_string(sub.status) + ": " +
                e2e::tail(sub.out + sub.err, 2);
      return -1;
    }
    if (!e2e::waitFor([&] { return std::filesystem::exists(stamp); }, kJobDeadlineMs)) {
      *reason = "job " + std::to_string(i) + " did not start within " + std::to_string(kJobDeadlineMs) +
                " ms; NegotiatorLog ends: " + c->logTail("NegotiatorLog", 2);
      return -1;
    }
    long long t1 = atoll(e2e::fileText(stamp).c_str());
    if (t1 < t0) {
      *reason = "job " + std::to_string(i) + ": its stamp is older than its submission";
      return -1;
    }
    ms.push_back(static_cast<double>(t1 - t0));
    if (!e2e::waitFor([&] { return c->historyRecords() >= i; }, kJobDeadlineMs)) {
      *reason = "job " + std::to_string(i) +
                " ran but its record did not reach the history; SchedLog ends: " + c->logTail("SchedLog", 2);
      return -1;
    }
  }
  BenchLine l("submit_to_running");
  l.integer("jobs", jobs)
      .integer("negotiator_interval_s", kNegotiatorIntervalS)
      .decimal("min_ms", percentile(ms, 0), 1)
      .decimal("median_ms", median(ms), 1)
      .decimal("p90_ms", percentile(ms, 0.9), 1)
      .decimal("max_ms", percentile(ms, 1), 1);
  if (!l.valid()) {
    *reason = l.error();
    return -1;
  }
  lines->push_back(l.text());
  return 0;
}

}  // namespace bench

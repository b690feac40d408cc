// submit_to_running: M jobs one after another on an idle one-machine cluster. For each, the
// time from just before qvsubmit starts to the job program's first action, which writes the
// same monotonic clock to a stamp file. The next job is submitted once the last one is in the
// history, so every job finds the cluster idle.
// With a peer, the same on its idle one-node cluster: sbatch of the same stamp program, and
// the next job once the last one is in its completion file.
#include <stdlib.h>

#include <filesystem>

#include "bench/BenchLine.h"
#include "bench/Benchmarks.h"
#include "bench/SlurmPeer.h"
#include "bench/SubmitRunner.h"

namespace bench {

namespace {

constexpr int kNegotiatorIntervalS = 2;
constexpr int kJobDeadlineMs = 120000;

// The peer's sample: the milliseconds from before sbatch to each job's stamp.
int runPeer(const BenchContext& ctx, std::vector<double>* ms, std::string* reason) {
  long long jobs = ctx.sizes["jobs"];
  std::string error;
  std::unique_ptr<SlurmPeer> p = SlurmPeer::start(ctx.outDir, 8, &error);
  if (!p) {
    *reason = "peer slurm: " + error;
    return -1;
  }
  for (long long i = 1; i <= jobs; i++) {
    std::string stamp = p->workDir() + "/stamp." + std::to_string(i);
    std::vector<std::string> argv =
        p->sbatchArgv("exec " + std::string(QV_BIN_DIR) + "/qv_bench_stamp " + stamp, false);
    long long t0 = monotonicMs();
    e2e::CommandResult sub = p->as(argv);
    if (sub.status != 0 || parseSbatchJobId(sub.out) < 0) {
      *reason = "peer slurm: job " + std::to_string(i) + ": sbatch exited " + std::to_string(sub.status) +
                " without a job id: " + e2e::tail(sub.out + sub.err, 2);
      return -1;
    }
    if (!e2e::waitFor([&] { return std::filesystem::exists(stamp); }, kJobDeadlineMs)) {
      *reason = "peer slurm: job " + std::to_string(i) + " did not start within " + std::to_string(kJobDeadlineMs) +
                " ms; slurmctld.log ends: " + p->logTail("slurmctld.log", 2);
      return -1;
    }
    long long t1 = atoll(e2e::fileText(stamp).c_str());
    if (t1 < t0) {
      *reason = "peer slurm: job " + std::to_string(i) + ": its stamp is older than its submission";
      return -1;
    }
    ms->push_back(static_cast<double>(t1 - t0));
    if (!e2e::waitFor([&] { return p->completions().records >= i; }, kJobDeadlineMs)) {
      *reason = "peer slurm: job " + std::to_string(i) +
                " ran but its record did not reach the completion file; slurmctld.log ends: " +
                p->logTail("slurmctld.log", 2);
      return -1;
    }
  }
  return 0;
}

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
  // Ours is done with: its cluster goes before the peer's starts.
  c.reset();
  std::vector<double> peerMs;
  if (!ctx.peer.empty() && runPeer(ctx, &peerMs, reason) != 0) return -1;
  BenchLine l("submit_to_running");
  l.integer("jobs", jobs)
      .integer("negotiator_interval_s", kNegotiatorIntervalS)
      .decimal("min_ms", percentile(ms, 0), 1)
      .decimal("median_ms", median(ms), 1)
      .decimal("p90_ms", percentile(ms, 0.9), 1)
      .decimal("max_ms", percentile(ms, 1), 1);
  if (!ctx.peer.empty()) {
    l.word("peer", ctx.peer)
        .decimal("peer_min_ms", percentile(peerMs, 0), 1)
        .decimal("peer_median_ms", median(peerMs), 1)
        .decimal("peer_p90_ms", percentile(peerMs, 0.9), 1)
        .decimal("peer_max_ms", percentile(peerMs, 1), 1)
        .decimal("ratio", peerRatio(median(ms), median(peerMs), Better::kLower), 3);
  }
  if (!l.valid()) {
    *reason = l.error();
    return -1;
  }
  lines->push_back(l.text());
  return 0;
}

}  // namespace bench

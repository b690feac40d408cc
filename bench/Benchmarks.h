// The benchmarks, in the fixed order bench/run-all runs them, each with its default and smoke
// ("--quick") sizes. A benchmark fills *lines with its result lines only after it checked its
// own outcome; any wrong or missing outcome returns -1 with the reason and no line.
//
// Thread safety: the table is immutable; a benchmark runs on the calling thread.
#ifndef QV_BENCH_BENCHMARKS_H
#define QV_BENCH_BENCHMARKS_H

#include <string>
#include <vector>

#include "bench/BenchOptions.h"

namespace bench {

struct BenchContext {
  std::string outDir;  // scratch clusters are made below it
  Sizes sizes;
  // The batch system run beside ours ("--peer <name>"; "" = none): each compared figure is
  // measured on it too, and the lines gain its figures and the ratio.
  std::string peer;
};

using BenchFn = int (*)(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason);

struct Benchmark {
  std::string name;
  SizeTable defaults;
  SizeTable quick;
  BenchFn run;
  std::vector<std::string> peers;  // the peers it can be compared with
};

// Every benchmark in run order.
const std::vector<Benchmark>& benchmarks();
// The benchmark of that name, or null.
const Benchmark* findBenchmark(const std::string& name);

// The benchmarks themselves.
int submitThroughput(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason);
int e2eThroughput(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason);
int submitToRunning(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason);
int negotiationCycle(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason);
int qvqLatency(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason);
int memoryPerJob(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason);

}  // namespace bench

#endif

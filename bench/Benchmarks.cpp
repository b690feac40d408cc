#include "bench/Benchmarks.h"

#include <unistd.h>

namespace bench {

const std::vector<Benchmark>& benchmarks() {
  static const std::vector<Benchmark> table = [] {
    long long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 1) cpus = 1;
    return std::vector<Benchmark>{
        {"submit_throughput", {{"jobs", 2000}}, {{"jobs", 40}}, &submitThroughput},
        {"e2e_throughput", {{"jobs", 500}, {"max_starters", cpus}}, {{"jobs", 10}}, &e2eThroughput},
        {"submit_to_running", {{"jobs", 50}}, {{"jobs", 3}}, &submitToRunning},
        {"negotiation_cycle",
         {{"steps", 10000}, {"machines", 1000}, {"cycles", 10}, {"backfill_only", 0}, {"gang_only", 0}},
         {{"steps", 200}, {"machines", 20}, {"cycles", 3}, {"backfill_only", 0}, {"gang_only", 0}},
         &negotiationCycle},
        {"qvq_latency", {{"jobs", 10000}, {"runs", 20}}, {{"jobs", 50}, {"runs", 3}}, &qvqLatency},
        {"memory_per_job", {{"jobs", 10000}}, {{"jobs", 100}}, &memoryPerJob},
    };
  }();
  return table;
}

const Benchmark* findBenchmark(const std::string& name) {
  for (const Benchmark& b : benchmarks())
    if (b.name == name) return &b;
  return nullptr;
}

}  // namespace bench

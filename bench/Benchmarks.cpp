#include "bench/Benchmarks.h"

#include "bench/SlurmPeer.h"

namespace bench {

const std::vector<Benchmark>& benchmarks() {
  static const std::vector<Benchmark> table = [] {
    const std::vector<std::string> slurm = {kSlurmPeerName};
    // e2e_throughput: a machine of 8 slots, and one of 15 for a second line (wide_starters 0:
    // none, so --quick runs one cluster as before).
    return std::vector<Benchmark>{
        {"submit_throughput", {{"jobs", 2000}}, {{"jobs", 40}}, &submitThroughput, slurm},
        {"e2e_throughput",
         {{"jobs", 300}, {"max_starters", 8}, {"wide_starters", 15}},
         {{"jobs", 10}, {"wide_starters", 0}},
         &e2eThroughput,
         slurm},
        {"submit_to_running", {{"jobs", 30}}, {{"jobs", 3}}, &submitToRunning, slurm},
        {"negotiation_cycle",
         {{"steps", 10000},
          {"machines", 1000},
          {"cycles", 10},
          {"backfill_only", 0},
          {"gang_only", 0},
          {"default_only", 0},
          {"traced", 1}},
         {{"steps", 200},
          {"machines", 20},
          {"cycles", 3},
          {"backfill_only", 0},
          {"gang_only", 0},
          {"default_only", 0},
          {"traced", 1}},
         &negotiationCycle,
         {}},
        {"qvq_latency", {{"jobs", 10000}, {"runs", 20}}, {{"jobs", 50}, {"runs", 3}}, &qvqLatency, {}},
        {"memory_per_job", {{"jobs", 10000}}, {{"jobs", 100}}, &memoryPerJob, {}},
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

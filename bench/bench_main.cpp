// qv_bench list [--peer NAME] | qv_bench peer NAME
//   | qv_bench <name> [--out DIR] [--check] [--quick] [--peer NAME] [key=value ...]
//
// --check only checks the arguments (status 0 or 2) and runs nothing. --peer NAME measures the
// benchmark's compared figures on that batch system too (only "slurm"; a benchmark without a
// compared figure refuses it).
// "list" prints the benchmark names in run order with their default sizes; with --peer only
// the benchmarks compared with that peer. "peer NAME" installs the peer's packages when they
// are missing and prints its version (one word). Otherwise runs one
// benchmark: its result lines go to standard output; when its outcome is wrong (or the road it
// measures does not work yet) "FAILED <name>: <reason>" goes to standard error, no line is
// printed and the exit status is 1. Bad arguments: status 2.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/BenchCluster.h"
#include "bench/BenchLine.h"
#include "bench/BenchOptions.h"
#include "bench/Benchmarks.h"
#include "bench/SlurmPeer.h"

namespace {

bool knownPeer(const std::string& name) { return name == bench::kSlurmPeerName; }

bool comparedWith(const bench::Benchmark& b, const std::string& peer) {
  return std::find(b.peers.begin(), b.peers.end(), peer) != b.peers.end();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "list") == 0) {
    std::vector<std::string> rest(argv + 2, argv + argc);
    std::string peer, error;
    if (bench::takePeer(&rest, &peer, &error) != 0 || !rest.empty() || (!peer.empty() && !knownPeer(peer))) {
      fprintf(stderr, "usage: qv_bench list [--peer slurm]%s%s\n", error.empty() ? "" : ": ", error.c_str());
      return 2;
    }
    for (const bench::Benchmark& b : bench::benchmarks()) {
      if (!peer.empty() && !comparedWith(b, peer)) continue;
      printf("%s", b.name.c_str());
      for (const auto& [k, v] : b.defaults) printf(" %s=%lld", k.c_str(), v);
      printf("\n");
    }
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "peer") == 0) {
    if (argc != 3 || !knownPeer(argv[2])) {
      fprintf(stderr, "usage: qv_bench peer slurm\n");
      return 2;
    }
    std::string error, version;
    if (bench::ensureSlurmInstalled(&error) != 0 || bench::slurmVersion(&version, &error) != 0) {
      fprintf(stderr, "qv_bench: peer %s: %s\n", argv[2], error.c_str());
      return 1;
    }
    printf("%s\n", version.c_str());
    return 0;
  }
  if (argc < 2) {
    fprintf(stderr,
            "usage: qv_bench list [--peer slurm] | qv_bench peer slurm | qv_bench <name> [--out <dir>] [--quick] "
            "[--peer slurm] [key=value ...]\n");
    return 2;
  }
  const bench::Benchmark* b = bench::findBenchmark(argv[1]);
  if (b == nullptr) {
    fprintf(stderr, "qv_bench: no benchmark named \"%s\" (qv_bench list names them)\n", argv[1]);
    return 2;
  }
  bench::BenchContext ctx;
  ctx.outDir = "/tmp";
  std::vector<std::string> args;
  bool checkOnly = false;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--check") == 0) {
      checkOnly = true;
      continue;
    }
    if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      ctx.outDir = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  std::string error;
  if (bench::takePeer(&args, &ctx.peer, &error) != 0) {
    fprintf(stderr, "qv_bench: %s: %s\n", b->name.c_str(), error.c_str());
    return 2;
  }
  if (!ctx.peer.empty() && !knownPeer(ctx.peer)) {
    fprintf(stderr, "qv_bench: unknown peer \"%s\" (known: slurm)\n", ctx.peer.c_str());
    return 2;
  }
  if (!ctx.peer.empty() && !comparedWith(*b, ctx.peer)) {
    fprintf(stderr,
            "qv_bench: %s has no figure compared with \"%s\" (qv_bench list --peer slurm names those that do)\n",
            b->name.c_str(), ctx.peer.c_str());
    return 2;
  }
  if (bench::parseSizes(args, b->defaults, b->quick, &ctx.sizes, &error) != 0) {
    fprintf(stderr, "qv_bench: %s: %s\n", b->name.c_str(), error.c_str());
    return 2;
  }
  if (checkOnly) return 0;
  std::vector<std::string> lines;
  std::string reason;
  int rc = b->run(ctx, &lines, &reason);
  const char* leave = getenv("QV_BENCH_LEAVE_DISCARDED");
  bench::removeDiscarded(leave != nullptr && strcmp(leave, "1") == 0);
  if (rc == 0 && lines.empty()) {
    rc = -1;
    reason = "it produced no result line";
  }
  for (const std::string& l : lines)
    if (rc == 0 && l.empty()) {
      rc = -1;
      reason = "a result line was malformed";
    }
  if (rc != 0) {
    // One line: the reason may quote a log whose lines would break the form.
    for (char& c : reason)
      if (c == '\n') c = ' ';
    fprintf(stderr, "FAILED %s: %s\n", b->name.c_str(), reason.c_str());
    return 1;
  }
  for (const std::string& l : lines) printf("%s\n", l.c_str());
  return 0;
}

// qvq_latency: R runs of qvq (the negotiator's view) and of qvq -x (the schedd's) over N held
// steps, each run's output sent to a file; every output must list N rows and the summary.
#include <sstream>

#include "bench/BenchLine.h"
#include "bench/Benchmarks.h"
#include "bench/HeldQueue.h"

namespace bench {

namespace {

// Whether a listing holds exactly `jobs` rows of this host's steps and the summary line.
bool completeListing(const std::string& text, const std::string& host, long long jobs, std::string* why) {
  long long rows = 0;
  bool summary = false;
  std::istringstream in(text);
  std::string countWord = std::to_string(jobs) + " job step(s) in queue";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(host + ".", 0) == 0) rows++;
    if (line.rfind(countWord, 0) == 0) summary = true;
  }
  if (rows == jobs && summary) return true;
  *why = std::to_string(rows) + " rows of " + std::to_string(jobs) + (summary ? "" : ", no summary line") +
         "; it ends: " + e2e::tail(text, 2);
  return false;
}

}  // namespace

int qvqLatency(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason) {
  long long jobs = ctx.sizes["jobs"], runs = ctx.sizes["runs"];
  std::string error;
  std::unique_ptr<BenchCluster> c = BenchCluster::make(ctx.outDir, ClusterOptions{}, &error);
  if (!c || c->start(&error) != 0) {
    *reason = error;
    return -1;
  }
  if (queueHeldJobs(*c, jobs, reason) != 0) return -1;
  std::vector<std::string> made;
  for (const auto& [mode, args] : {std::pair<std::string, std::vector<std::string>>{"qvq", {}},
                                   std::pair<std::string, std::vector<std::string>>{"qvq_x", {"-x"}}}) {
    std::vector<double> ms;
    for (long long r = 0; r < runs; r++) {
      std::string outPath = c->workDir() + "/listing." + mode + "." + std::to_string(r);
      std::vector<std::string> argv = {c->binDir() + "/qvq"};
      argv.insert(argv.end(), args.begin(), args.end());
      long long took = 0;
      int status = c->runTimed(argv, outPath, 300000, &took);
      std::string text = e2e::fileText(outPath), why;
      if (status != 0) {
        *reason = mode + " run " + std::to_string(r) + " ended with status " + std::to_string(status) + ": " +
                  e2e::tail(text, 2);
        return -1;
      }
      if (!completeListing(text, c->host(), jobs, &why)) {
        *reason = mode + " run " + std::to_string(r) + ": " + why;
        return -1;
      }
      ms.push_back(static_cast<double>(took));
    }
    BenchLine l("qvq_latency");
    l.word("mode", mode)
        .integer("jobs", jobs)
        .integer("runs", runs)
        .decimal("median_ms", median(ms), 1)
        .decimal("p90_ms", percentile(ms, 0.9), 1);
    if (!l.valid()) {
      *reason = l.error();
      return -1;
    }
    made.push_back(l.text());
  }
  *lines = made;
  return 0;
}

}  // namespace bench

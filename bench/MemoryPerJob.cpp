// memory_per_job: the resident set of the schedd and of the negotiator after start-up and
// again after N held jobs are queued and known to the negotiator, and the growth of the job
// queue files, each per job.
#include <filesystem>

#include "bench/BenchLine.h"
#include "bench/Benchmarks.h"
#include "bench/HeldQueue.h"

namespace bench {

namespace {

// The bytes of the schedd's job queue files (job_queue.*) in the spool.
long long queueFileBytes(const BenchCluster& c) {
  long long total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(c.hostDir() + "/spool", ec))
    if (e.is_regular_file(ec) && e.path().filename().string().rfind("job_queue", 0) == 0)
      total += static_cast<long long>(e.file_size(ec));
  return total;
}

// The VmRSS of this cluster's one process named exe; -1 with *reason otherwise.
long long rssOf(const BenchCluster& c, const std::string& exe, std::string* reason) {
  std::vector<pid_t> p = c.pidsOf(exe);
  long long kb = p.size() == 1 ? vmRssKb(p[0]) : -1;
  if (kb < 0) *reason = "cannot read the VmRSS of " + exe + " (" + std::to_string(p.size()) + " found)";
  return kb;
}

}  // namespace

int memoryPerJob(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason) {
  long long jobs = ctx.sizes["jobs"];
  std::string error;
  std::unique_ptr<BenchCluster> c = BenchCluster::make(ctx.outDir, ClusterOptions{}, &error);
  if (!c || c->start(&error) != 0) {
    *reason = error;
    return -1;
  }
  long long scheddBase = rssOf(*c, "Qorva_schedd", reason);
  long long negBase = rssOf(*c, "Qorva_negotiator", reason);
  long long fileBase = queueFileBytes(*c);
  if (scheddBase < 0 || negBase < 0) return -1;
  if (queueHeldJobs(*c, jobs, reason) != 0) return -1;
  long long scheddAfter = rssOf(*c, "Qorva_schedd", reason);
  long long negAfter = rssOf(*c, "Qorva_negotiator", reason);
  if (scheddAfter < 0 || negAfter < 0) return -1;
  double n = static_cast<double>(jobs);
  BenchLine l("memory_per_job");
  l.integer("jobs", jobs)
      .integer("schedd_base_kb", scheddBase)
      .decimal("schedd_bytes_per_job", (scheddAfter - scheddBase) * 1024.0 / n, 1)
      .integer("negotiator_base_kb", negBase)
      .decimal("negotiator_bytes_per_job", (negAfter - negBase) * 1024.0 / n, 1)
      .decimal("queue_file_bytes_per_job", (queueFileBytes(*c) - fileBase) / n, 1);
  if (!l.valid()) {
    *reason = l.error();
    return -1;
  }
  lines->push_back(l.text());
  return 0;
}

}  // namespace bench

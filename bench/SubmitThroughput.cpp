// submit_throughput: N jobs to a schedd whose negotiator is up but with no execution machine,
// so nothing runs. Three variants, each on a fresh cluster: qvsubmit by 1 and by 8 concurrent
// submitters, and the in-process submitter (1), which leaves out the program start-up. After
// the submissions the schedd is killed with SIGKILL; once the master has started it again, its
// queue must hold every acknowledged job.
// With a peer, one more run on it: one submitter, one sbatch per job (held, so nothing runs),
// then SIGKILL to its controller and a restart on its saved state; peer_durable is the count
// squeue lists then. Both qvsubmit lines are compared with that serial rate; the in-process
// line has no counterpart.
#include <signal.h>

#include <algorithm>

#include "bench/BenchLine.h"
#include "bench/Benchmarks.h"
#include "bench/SlurmPeer.h"
#include "bench/SubmitRunner.h"

namespace bench {

namespace {

constexpr int kRestartDeadlineMs = 90000;
// How long the peer's restarted controller is given to list what it recovered.
constexpr int kPeerRecoveryMs = 10000;

struct PeerFigures {
  double seconds = 0, jobsPerS = 0;
  long long durable = 0;
};

// SIGKILL to the schedd, then waits for the master's restart and for the new schedd to list
// its queue again. The count it lists, or -1 with *reason.
long long killAndCount(BenchCluster& c, long long expected, std::string* reason) {
  std::vector<pid_t> old = c.pidsOf("Qorva_schedd");
  if (old.size() != 1) {
    *reason = "expected one Qorva_schedd before the kill, found " + std::to_string(old.size());
    return -1;
  }
  kill(old[0], SIGKILL);
  bool restarted = e2e::waitFor(
      [&] {
        std::vector<pid_t> now = c.pidsOf("Qorva_schedd");
        return now.size() == 1 && now[0] != old[0];
      },
      kRestartDeadlineMs);
  if (!restarted) {
    *reason = "the master did not start the schedd again after SIGKILL; MasterLog ends: " + c.logTail("MasterLog", 3);
    return -1;
  }
  // The new schedd recovers its queue before it answers; a count below the expected one may
  // be a recovery still under way, so the last answer within the deadline is the figure.
  long long count = -1;
  std::string why;
  e2e::waitFor(
      [&] {
        count = c.queuedSteps(true, &why);
        return count >= expected;
      },
      kRestartDeadlineMs);
  if (count < 0) *reason = "after the restart: " + why;
  return count;
}

// What the restarted schedd itself logs about its recovered queue, to tell a lost job from
// one the query does not show.
std::string recoveredHint(const BenchCluster& c) {
  std::string log = c.cluster().log(c.host(), "SchedLog");
  const std::string mark = "Total job steps in ScheddTree: ";
  size_t at = log.rfind(mark);
  if (at == std::string::npos) return "";
  size_t end = log.find('\n', at);
  return " (the restarted schedd logs \"" + log.substr(at, end == std::string::npos ? std::string::npos : end - at) +
         "\")";
}

int runPeer(const BenchContext& ctx, PeerFigures* f, std::string* reason) {
  long long jobs = ctx.sizes["jobs"];
  std::string error;
  std::unique_ptr<SlurmPeer> p = SlurmPeer::start(ctx.outDir, 8, &error);
  if (!p) {
    *reason = "peer slurm: " + error;
    return -1;
  }
  SubmitOutcome out;
  if (submitToPeer(*p, p->sbatchArgv("/bin/true", true), jobs, &out, &error) != 0) {
    *reason = "peer slurm: " + error + "; slurmctld.log ends: " + p->logTail("slurmctld.log", 2);
    return -1;
  }
  long long listed = p->queuedJobs(&error);
  if (listed != jobs) {
    *reason = "peer slurm: squeue lists " + std::to_string(listed) + " of " + std::to_string(jobs) +
              " acknowledged jobs before the kill" + (listed < 0 ? ": " + error : "");
    return -1;
  }
  if (p->killAndRestartController(&error) != 0) {
    *reason = "peer slurm: " + error;
    return -1;
  }
  long long durable = -1;
  e2e::waitFor(
      [&] {
        durable = p->queuedJobs(&error);
        return durable >= jobs;
      },
      kPeerRecoveryMs);
  if (durable < 0) {
    *reason = "peer slurm: after the restart: " + error;
    return -1;
  }
  f->seconds = std::max<long long>(out.lastMs - out.firstMs, 1) / 1000.0;
  f->jobsPerS = static_cast<double>(jobs) / f->seconds;
  f->durable = durable;
  return 0;
}

int oneVariant(const BenchContext& ctx, const std::string& variant, int submitters, const PeerFigures* peer,
               std::string* line, std::string* reason) {
  long long jobs = ctx.sizes["jobs"];
  ClusterOptions o;
  o.startd = false;
  o.removeAtEnd = true;
  std::string error;
  std::unique_ptr<BenchCluster> c = BenchCluster::make(ctx.outDir, o, &error);
  if (!c || c->start(&error) != 0) {
    *reason = variant + "/" + std::to_string(submitters) + ": " + error;
    return -1;
  }
  if (c->writeWorkFile("idle.cmd", jobFile("/bin/true", "")) != 0) {
    *reason = "cannot write the job command file";
    return -1;
  }
  SubmitPlan plan;
  plan.file = "idle.cmd";
  plan.jobs = jobs;
  plan.submitters = submitters;
  plan.inProcess = variant == "inproc";
  SubmitOutcome out;
  if (submitJobs(*c, plan, &out, &error) != 0) {
    *reason =
        variant + "/" + std::to_string(submitters) + ": " + error + "; SchedLog ends: " + c->logTail("SchedLog", 2);
    return -1;
  }
  long long durable = killAndCount(*c, jobs, &error);
  if (durable < 0) {
    *reason = variant + "/" + std::to_string(submitters) + ": " + error;
    return -1;
  }
  if (durable < jobs) {
    *reason = variant + "/" + std::to_string(submitters) + ": after SIGKILL and restart qvq -x lists " +
              std::to_string(durable) + " of " + std::to_string(jobs) + " acknowledged jobs" + recoveredHint(*c);
    return -1;
  }
  double seconds = std::max<long long>(out.lastMs - out.firstMs, 1) / 1000.0,
         rate = static_cast<double>(jobs) / seconds;
  BenchLine l("submit_throughput");
  l.word("variant", variant)
      .integer("jobs", jobs)
      .integer("submitters", submitters)
      .decimal("seconds", seconds, 3)
      .decimal("jobs_per_s", rate, 1)
      .integer("durable", durable);
  if (peer != nullptr) {
    l.word("peer", ctx.peer)
        .integer("peer_submitters", 1)
        .decimal("peer_seconds", peer->seconds, 3)
        .decimal("peer_jobs_per_s", peer->jobsPerS, 1)
        .integer("peer_durable", peer->durable)
        .decimal("ratio", peerRatio(rate, peer->jobsPerS, Better::kHigher), 3);
  }
  *line = l.text();
  if (!l.valid()) *reason = l.error();
  return l.valid() ? 0 : -1;
}

}  // namespace

int submitThroughput(const BenchContext& ctx, std::vector<std::string>* lines, std::string* reason) {
  const std::pair<const char*, int> variants[] = {{"qvsubmit", 1}, {"qvsubmit", 8}, {"inproc", 1}};
  PeerFigures peer;
  if (!ctx.peer.empty() && runPeer(ctx, &peer, reason) != 0) return -1;
  std::vector<std::string> made;
  for (const auto& [variant, p] : variants) {
    bool compared = !ctx.peer.empty() && std::string(variant) == "qvsubmit";
    std::string line;
    if (oneVariant(ctx, variant, p, compared ? &peer : nullptr, &line, reason) != 0) return -1;
    made.push_back(line);
  }
  *lines = made;
  return 0;
}

}  // namespace bench

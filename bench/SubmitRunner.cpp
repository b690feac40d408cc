/*
 * Splits a number of jobs over submitter processes, waits for them under a time limit and merges
 * the report line each one leaves in its output file into a single outcome. Submission to the peer
 * follows the same path with one process. A run succeeds only if each process ended by itself with
 * status 0, left a report, and the acknowledged jobs add up to the number asked for. Each started
 * process is reaped before the functions return, also after a timeout.
 */
#include "bench/SubmitRunner.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

namespace bench {

namespace {

// The hang guard only: a healthy schedd takes well under 100 ms a job.
int guardMsFor(long long jobs) { return static_cast<int>(std::min<long long>(60000 + jobs * 100, 3600000)); }

}  // namespace

bool parseSubmitReport(const std::string& text, SubmitOutcome* o) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    long long a, b, n;
    // All three numbers must be read before *o is touched, so a line cut off after last_ms is
    // passed over and leaves the outcome as it was. Other output around the report is skipped, and
    // the first full match wins.
    if (sscanf(line.c_str(), "first_ms=%lld last_ms=%lld acked=%lld", &a, &b, &n) == 3) {
      o->firstMs = a;
      o->lastMs = b;
      o->acked = n;
      return true;
    }
  }
  return false;
}

std::string jobFile(const std::string& executable, const std::string& arguments, const std::string& extra) {
  std::string t = "# @ job_name = bench\n# @ executable = " + executable + "\n";
  if (!arguments.empty()) t += "# @ arguments = " + arguments + "\n";
  t += "# @ output = /dev/null\n# @ error = /dev/null\n";
  // Each line of extra gets the prefix by itself, and blank ones are dropped so that no empty
  // keyword line arises. The queue line must stay last, after all the keywords it applies to.
  std::istringstream in(extra);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) t += "# @ " + line + "\n";
  return t + "# @ queue\n";
}

int submitJobs(BenchCluster& c, const SubmitPlan& plan, SubmitOutcome* out, std::string* reason) {
  int p = std::max(1, plan.submitters);
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  for (int i = 0; i < p; i++) {
    // The remainder goes to the first submitters: 10 jobs over 4 give 3, 3, 2 and 2. With fewer
    // jobs than submitters only the trailing ones get nothing, so an index into pids is still the
    // submitter's number.
    long long share = plan.jobs / p + (i < plan.jobs % p ? 1 : 0);
    if (share == 0) continue;
    std::string outPath = c.workDir() + "/submitter." + std::to_string(i) + ".out";
    std::vector<std::string> argv = {c.binDir() + "/qv_bench_submit", plan.inProcess ? "inproc" : "qvsubmit", plan.file,
                                     std::to_string(share)};
    if (!plan.inProcess) argv.push_back(c.binDir() + "/qvsubmit");
    pid_t pid = c.spawnAs(argv, outPath);
    if (pid == 0) {
      *reason = "cannot start qv_bench_submit";
      for (pid_t q : pids) kill(q, SIGKILL), waitpid(q, nullptr, 0);
      return -1;
    }
    pids.push_back(pid);
    outs.push_back(outPath);
  }
  int guardMs = guardMsFor(plan.jobs);
  // A status of -1 marks a process not reaped yet. The poll below relies on it to call waitpid no
  // further for one that has ended, since its pid is no longer ours to wait for.
  std::vector<int> status(pids.size(), -1);
  size_t ended = 0;
  e2e::waitFor(
      [&] {
        for (size_t i = 0; i < pids.size(); i++) {
          int st;
          if (status[i] == -1 && waitpid(pids[i], &st, WNOHANG) == pids[i]) {
            status[i] = st;
            ended++;
          }
        }
        return ended == pids.size();
      },
      guardMs);
  *out = SubmitOutcome{};
  std::string failure;
  bool anyReport = false;
  for (size_t i = 0; i < pids.size(); i++) {
    if (status[i] == -1) {
      // The negative pid addresses the whole process group, which reaches a qvsubmit still running
      // under the submitter as long as the submitter leads its own group. The blocking wait then
      // collects the killed process.
      kill(-pids[i], SIGKILL);
      waitpid(pids[i], &status[i], 0);
      if (failure.empty()) failure = "submitter " + std::to_string(i) + " hung past " + std::to_string(guardMs) + " ms";
    }
    std::string text = e2e::fileText(outs[i]);
    SubmitOutcome one;
    bool reported = parseSubmitReport(text, &one);
    bool ok = reported && WIFEXITED(status[i]) && WEXITSTATUS(status[i]) == 0;
    // Only the first failure in submitter order is kept, so a hang noted above is not overwritten
    // by the missing exit status it causes. The loop goes on regardless, to reap and read the
    // rest.
    if (!ok && failure.empty()) {
      std::string said = e2e::tail(text, 3);
      failure = "submitter " + std::to_string(i) + " (" + (plan.inProcess ? "in-process" : "qvsubmit") +
                ") acknowledged " + std::to_string(one.acked) + " jobs, then: " + (said.empty() ? "(no output)" : said);
    }
    if (reported) {
      // The first report is taken as it is, because the initial 0 would win every minimum. Reports
      // of 500 to 900 and 480 to 850 merge into 480 to 900, the span of all submitters together.
      out->firstMs = anyReport ? std::min(out->firstMs, one.firstMs) : one.firstMs;
      anyReport = true;
      out->lastMs = std::max(out->lastMs, one.lastMs);
      out->acked += one.acked;
    }
  }
  if (!failure.empty()) {
    *reason = failure;
    return -1;
  }
  // Clean exits alone do not prove the total, so the sum is checked against the plan as well.
  if (out->acked != plan.jobs) {
    *reason = "submitters acknowledged " + std::to_string(out->acked) + " of " + std::to_string(plan.jobs) + " jobs";
    return -1;
  }
  return 0;
}

int submitToPeer(const SlurmPeer& peer, const std::vector<std::string>& argv, long long jobs, SubmitOutcome* out,
                 std::string* reason) {
  std::string outPath = peer.workDir() + "/submitter.out";
  // The job count comes first and the command to repeat follows as separate arguments, so no shell
  // quoting is involved here.
  std::vector<std::string> a = {std::string(QV_BIN_DIR) + "/qv_bench_peer_submit", std::to_string(jobs)};
  a.insert(a.end(), argv.begin(), argv.end());
  pid_t pid = peer.spawnAs(a, outPath);
  if (pid == 0) {
    *reason = "cannot start qv_bench_peer_submit";
    return -1;
  }
  // The limit grows with the work: 1000 jobs get 160000 ms, and from 35400 jobs on it stays at one
  // hour.
  int guardMs = guardMsFor(jobs), status = -1;
  bool ended = e2e::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, guardMs);
  if (!ended) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::string text = e2e::fileText(outPath);
  *out = SubmitOutcome{};
  bool reported = parseSubmitReport(text, out);
  // A timeout fails the run even if a complete report was already written. Without a report the
  // outcome is still all zeros, so the message then says 0 jobs were acknowledged.
  if (!ended || !reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || out->acked != jobs) {
    std::string said = e2e::tail(text, 3);
    *reason = std::string("the peer's submitter ") +
              (ended ? "" : "hung past " + std::to_string(guardMs) + " ms and ") + "acknowledged " +
              std::to_string(out->acked) + " of " + std::to_string(jobs) +
              " jobs, then: " + (said.empty() ? "(no output)" : said);
    return -1;
  }
  return 0;
}

}  // namespace bench

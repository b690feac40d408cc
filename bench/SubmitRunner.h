// Submission of many jobs to a benchmark cluster: P submitter processes (qv_bench_submit) run
// side by side as the test user, each submitting its share of the jobs one after another,
// either through the qvsubmit program or with the library's submission in-process; and the
// same to the peer (qv_bench_peer_submit running its submission command).
//
// Thread safety: owned by the benchmark's thread.
#ifndef QV_BENCH_SUBMITRUNNER_H
#define QV_BENCH_SUBMITRUNNER_H

#include <string>

#include "bench/BenchCluster.h"
#include "bench/SlurmPeer.h"

namespace bench {

struct SubmitPlan {
  std::string file;  // the job command file, a name in the cluster's work directory
  long long jobs = 1;
  int submitters = 1;
  bool inProcess = false;  // false: one qvsubmit per job
};

struct SubmitOutcome {
  long long firstMs = 0;  // monotonic clock before the first submission of any submitter
  long long lastMs = 0;   // after the last acknowledgement of any submitter
  long long acked = 0;
};

// Runs the plan to its end (or the hang guard). 0 when every job was acknowledged; -1 with
// *reason naming the first submitter that failed and what it said.
int submitJobs(BenchCluster& c, const SubmitPlan& plan, SubmitOutcome* out, std::string* reason);

// Runs one submitter on the peer (qv_bench_peer_submit, as the test user): the submission
// command argv (e.g. SlurmPeer::sbatchArgv) jobs times, one after another. 0 when every run
// was acknowledged (exit status 0); -1 with *reason and what the submitter said.
int submitToPeer(const SlurmPeer& peer, const std::vector<std::string>& argv, long long jobs, SubmitOutcome* out,
                 std::string* reason);

// The submitters' report line "first_ms=<a> last_ms=<b> acked=<n>" in text into *o; false when
// there is none.
bool parseSubmitReport(const std::string& text, SubmitOutcome* o);

// A job command file of one serial step running executable with arguments, whose output goes
// nowhere; extra holds further "# @ keyword = value" lines (without the prefix).
std::string jobFile(const std::string& executable, const std::string& arguments, const std::string& extra = "");

}  // namespace bench

#endif

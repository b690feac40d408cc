#include "bench/HeldQueue.h"

#include <algorithm>

#include "bench/SubmitRunner.h"

namespace bench {

int queueHeldJobs(BenchCluster& c, long long jobs, std::string* reason) {
  if (c.writeWorkFile("held.cmd", jobFile("/bin/true", "", "hold = user")) != 0) {
    *reason = "cannot write the job command file";
    return -1;
  }
  SubmitPlan plan;
  plan.file = "held.cmd";
  plan.jobs = jobs;
  plan.inProcess = true;
  // Several submitters at once: the queue fills in a fraction of the time a single one
  // takes (each submission waits for its job to be on disk), and the figures measured
  // afterwards do not depend on how the queue was filled.
  plan.submitters = kHeldQueueSubmitters;
  SubmitOutcome out;
  std::string error;
  if (submitJobs(c, plan, &out, &error) != 0) {
    *reason = "submitting the held jobs: " + error + "; SchedLog ends: " + c.logTail("SchedLog", 2);
    return -1;
  }
  // The schedd passes the steps on to the negotiator in its own time: wait for both counts.
  int guardMs = static_cast<int>(std::min<long long>(60000 + jobs * 20, 1800000));
  for (bool fromSchedd : {true, false}) {
    long long seen = -1;
    std::string why;
    bool all = e2e::waitFor(
        [&] {
          seen = c.queuedSteps(fromSchedd, &why);
          return seen == jobs;
        },
        guardMs);
    if (!all) {
      *reason = std::string(fromSchedd ? "the schedd (qvq -x)" : "the negotiator (qvq)") + " counts " +
                (seen < 0 ? why : std::to_string(seen)) + " of " + std::to_string(jobs) + " held steps";
      return -1;
    }
  }
  return 0;
}

}  // namespace bench

// Fills a benchmark cluster's queue with N jobs on user hold (so nothing runs whatever
// machines there are), submitted in-process by kHeldQueueSubmitters submitters at once,
// and waits until both the schedd (qvq -x) and the negotiator (qvq) count all of them.
//
// Thread safety: owned by the benchmark's thread.
#ifndef QV_BENCH_HELDQUEUE_H
#define QV_BENCH_HELDQUEUE_H

#include <string>

#include "bench/BenchCluster.h"

namespace bench {

constexpr int kHeldQueueSubmitters = 8;

// 0 when both views count jobs steps; -1 with *reason (the counts seen, or the submitter's).
int queueHeldJobs(BenchCluster& c, long long jobs, std::string* reason);

}  // namespace bench

#endif

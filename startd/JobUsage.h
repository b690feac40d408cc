// JobUsage: the rules a step's usage and CPU limits follow on this machine: what counts as
// the CPU the job used, when a task CPU limit is reached (each once per step), which of the
// usage samples is the step's final one, and the accounting event names of the final status.
//
// Thread safety: stateless functions; the callers hold the step lock for the records they
// pass.
#ifndef QV_STARTD_JOBUSAGE_H
#define QV_STARTD_JOBUSAGE_H

#include <cstdint>
#include <functional>

#include "lib/string.h"
#include "qvapi/model/Usage.h"

// Step flag bits the limit check sets: the soft and the hard limit were reached.
constexpr int kSoftLimitReached = 0x20;
constexpr int kHardLimitReached = 0x40;

// Kinds of limit passed on to the starter.
enum LimitKind { TASK_CPU_HARD = 0, TASK_CPU_SOFT = 1, WALL_CLOCK_HARD = 2, WALL_CLOCK_SOFT = 3 };

// A limit is in force when it is above 0 and not unlimited (0x7FFFFFFFFFFFFFFF).
bool limitInForce(int64_t limit);

// 1 when either task CPU limit is in force, else 0.
int jobLimits(int64_t hard, int64_t soft);

// Whole seconds of user plus system time, one more when the two sub-second parts add up to
// more than 999999 microseconds, plus the checkpointed seconds.
int64_t jobCpuSeconds(const Rusage& job);

// Compares used with the limits and calls redline(kind, label, limit) for each limit reached
// the first time, the hard one first; flags keeps what has fired. Returns 0.
int job_limit_check(int& flags, int64_t used, int64_t hard, int64_t soft,
                    const std::function<void(int kind, const char* label, int64_t limit)>& redline);

// Puts into best the sample with the most job user time: the saved snapshot when it has
// more, then the starter's final report when that has more. A source replaces both blocks.
void set_best_usage(DispatchUsage& best, const DispatchUsage* saved, const Rusage& reportedJob,
                    const Rusage& reportedStarter);

// The accounting event name of a final status code ("completed", "rejected", "removed",
// "vacated", else the code's number).
string acctEventName(int statusCode);

// value divided by 1024 for every division that brings total down to 0xFFFF or less (at
// least 1 when value was not 0); value itself when total is small or negative.
uint64_t AdjustMemoryResult(int64_t total, uint64_t value);

#endif

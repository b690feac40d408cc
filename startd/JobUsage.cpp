/*
 * Works out a step's CPU seconds, fires its limits and picks its final usage sample. Nothing is
 * kept between calls: the fired-limit flags and the best sample so far live in arguments the
 * caller passes in again. CPU seconds count user plus system time, whereas the best sample is
 * chosen on user time alone.
 */
#include "startd/JobUsage.h"

#include <cstdint>

bool limitInForce(int64_t limit) { return limit > 0 && limit != INT64_MAX; }

int jobLimits(int64_t hard, int64_t soft) { return limitInForce(hard) || limitInForce(soft) ? 1 : 0; }

int64_t jobCpuSeconds(const Rusage& job) {
  const rusage64& u = job.usage();
  int64_t seconds = u.utime_usec / 1000000 + u.stime_usec / 1000000;
  // Each remainder is below one second, so a single carry is enough: 99.6 s and 0.5 s give 99 + 0
  // + 1 = 100.
  if (u.utime_usec % 1000000 + u.stime_usec % 1000000 > 999999) seconds++;
  return seconds + job.ckptCpuSeconds();
}

int job_limit_check(int& flags, int64_t used, int64_t hard, int64_t soft,
                    const std::function<void(int, const char*, int64_t)>& redline) {
  if (!(flags & kHardLimitReached) && limitInForce(hard) && used >= hard) {
    // The bit is set even without a callback, so a later check with the same flags skips this
    // limit.
    flags |= kHardLimitReached;
    if (redline) redline(TASK_CPU_HARD, "task cpu hard", hard);
  }
  if (!(flags & kSoftLimitReached) && limitInForce(soft) && used >= soft) {
    flags |= kSoftLimitReached;
    if (redline) redline(TASK_CPU_SOFT, "task cpu soft", soft);
  }
  return 0;
}

void set_best_usage(DispatchUsage& best, const DispatchUsage* saved, const Rusage& reportedJob,
                    const Rusage& reportedStarter) {
  // Microsecond totals compare as seconds first, then microseconds.
  if (saved != nullptr && saved->stepUsage.usage().utime_usec > best.stepUsage.usage().utime_usec) {
    best.stepUsage.setUsage(saved->stepUsage.usage());
    best.starterUsage.setUsage(saved->starterUsage.usage());
  }
  // best may already hold the saved sample, so the report must beat the larger of the two; a tie
  // changes nothing.
  if (reportedJob.usage().utime_usec > best.stepUsage.usage().utime_usec) {
    best.stepUsage.setUsage(reportedJob.usage());
    best.starterUsage.setUsage(reportedStarter.usage());
  }
}

string acctEventName(int code) {
  switch (code) {
    case 11: return "completed";
    case 12: return "rejected";
    case 13: return "removed";
    case 15: return "vacated";
    default: return string(code);
  }
}

uint64_t AdjustMemoryResult(int64_t total, uint64_t value) {
  if (total <= 0xFFFF) return value;
  int reductions = 0;
  while (total > 0xFFFF) {
    total /= 1024;
    reductions++;
  }
  uint64_t q = value / (1024u * static_cast<uint64_t>(reductions));
  return q == 0 ? 1 : q;
}

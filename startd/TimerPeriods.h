// The periods of the startd's four timers and its prestarted-starter count, worked out from
// the configured values with the startd's fallbacks (each fallback is logged).
//
// Thread safety: reentrant.
#ifndef QV_STARTD_TIMERPERIODS_H
#define QV_STARTD_TIMERPERIODS_H

#include <cstdint>

struct TimerSettings {
  int pollingFrequency = 0;  // seconds; 0 = default
  int pollsPerUpdate = 0;    // 0 = keep the previous value
  int jobAcctQPolicy = 0;    // seconds; 0 = default
  int jobLimitPolicy = 0;    // seconds; 0 = poll period * polls per update
  bool accountingOn = false;
};

struct TimerPeriods {
  int64_t pollMs = 0;
  int pollsPerUpdate = 0;
  int64_t acctMs = 0;  // 0: the accounting timer is stopped
  int64_t limitMs = 0;
  int64_t terminatedMs = 0;
};

// previousPollsPerUpdate is what the startd had (24 at start). Logs the fallback messages.
TimerPeriods computeTimerPeriods(const TimerSettings& s, int previousPollsPerUpdate);

// A negative value becomes 1, then a value above maxStarters becomes maxStarters (each
// logged). A negative maxStarters (not configured) caps nothing.
int correctPrestartedStarters(int prestarted, int maxStarters);

#endif

#include "startd/TimerPeriods.h"

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

TimerPeriods computeTimerPeriods(const TimerSettings& s, int previousPollsPerUpdate) {
  TimerPeriods p;
  int poll = s.pollingFrequency;
  if (poll <= 0) {
    // The keyword is misspelt in these two lines on purpose: administrators grep for them.
    dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "POLLING_FEQUENCY", poll);
    poll = 5;
  }
  p.pollMs = static_cast<int64_t>(poll) * 1000;
  dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", poll);

  p.pollsPerUpdate = previousPollsPerUpdate;
  if (s.pollsPerUpdate > 0) {
    p.pollsPerUpdate = s.pollsPerUpdate;
  } else {
    dprintfx(D_ALWAYS, "Invalid \"POLLS_PER_UPDATE\". Using default.\n");
  }
  dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", p.pollsPerUpdate);

  int acct = s.jobAcctQPolicy;
  if (acct <= 0) {
    dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_ACCT_Q_POLICY", acct);
    acct = 300;
  }
  dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_ACCT_Q_POLICY", acct);
  int64_t acctMs = static_cast<int64_t>(acct) * 1000;

  int64_t limitMs = static_cast<int64_t>(s.jobLimitPolicy) * 1000;
  if (s.jobLimitPolicy <= 0) {
    int64_t fallback = p.pollMs * p.pollsPerUpdate;
    dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_LIMIT_POLICY", static_cast<int>(fallback / 1000));
    limitMs = fallback;
  }
  dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_LIMIT_POLICY", static_cast<int>(limitMs / 1000));

  p.acctMs = s.accountingOn ? acctMs : 0;
  // The limit sweep runs at least as often as accounting would, whether or not it is on.
  p.limitMs = acctMs < limitMs ? acctMs : limitMs;
  p.terminatedMs = 3600000;
  return p;
}

int correctPrestartedStarters(int prestarted, int maxStarters) {
  if (prestarted < 0) {
    dprintfx(D_ALWAYS, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n", prestarted);
    prestarted = 1;
  }
  if (maxStarters >= 0 && prestarted > maxStarters) {
    dprintfx(D_ALWAYS,
             "Prestarted_starters value( %d) can't be more the Max_starters( %d). Prestarted_starters are set to "
             "Max_starters( %d).\n",
             prestarted, maxStarters, maxStarters);
    prestarted = maxStarters;
  }
  return prestarted;
}

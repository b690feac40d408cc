// FairShare: the process-wide fair-share settings (whether it is on, the decay interval in
// hours, the total shares, the ordering of SYSPRIO terms) and the key of a table entry.
//
// Thread safety: the settings are atomics, set by the configuration and read anywhere.
#ifndef QV_MODEL_FAIRSHARE_H
#define QV_MODEL_FAIRSHARE_H

#include <atomic>

#include "lib/string.h"

class FairShare {
 public:
  enum Type { USER = 0, GROUP = 1 };

  static std::atomic<int> isOn;
  // FAIR_SHARE_INTERVAL: hours for the used CPU to halve (the decay's half-life).
  static std::atomic<int> fair_share_interval;
  static std::atomic<int> fair_share_total_shares;
  static std::atomic<int> fair_share_orders;

  // "USER_" or "GROUP_" followed by name; type other than USER is taken as GROUP.
  static string formKey(const string& name, int type);
};

#endif

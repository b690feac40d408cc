// The negotiator's fair-share pieces that its configuration uses: the table type and the CPU
// seconds a share is worth.
//
// Thread safety: cpu_per_share and number_of_processors are atomics; calculateCpuPerShare runs
// under the configuration's locks (one caller at a time) and only logs besides.
#ifndef QV_CM_CMFAIRSHARE_H
#define QV_CM_CMFAIRSHARE_H

#include <atomic>

#include "qvapi/model/FairShareHashtable.h"

class cmFairShareHashtable : public FairShareHashtable {
 public:
  explicit cmFairShareHashtable(const char* name) : FairShareHashtable(name) {}
};

class cmFairShare {
 public:
  // Seconds of CPU one share is worth; the largest double while no shares are configured.
  static std::atomic<double> cpu_per_share;
  static std::atomic<int> number_of_processors;

  // Recomputes cpu_per_share from the fair-share interval, the processor count and the total
  // shares, logging a change and the result under the fair-share mask. caller names who asks.
  static void calculateCpuPerShare(const char* caller);
};

#endif

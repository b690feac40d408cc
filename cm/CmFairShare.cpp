/*
 * Works out how many CPU seconds one fair share is worth and keeps the result in an atomic. A
 * change to the shares, interval or processor count shows there only after the next
 * calculateCpuPerShare call.
 */
#include "cm/CmFairShare.h"

#include <cfloat>

#include "qvapi/log/dprintf.h"
#include "qvapi/model/FairShare.h"

std::atomic<double> cmFairShare::cpu_per_share{0.0};
std::atomic<int> cmFairShare::number_of_processors{0};

void cmFairShare::calculateCpuPerShare(const char* caller) {
  double old = cpu_per_share.load();
  double now;
  double total;
  int shares = FairShare::fair_share_total_shares.load();
  if (shares != 0) {
    // An integer product, as the interval and the processor count are whole numbers; widened
    // so a large cluster does not wrap.
    long long product = static_cast<long long>(FairShare::fair_share_interval.load()) *
                        number_of_processors.load() * 1200LL;
    total = static_cast<double>(product);
    // With interval 10, 4 processors and 100 shares, total is 48000 and each share gets 480
    // seconds.
    now = total / shares;
  } else {
    // No shares means no divisor, so the value becomes the largest finite double.
    now = DBL_MAX;
    total = 0;
  }
  cpu_per_share.store(now);
  if (now != old)
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; "
             "total_effective_cpu = %.9g seconds.\n",
             caller, old, now, total);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", caller,
           number_of_processors.load(), now);
}

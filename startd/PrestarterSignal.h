// PrestarterSignal: what wakes the prestarted-starters monitor thread. A post while another
// is still pending keeps the stronger code (POST_KILL over POST_RECONFIG over POST_UPDATE)
// rather than dropping the later one, so a drain always reaches the monitor as a kill.
//
// Thread safety: thread-safe.
#ifndef QV_STARTD_PRESTARTERSIGNAL_H
#define QV_STARTD_PRESTARTERSIGNAL_H

#include "qvapi/base/Mutex.h"

class PrestarterSignal {
 public:
  enum Code { NONE = 0, POST_RECONFIG = 1, POST_UPDATE = 2, POST_KILL = 3 };

  // The code that wins when a is pending and b is posted.
  static int stronger(int a, int b);

  void post(int code);
  // Blocks until a code is pending (or the signal is closed); returns it and clears it.
  // NONE once closed and nothing is pending.
  int wait();
  // Wakes every waiter for good.
  void close();
  int pending() const;

 private:
  mutable Mutex mu_;
  CondVar cv_{&mu_};
  int pending_ GUARDED_BY(mu_) = NONE;
  bool closed_ GUARDED_BY(mu_) = false;
};

// How many prestarted starters the startd keeps: the free starter slots, at most the
// configured number, never below 0.
int prestarterTarget(int maxStarters, int startersInUse, int configured);

#endif

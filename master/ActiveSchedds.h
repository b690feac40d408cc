// The active schedds the central manager's negotiator last reported, as the active central
// manager's master keeps them for GetScheddList, and the rotation that spreads submissions
// over the public ones (the machines whose stanza says schedd_host): successive requests
// start at successive public schedds.
//
// Thread safety: thread-safe.
#ifndef QV_MASTER_ACTIVESCHEDDS_H
#define QV_MASTER_ACTIVESCHEDDS_H

#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"

struct ActiveSchedd {
  string name;
  bool isPublic = false;
};

class ActiveSchedds {
 public:
  // Replaces the list (an empty one clears it).
  void set(const std::vector<ActiveSchedd>& schedds);
  // The public schedds, starting at the next public one after the previous request's start
  // and wrapping round; empty when none is public.
  std::vector<string> publicRotation();
  int count() const;

 private:
  mutable Mutex mu_;
  std::vector<ActiveSchedd> list_ GUARDED_BY(mu_);
  int start_ GUARDED_BY(mu_) = -1;
};

#endif

// The initiators of one class on one machine as the backfill scheduler moves steps through
// its virtual spaces, and what that does to the class's cluster-wide counts: the number of
// machines where the class has a free initiator, and its free initiators (each machine's
// count capped by that machine's free starters, which the caller passes as the caps).
//
// Spaces: used(s) is the initiators in use in space s (the real amount plus the changes of
// spaces 0..s); cur and last are ResourceAmountTime's current and last interfering spaces.
// The requirement of the in-use amount is what one step of the class takes.
//
// Thread safety: needs external locking (the negotiator's "classpath" lock and the machine's
// lock, held by the scheduler while it books).
#ifndef QV_CM_CMRUNCLASSRESOURCES_H
#define QV_CM_CMRUNCLASSRESOURCES_H

#include "lib/ResourceAmount.h"

// The class's side: both count what is free (connotation 0).
struct ClassFreeAmounts {
  ResourceAmount<int> machines_with_free{AMOUNT_AVAILABLE};
  ResourceAmount<int> free_initiators{AMOUNT_AVAILABLE};
};

class RunClassResources {
 public:
  RunClassResources(int initiators, ClassFreeAmounts* cls) : initiators_(initiators), class_(cls) {}

  // Each takes the machine's free starters before and after the machine's own change, in the
  // current space and in the last interfering one (for the real form: in real time and in
  // space 0), as caps on the class's free counts.
  // A step of the class leaves the spaces cur..last: its requirement is given back there.
  void increaseVirtualResourcesByRequirements(int before, int after, int beforeLast, int afterLast);
  // A step of the class is placed in the spaces cur..last.
  void decreaseVirtualResourcesByRequirements(int before, int after, int beforeLast, int afterLast);
  // A step of the class really starts: it counts now and in every space up to last.
  void decreaseRealResourcesByRequirements(int before, int after, int beforeSpace0, int afterSpace0);

  ResourceAmount<int>& inUse() { return in_use_; }
  int initiators() const { return initiators_; }
  // The machine's run class keeps its record across rebuilds: its initiators follow the run
  // policy, and it is tied to its class's counts on first use.
  void setInitiators(int n) { initiators_ = n; }
  void bind(ClassFreeAmounts* cls) { class_ = cls; }
  bool bound() const { return class_ != nullptr; }

 private:
  int initiators_;
  ClassFreeAmounts* class_;  // not owned
  ResourceAmount<int> in_use_{AMOUNT_USED};
};

#endif

// CycleContext: what one dispatching cycle of a scheduler works in, made by the scheduler when
// the cycle begins and handed down to the calls that need it: the reasons a placement attempt
// collected for the user, and the virtual-space settings the cycle's reckonings move through.
//
// The settings themselves stay the library's (ResourceAmountTime::get()): the resource
// amounts of lib/ and qvapi/machine read them there, between cycles too. The context is the
// negotiator's way to them, and what a reckoning that must leave the cycle as it found it
// (the backfill top dog's) saves and puts back in one value (Mark).
//
// Thread safety: owned by the thread that runs the cycle (the negotiation thread); not
// thread-safe.
#ifndef QV_CM_CORE_CYCLECONTEXT_H
#define QV_CM_CORE_CYCLECONTEXT_H

#include <climits>
#include <ctime>
#include <vector>

#include "lib/ResourceAmount.h"
#include "lib/string.h"

class CycleContext {
 public:
  // Over the settings in force, with no reasons.
  CycleContext() : spaces_(&ResourceAmountTime::get()) {}

  // A cycle begins at now: the reasons emptied, one space (now), space 1 at the end of time,
  // and the current and last interfering spaces both 0.
  void begin(time_t now) {
    reasons_.clear();
    ResourceAmountTime& rt = spaces();
    rt.currentVirtualSpace = 0;
    rt.lastInterferingVirtualSpace = 0;
    rt.numberVirtualSpaces = 1;
    rt.systemTimeAtVirtualSpace[0] = now;
    rt.systemTimeAtVirtualSpace[1] = INT_MAX;
  }

  // ---- the reasons, in order, each once -------------------------------------------------------
  const std::vector<string>& reasons() const { return reasons_; }
  // Appends text unless the same text is already there.
  void addReason(const string& text) {
    for (const string& r : reasons_)
      if (r == text) return;
    reasons_.push_back(text);
  }
  void clearReasons() { reasons_.clear(); }

  // ---- the virtual spaces ---------------------------------------------------------------------
  ResourceAmountTime& spaces() const { return *spaces_; }

  // What a reckoning moves and may have to put back: the reasons, the current and last
  // interfering spaces, the number of spaces and space 1's time.
  struct Mark {
    std::vector<string> reasons;
    int current = 0;
    int lastInterfering = 0;
    int number = 1;
    time_t future = 0;
  };
  Mark mark() const {
    const ResourceAmountTime& rt = spaces();
    return Mark{reasons_, rt.currentVirtualSpace, rt.lastInterferingVirtualSpace, rt.numberVirtualSpaces,
                rt.systemTimeAtVirtualSpace[1]};
  }
  // The reasons and the current and last interfering spaces of m back; with wholly, the
  // number of spaces and space 1's time too (a reckoning that found nothing leaves no trace).
  void restore(const Mark& m, bool wholly) {
    reasons_ = m.reasons;
    ResourceAmountTime& rt = spaces();
    rt.currentVirtualSpace = m.current;
    rt.lastInterferingVirtualSpace = m.lastInterfering;
    if (!wholly) return;
    rt.numberVirtualSpaces = m.number;
    rt.systemTimeAtVirtualSpace[1] = m.future;
  }

 private:
  ResourceAmountTime* spaces_;  // not owned: the library's settings outlive every cycle
  std::vector<string> reasons_;
};

#endif

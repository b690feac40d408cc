// The resource tracker's walk over a node's once-per-machine consumable requirements (those a
// node asks of each machine it uses as a whole, beside what each of its tasks asks): for each
// requirement it finds the machine's resource of that name and adds the amount to (INCREASE)
// or takes it off (DECREASE) the requirement of the resource's level-0 amount, where the
// preemption method lets the resource change. The cluster's floating resources are not
// consulted here.
//
// must_change: every resource changes (TERMINATE, ASSIGN_STEP); else only those the
// configuration marks preemptable (SUSPEND, ASSIGN_SUSPENDED_STEP).
//
// Thread safety: needs external locking (the machine's lock, held by the tracker's caller);
// an object lives inside one walk.
#ifndef QV_CM_STEPRESOURCES_H
#define QV_CM_STEPRESOURCES_H

#include "lib/string.h"

class QvMachine;
class QvResourceReq;

class StepResources {
 public:
  enum Direction { INCREASE, DECREASE };

  // creator names the function that walks (the prefix of each trace line) and must outlive
  // the object; the DECREASE form logs "CONS %s: Process resources on machine %s".
  StepResources(const string& creator, QvMachine* machine, bool mustChange, Direction direction);

  // Handles one requirement; 1 in every case, so a walk goes on with the next one.
  int operator()(QvResourceReq* req);

  // Applies the object to every requirement of a list of QvResourceReq pointers.
  template <class List>
  void traverse(const List& reqs) {
    for (QvResourceReq* r : reqs)
      if (r != nullptr && (*this)(r) == 0) break;
  }

  // The method's must_change: false for SUSPEND and ASSIGN_SUSPENDED_STEP.
  static bool mustChange(int method);

 private:
  QvMachine* machine_;
  bool mustChange_;
  const string& creator_;
  Direction direction_;
};

#endif

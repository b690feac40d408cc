// Orders of preemption candidates for the backfill scheduler. A candidate is a running step
// at a fixed index of the candidate list; each sorter weighs every candidate once (by that
// index) against one requirement and orders the list: candidates whose weight alone covers
// the requirement first, smallest first, then the others largest first; equal weights by the
// tie-break (fewest preemptions, earliest last preemption, smallest step id).
#ifndef QV_CM_HARDSORTERS_H
#define QV_CM_HARDSORTERS_H

#include <cstdint>
#include <vector>

#include "lib/string.h"

class cmStep;

// One candidate: its step and its fixed place in the candidate list (from 0).
struct StepPosition {
  cmStep* step = nullptr;
  int index = 0;
  bool taken = false;
};

// Whether weight a goes before weight b against requirement req (false when equal).
template <class T>
bool greater_than_heuristic(T req, T a, T b) {
  if (a == b) return false;
  if (a >= req) return b < req || a < b;
  return a > b;
}

// The tie-break of two candidates of equal weight.
bool greater_than_heuristic_2(cmStep* s1, cmStep* s2);

class StepSorter {
 public:
  StepSorter(cmStep* step, const std::vector<StepPosition*>& candidates) : step(step), positions(candidates) {}
  virtual ~StepSorter() = default;
  virtual void sort() = 0;
  size_t size() const { return positions.size(); }
  std::vector<StepPosition*>::const_iterator begin() const { return positions.begin(); }
  std::vector<StepPosition*>::const_iterator end() const { return positions.end(); }
  virtual void analyze() {}
  virtual string sorterName() const { return string("StepSorter"); }

 protected:
  cmStep* step;
  std::vector<StepPosition*> positions;
};

class StepSorterImpl : public StepSorter {
 public:
  StepSorterImpl(cmStep* step, const std::vector<StepPosition*>& candidates, int req)
      : StepSorter(step, candidates), req(req) {}
  // One weight per candidate; with fill each is its step's initiators (per node requirement
  // its maximum of instances times its tasks on each), else 0 for the creator to write.
  void compute_step_inits(bool fill);
  void setWeight(int index, int weight) { step_inits.at(static_cast<size_t>(index)) = weight; }
  void sort() override;
  // Logs each candidate in order with its weight, then every ordered triple that breaks
  // transitivity ("SWO broken!").
  void analyze() override;
  string sorterName() const override;
  virtual bool operator()(StepPosition* a, StepPosition* b) const = 0;
  virtual string getWeightString(StepPosition* p) const;

  // A step's initiators as the weights count them.
  static int initiatorsOf(cmStep* s);

 protected:
  int req;
  std::vector<int> step_inits;
};

class Global_initiators_Sorter : public StepSorterImpl {
 public:
  using StepSorterImpl::StepSorterImpl;
  bool operator()(StepPosition* a, StepPosition* b) const override;
  string sorterName() const override;
};

// The candidates of the scheduled step's user first, in the initiators order, then every
// other candidate in tie-break order: a strict weak ordering however the users mix (the
// comparison by a's user alone would not be one).
class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
 public:
  using Global_initiators_Sorter::Global_initiators_Sorter;
  bool operator()(StepPosition* a, StepPosition* b) const override;
  string sorterName() const override;

 protected:
  virtual bool sameOwner(const cmStep* s) const;
};

// The same by the scheduled step's group.
class GroupRec_tasksRunning_Sorter : public UserRec_tasksRunning_Sorter {
 public:
  using UserRec_tasksRunning_Sorter::UserRec_tasksRunning_Sorter;
  string sorterName() const override;

 protected:
  bool sameOwner(const cmStep* s) const override;
};

#endif

// Orders of preemption candidates for the backfill scheduler. A candidate is a running step
// at a fixed index of the candidate list; each sorter weighs every candidate once (by that
// index) against one requirement and orders the list: candidates whose weight alone covers
// the requirement first, smallest first, then the others largest first; equal weights by the
// tie-break (fewest preemptions, earliest last preemption, smallest step id).
//
// JobSortHeuristic (cm/backfill/HardPreempt.h) builds one sorter per constraint the waiting step runs
// into, plus the ALL-before-ENOUGH and machine-count sorters, and merges their orders.
//
// Thread safety: a sorter is owned by the thread that runs the scheduling cycle and takes no
// lock; the steps it reads must not change while it weighs or sorts them ("Update Queues").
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
bool greater_than_heuristic_2(const cmStep* s1, const cmStep* s2);

class StepSorter {
 public:
  // candidates: copied; the positions stay the caller's. step: not owned.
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
  // The creator's weight of the candidate at index (after compute_step_inits).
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

// A sorter of one yes-or-no test: the candidates it holds for (weight 1) before the others
// (weight 0), each group in tie-break order. The weights are set by sort, so no
// compute_step_inits is needed first.
class Global_partition_Sorter : public Global_initiators_Sorter {
 public:
  Global_partition_Sorter(cmStep* step, const std::vector<StepPosition*>& candidates)
      : Global_initiators_Sorter(step, candidates, 1) {}
  using Global_initiators_Sorter::operator();
  // Whether preempting the candidate helps with the sorter's constraint.
  virtual bool operator()(StepPosition* p) const = 0;
  void sort() override;
  // "1" or "0", by the test evaluated again.
  string getWeightString(StepPosition* p) const override;
};

// A candidate of the scheduled step's user.
class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  bool operator()(StepPosition* p) const override;
  string sorterName() const override;
};

// A candidate of the scheduled step's group.
class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  bool operator()(StepPosition* p) const override;
  string sorterName() const override;
};

// A candidate owned by the scheduled step's schedd.
class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  bool operator()(StepPosition* p) const override;
  string sorterName() const override;
};

// A candidate the scheduled step may preempt by an ALL rule (not by an ENOUGH rule, and not
// one of its own class or of a class its rules do not name).
class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  bool operator()(StepPosition* p) const override;
  string sorterName() const override;
};

// The scheduled step's user's task limit. The comparison looks at a's user alone: a candidate
// of another user never goes before any candidate, one of the user goes before another by
// their weights (ties by the tie-break). That is no strict weak ordering once users mix, so
// sort does not hand it to std::sort: it puts the user's candidates first, ordered by their
// weights against req, and the others after them in tie-break order, an order in which
// whenever the comparison says a before b, a is before b.
class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
 public:
  using Global_initiators_Sorter::Global_initiators_Sorter;
  bool operator()(StepPosition* a, StepPosition* b) const override;
  void sort() override;
  string sorterName() const override;

 protected:
  // Whether the candidate belongs to the owner the limit is on.
  virtual bool sameOwner(const StepPosition* p) const;
};

// The same by the scheduled step's group.
class GroupRec_tasksRunning_Sorter : public UserRec_tasksRunning_Sorter {
 public:
  using UserRec_tasksRunning_Sorter::UserRec_tasksRunning_Sorter;
  string sorterName() const override;

 protected:
  bool sameOwner(const StepPosition* p) const override;
};

// The machines a candidate occupies against the machines the scheduled step may use at most;
// the creator writes each weight (setWeight after compute_step_inits(false)).
class NumberNodes_Sorter : public Global_initiators_Sorter {
 public:
  using Global_initiators_Sorter::Global_initiators_Sorter;
  string sorterName() const override;
};

// A floating resource the cluster has too little of left: each candidate by the amount of it
// its step holds (its amount per task times its initiators) against the amount missing.
class QvResource_floating_Sorter : public StepSorterImpl {
 public:
  // resource_name: not owned, must outlive the sorter; resource_req: the amount missing.
  QvResource_floating_Sorter(cmStep* step, const std::vector<StepPosition*>& candidates, int req,
                             const char* resource_name, uint64_t resource_req)
      : StepSorterImpl(step, candidates, req), resource_name(resource_name), resource_req(resource_req) {}
  // One amount per candidate, 0 for a step that does not ask for the resource. Needs
  // compute_step_inits(true) first.
  void compute_step_res();
  bool operator()(StepPosition* a, StepPosition* b) const override;
  string sorterName() const override;
  string getWeightString(StepPosition* p) const override;

 protected:
  const char* resource_name;
  uint64_t resource_req;
  std::vector<uint64_t> step_res;
};

#endif

// GangSlots: a machine's gang node schedule, time slices by CPU slots. Each cell holds the
// step that runs in that slot during that slice (null: free). The library's NodeSchedule
// carries the same cells as step ids; it is the record the node set's gang matrix holds, so
// every change here is written through to it.
//
// Thread safety: needs external locking (the machine lock).
#ifndef QV_CM_GANGSLOTS_H
#define QV_CM_GANGSLOTS_H

#include <cstdint>
#include <vector>

#include "lib/string.h"

class cmStep;
class NodeSchedule;

class GangSlots {
 public:
  GangSlots() = default;
  ~GangSlots();
  GangSlots(const GangSlots&) = delete;
  GangSlots& operator=(const GangSlots&) = delete;

  // Empties the schedule and gives it cpus CPU slots with one free slice each; node names
  // the schedule record.
  void reset(const string& node, int cpus);
  // The schedule record (made empty under node's name on first use; the slots keep one
  // reference).
  NodeSchedule* schedule(const string& node);
  int cpuCount() const { return static_cast<int>(cells_.size()); }
  // Slices of a CPU slot; 0 for a slot out of range.
  int sliceCount(int cpu) const;
  // Puts step into the cell, holding a reference on it (a step already there is let go).
  // 0, or -1 for a cell the schedule does not have (nothing changes).
  int consume(int cpu, int slice, cmStep* step);
  // Empties the cell. 0, or -1 for a cell the schedule does not have.
  int release(int cpu, int slice);
  // The step of the cell; null when free or out of range.
  cmStep* query(int cpu, int slice) const;
  // Appends one free slice to the CPU slot, adding slots up to cpu as needed.
  void addSlice(int cpu);
  // A count raised by every change of any schedule's cells in the process (reset, consume,
  // release, a slice added) and by noteChange: a reader that saw the same count twice knows
  // that no cell changed in between. Thread-safe (an atomic of its own).
  static uint64_t changes();
  // Raises the count for a change of what the cells mean that is not made here (a machine's
  // CPU slots or slices resized).
  static void noteChange();

 private:
  void writeThrough(int cpu, int slice);
  NodeSchedule* ns_ = nullptr;
  std::vector<std::vector<cmStep*>> cells_;
};

#endif

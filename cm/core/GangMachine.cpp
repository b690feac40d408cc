// The gang half of cmMachine: the node schedule's cells, the current and lowest available
// multiprogramming level, and the START expression counts.
#include <algorithm>

#include "cm/core/CmMachine.h"
#include "cm/core/GangSlots.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

uint64_t cmMachine::nextGangMark() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void cmMachine::noteGangChange() { gang_mark_.store(nextGangMark(), std::memory_order_release); }

int cmMachine::consumeGangMatrixSlot(int cpu, int slice, cmStep* step) {
  const int rc = gang_slots_.consume(cpu, slice, step);
  setFlag(GANG_CHANGED);
  noteGangChange();
  return rc;
}

int cmMachine::releaseGangMatrixSlot(int cpu, int slice) {
  const int rc = gang_slots_.release(cpu, slice);
  setFlag(GANG_CHANGED);
  noteGangChange();
  return rc;
}

cmStep* cmMachine::queryGangMatrixSlot(int cpu, int slice) const { return gang_slots_.query(cpu, slice); }

int cmMachine::getCurrentMPL() const {
  // The CPU slots are the schedule's own: with several slices a machine has fewer of them
  // than starters.
  int mpl = 0;
  for (int c = 0; c < gangCpuCount(); c++) mpl = std::max(mpl, gang_slots_.sliceCount(c));
  return mpl;
}

void cmMachine::setCurrentMPL(int mpl) {
  const int current = getCurrentMPL();
  if (mpl == current) return;
  for (int c = 0; c < gangCpuCount(); c++)
    while (gang_slots_.sliceCount(c) < mpl) gang_slots_.addSlice(c);
  setFlag(GANG_CHANGED);
  noteGangChange();
}

int cmMachine::getLowestAvailableMPL() const {
  const int current = getCurrentMPL();
  for (int slice = 0; slice < current; slice++) {
    for (int c = 0; c < gangCpuCount(); c++)
      if (queryGangMatrixSlot(c, slice) == nullptr) return slice;
  }
  return current;
}

int cmMachine::freeGangSlots(int slice) const {
  int free = 0;
  for (int c = 0; c < max_smp_tasks; c++)
    if (queryGangMatrixSlot(c, slice) == nullptr) free++;
  return free;
}

void cmMachine::resetGangSlots(int cpus) {
  gang_slots_.reset(name(), cpus >= 0 ? cpus : max_starters);
  setFlag(GANG_CHANGED);
  noteGangChange();
}

void cmMachine::set_gang_initiators(int policyStarters, bool startdReported, int levels) {
  levels = std::max(1, levels);
  const int cpusBefore = max_smp_tasks;
  const int levelsBefore = max_mpl_cnt;
  // The starters are shared out among the slices: each slice has as many CPU slots as it
  // takes for levels slices to hold every starter.
  const int wanted = policyStarters > 0 ? (policyStarters + levels - 1) / levels : 0;
  if (max_smp_tasks == -2) {
    max_smp_tasks = wanted;
    resetGangSlots(max_smp_tasks);
  } else if (!gang_sized_by_startd_ && startdReported && wanted != max_smp_tasks) {
    // Until its startd reports, a machine's slots are sized from this negotiator's reading
    // of its configuration; the first report may carry another maximum of starters. Slots
    // that hold a step are never dropped.
    bool busy = false;
    for (int c = 0; c < gangCpuCount(); c++)
      for (int k = 0; k < gang_slots_.sliceCount(c); k++)
        if (queryGangMatrixSlot(c, k) != nullptr) busy = true;
    if (!busy) {
      dprintfx(D_FULLDEBUG, "Machine %s: gang CPU slots resized from %d to %d as its startd reports\n", name().c_str(),
               max_smp_tasks, wanted);
      max_smp_tasks = wanted;
      resetGangSlots(max_smp_tasks);
    }
  }
  if (startdReported) gang_sized_by_startd_ = true;
  max_mpl_cnt = max_smp_tasks > 0 ? std::min(levels, (max_starters + max_smp_tasks - 1) / max_smp_tasks) : 0;
  // The busy-cluster test of a cycle reads the cells with these bounds.
  if (max_smp_tasks != cpusBefore || max_mpl_cnt != levelsBefore) {
    GangSlots::noteChange();
    noteGangChange();
  }
  dprintfx(D_FULLDEBUG, "Machine %s has max_mpl_cnt = %d\n", name().c_str(), max_mpl_cnt);
  dprintfx(D_FULLDEBUG, "Machine %s has %d cpus and max_smp_tasks per machine = %d with mpl = %d\n", name().c_str(),
           cpus(), max_smp_tasks, max_mpl_cnt);
}

int cmMachine::GetStartExprCount(const string& cls, int* count, int* running, int value, int mode) {
  for (size_t k = 0; k < start_expr_classes.size(); k++) {
    if (start_expr_classes[k] != cls) continue;
    if (k >= start_expr_counts.size()) start_expr_counts.resize(k + 1, 0);
    if (k >= start_expr_running.size()) start_expr_running.resize(k + 1, 0);
    if (mode == 0) {
      start_expr_counts[k] = value;
      start_expr_running[k] = 0;
    } else if (mode == 1) {
      if (count != nullptr) *count = start_expr_counts[k];
      if (running != nullptr) *running = start_expr_running[k];
    }
    return 0;
  }
  return 1;
}

// The gang scheduler's placement of one step: the candidate machines per node requirement,
// the disjoint sets that can hold the step, the search for the lowest time slice with free
// CPU slots, the commit of a placement, the top dog's reservation and the backfilled steps
// beside it, and the giving back of a step's slots when it leaves its machines.
#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <thread>

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangPlace.h"
#include "cm/gang/GangPreemptSearch.h"
#include "cm/core/Allocation.h"
#include "cm/core/Geometry.h"
#include "cm/core/MachinePaths.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"

namespace {

constexpr uint64_t kGang = D_FULLDEBUG;    // the scheduler's traces
constexpr uint64_t kDetail = D_NEGOTIATE;  // placement detail and outcomes

unsigned long thisThread() {
  return static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// The server path's machines in order, each with a reference.
std::vector<cmMachine*> serverMachines(cm* c) { return cm_paths::pathMachines(c->serverpath); }

// The sets on the path in order, each with a reference.
std::vector<Gdisjset*> setsOnPath(cm* c) {
  std::vector<Gdisjset*> out;
  for (int i = 0;; i++) {
    Gdisjset* s = c->Gdisjsetpath.at(i, "Gang::setsOnPath");
    if (s == nullptr) break;
    out.push_back(s);
  }
  return out;
}

void releaseSets(std::vector<Gdisjset*>& sets) {
  for (Gdisjset* s : sets) s->rel_ref("Gang::setsOnPath");
  sets.clear();
}

int tasksPerInstance(const Node* n) { return n->initiatorCount > 0 ? n->initiatorCount : 1; }

// The latest expected end of the steps in the machine's cells at slice (0 when none).
int latestEndAt(cmMachine* m, int slice) {
  int latest = 0;
  for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++) {
    cmStep* s = m->queryGangMatrixSlot(cpu, slice);
    if (s != nullptr) latest = std::max(latest, s->expected_end_time);
  }
  return latest;
}

bool sliceNotShared(const cmStep* s) { return s != nullptr && s->nodeUsage == Step::SLICE_NOT_SHARED; }

}  // namespace

GangAccumulator::~GangAccumulator() {
  for (NodeList& n : node)
    if (n.slots != nullptr) n.slots->delete_list();
  for (cmStep* s : preempt_steps) s->rel_ref("Gang::preempt_steps");
}

void GangAccumulator::insertSlot(int n, cmMachine* m, int time) {
  auto* slot = new Slot;
  slot->machine_number = m->machine_index;
  slot->machine = m;
  slot->time = time;
  insertSlot(n, slot);
}

bool Gang::holdsSetPath() const { return path_held_.load() && path_holder_.load() == thisThread(); }

void Gang::notePathHeld(bool held) {
  if (held) path_holder_.store(thisThread());
  path_held_.store(held);
}

Gdisjset* Gang::setOf(int machineIndex) {
  cm* c = cm::thecm;
  Gdisjset* found = nullptr;
  std::vector<Gdisjset*> sets = setsOnPath(c);
  for (Gdisjset* s : sets) {
    if (found != nullptr) continue;
    s->lockSet(QV_FUNC_NAME);
    if (s->members().test(machineIndex)) {
      found = s;
      found->get_ref(QV_FUNC_NAME);
    }
    s->unlockSet(QV_FUNC_NAME);
  }
  releaseSets(sets);
  return found;
}

// Unchecked by the thread-safety analysis: the set path lock is taken here only when the
// caller does not hold it already (holdsSetPath), a conditional hold the analysis cannot follow.
void Gang::updateSetLevels(cmStep* step, int level, int cpuDelta, int nodeDelta) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  if (c == nullptr || level < 0 || step->run_mach.empty() || step->run_mach[0] == nullptr) return;
  const bool lockHere = !holdsSetPath();
  if (lockHere) lockSetPath(QV_FUNC_NAME);
  if (Gdisjset* s = setOf(step->run_mach[0]->machine_index)) {
    s->lockSet(QV_FUNC_NAME);
    if (c->Gdisjsetpath.dequeue(s) != 1)
      dprintfx(kGang, "%s: can't dequeue disjoint set set %d\n", QV_FUNC_NAME, s->set_id);
    s->set_mpl_update(level, cpuDelta, nodeDelta);
    c->Gdisjsetpath.enqueue(s, nullptr);
    s->unlockSet(QV_FUNC_NAME);
    s->rel_ref("Gang::setOf");
  }
  if (lockHere) unlockSetPath(QV_FUNC_NAME);
}

// Unchecked by the thread-safety analysis: the set path lock is taken here only when the
// caller does not hold it already (holdsSetPath), a conditional hold the analysis cannot follow.
void Gang::merge_all_sets() NO_THREAD_SAFETY_ANALYSIS {
  if (cm::thecm == nullptr) return;
  const bool lockHere = !holdsSetPath();
  if (lockHere) lockSetPath(QV_FUNC_NAME);
  if (cm::thecm->Gdisjsetpath.count() > 1) keeper().merge_all_disjoint_sets();
  if (lockHere) unlockSetPath(QV_FUNC_NAME);
}

// ---- the candidates ---------------------------------------------------------------------------

namespace {

// A task-geometry step the slot search placed, one machine per row: each row goes to a machine
// with CPU slots free for all of its tasks at the slice, the machines of each node filed in row
// order with the row's tasks as their share and that many CPU columns. 0 when every row found
// its machine, -1 (the step does not start) when not.
int geometryShares(cmStep* step, GangAccumulator* acc) {
  const string sid = step->id();
  std::vector<int> rowNode;
  std::vector<int> rowTasks;
  if (!Scheduler::geometry_rows(step, &rowNode, &rowTasks)) {
    dprintfx(kDetail, "Gang::schedule_by_nodes: Step %s has a task geometry that cannot be read: %s\n", sid.c_str(),
             step->taskGeometry.c_str());
    return -1;
  }
  const int slice = acc->mpl_id;
  int tasks = 0;
  for (size_t n = 0; n < acc->node.size(); n++) {
    GangAccumulator::NodeList& list = acc->node[n];
    std::vector<int> rows;
    for (size_t r = 0; r < rowNode.size(); r++)
      if (rowNode[r] == static_cast<int>(n)) rows.push_back(rowTasks[r]);
    // The free CPU columns of each placed machine at the slice.
    std::vector<std::vector<int>> columns(list.run_list.size());
    std::vector<int> free(list.run_list.size(), 0);
    for (size_t i = 0; i < list.run_list.size(); i++) {
      cmMachine* m = list.run_list[i];
      gangLockMachine(m, QV_FUNC_NAME);
      for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++)
        if (m->queryGangMatrixSlot(cpu, slice) == nullptr) columns[i].push_back(cpu);
      gangUnlockMachine(m, QV_FUNC_NAME);
      free[i] = static_cast<int>(columns[i].size());
    }
    std::vector<int> ofRow;
    if (rows.size() != list.run_list.size() || cm_geometry::pair_rows_with_machines(rows, free, &ofRow) != 0) {
      dprintfx(kDetail,
               "Gang::schedule_by_nodes: the %d rows of node %d of step %s do not fit the CPU slots of its %d "
               "machines at mpl %d\n",
               static_cast<int>(rows.size()), static_cast<int>(n), sid.c_str(), static_cast<int>(list.run_list.size()),
               slice);
      return -1;
    }
    std::vector<cmMachine*> placed;
    list.tasks.clear();
    list.run_list_cpu.clear();
    for (size_t r = 0; r < rows.size(); r++) {
      const size_t i = static_cast<size_t>(ofRow[r]);
      placed.push_back(list.run_list[i]);
      list.tasks.push_back(rows[r]);
      list.run_list_cpu.insert(list.run_list_cpu.end(), columns[i].begin(), columns[i].begin() + rows[r]);
      tasks += rows[r];
      dprintfx(kDetail, "Gang::schedule_by_nodes: row %d of node %d of step %s: %d tasks on machine %s\n",
               static_cast<int>(r), static_cast<int>(n), sid.c_str(), rows[r], list.run_list[i]->name().c_str());
    }
    list.run_list = placed;
  }
  acc->taskCount = tasks;
  return 0;
}

}  // namespace

int Gang::eligible_machines(cm* c, cmStep* step, Node* node, const std::vector<cmMachine*>& machines,
                            BitVector& eligible, const char* fn) {
  eligible = BitVector(room_.bitmap_length);
  int count = 0;
  for (cmMachine* m : machines) {
    gangLockMachine(m, fn);
    string why;
    // What the machine holds now (initiators, starters, CPUs) is the resource test's, below.
    if (m->machine_index >= 0 && c->machine_fits(m, step, why, false, node)) {
      if (m->machine_index >= eligible.length()) {
        BitVector wider(m->machine_index + 1);
        for (int i = 0; i < eligible.length(); i++)
          if (eligible.test(i)) wider.set(i);
        eligible = wider;
      }
      eligible.set(m->machine_index);
      count++;
    } else if (why.length() > 0) {
      dprintfx(kDetail, "Gang::schedule_by_nodes: %s\n", why.c_str());
    }
    gangUnlockMachine(m, fn);
  }
  return count;
}

int Gang::schedule_by_nodes(cmStep* step, GangAccumulator* acc, uint64_t /*fabric*/, Backfill* record,
                            std::vector<Backfill*>& backfill_list) {
  cm* c = cm::thecm;
  const string sid = step->id();
  const int nodes = step->nodes.count();
  std::vector<cmMachine*> machines = serverMachines(c);
  acc->workers_needed = 0;
  acc->master_needed = 0;
  int rc = 0;
  // A step with a task geometry has one eligibility bitmap, judged by its first node
  // requirement, that serves every node; its nodes are looked at in the geometry's order
  // (descending initiator count).
  const bool geometry = step->taskGeometry.length() > 0;
  const std::vector<int> order = gang_preempt::nodeOrder(step);
  // Which machines may serve each node at all.
  for (int n = 0; n < nodes; n++) {
    Node* node = step->nodes.at(n);
    acc->workers_needed += node->minInstances;
    BitVector& eligible = acc->node[n].eligible;
    if (geometry && n > 0) {
      eligible = acc->node[0].eligible;
      int count = 0;
      for (int i = 0; i < eligible.length(); i++) count += eligible.test(i) != 0 ? 1 : 0;
      dprintfx(kDetail, "Gang::schedule_by_nodes: eligible machine for node[%d]=%d\n", n, count);
      if (count < node->minInstances) rc = -4;
      continue;
    }
    const int count = eligible_machines(c, step, node, machines, eligible, QV_FUNC_NAME);
    dprintfx(kDetail, "Gang::schedule_by_nodes: eligible machine for node[%d]=%d\n", n, count);
    if (count < node->minInstances) rc = -4;
  }
  dprintfx(kDetail, "Gang::schedule_by_nodes: step %s asking for master=%d, worker=%d\n", sid.c_str(),
           acc->master_needed, acc->workers_needed);
  if (rc == -4) {
    dprintfx(kDetail, "Gang::schedule_by_nodes: not enough eligible machines for step %s\n", sid.c_str());
    cm_paths::releasePathMachines(machines);
    return -4;
  }

  // The spare lists: each machine counted once towards workers_needed, for the one node it
  // was first taken for (one node per machine). They replace the candidate lists when too few
  // distinct machines were found, so that a reservation counts each machine once.
  std::vector<std::vector<cmMachine*>> spare(static_cast<size_t>(nodes));
  // A machine kept for master tasks heads the node's list and brings no tasks of its own.
  auto file = [&](int n, cmMachine* m) {
    std::vector<cmMachine*>& list = acc->node[static_cast<size_t>(n)].run_list;
    if (m->masterNodeExclusive() != 0) {
      list.insert(list.begin(), m);
      return;
    }
    list.push_back(m);
    acc->taskCount += tasksPerInstance(step->nodes.at(n));
  };
  for (cmMachine* m : machines) {
    gangLockMachine(m, QV_FUNC_NAME);
    dprintfx(kDetail, "schedule_by_nodes:Step %s is looking at Machine %s\n", sid.c_str(), m->name().c_str());
    bool taken = false;
    for (size_t at = 0; at < order.size(); at++) {
      const int n = order[at];
      Node* node = step->nodes.at(n);
      if (!acc->node[n].eligible.test(m->machine_index)) continue;
      dprintfx(kDetail, "Machine %d is in [%d] bit map for step %s\n", m->machine_index, n, sid.c_str());
      if (m->recovery_initiators != 0) {
        dprintfx(kDetail, "Gang::schedule_by_nodes: machine %s not available, recovery_initiators = %d\n",
                 m->name().c_str(), m->recovery_initiators);
        continue;
      }
      string why;
      const bool fits = resources_fit(m, step, node, why);
      if (!fits) dprintfx(kDetail, "Gang::schedule_by_nodes: %s\n", why.c_str());
      if (!fits || (record == nullptr && check_backfill_windows(step, node, m, backfill_list) != 0)) {
        dprintfx(kDetail, "Machine %d - insuf. resource for step %s\n", m->machine_index, sid.c_str());
        // The top dog learns when the machine frees up for the node.
        if (record != nullptr)
          if (Slot* slot = update_busy_list(record, step, node, m)) acc->insertSlot(n, slot);
        continue;
      }
      dprintfx(kDetail, "Gang::Schedule_by_nodes:Machine %d is reserved for step %s node %d, master %d, worker %d\n",
               m->machine_index, sid.c_str(), n, acc->master_needed, acc->workers_needed);
      if (record != nullptr && n < static_cast<int>(record->vector_map.size()))
        record->vector_map[n].set(m->machine_index);
      file(n, m);
      // A master machine counts as a worker of the first node requirement only.
      if (!taken && static_cast<int>(spare[n].size()) < node->maxInstances &&
          (m->masterNodeExclusive() == 0 || n == 0)) {
        spare[n].push_back(m);
        acc->workers_needed--;
        taken = true;
        if (geometry) {
          // The machine serves the later nodes of the geometry as well, untested: the one
          // bitmap and the first test judged it for all of them.
          for (size_t later = at + 1; later < order.size(); later++) {
            const int k = order[later];
            if (record != nullptr && k < static_cast<int>(record->vector_map.size()))
              record->vector_map[k].set(m->machine_index);
            file(k, m);
          }
          break;
        }
      }
    }
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  cm_paths::releasePathMachines(machines);
  startClassFilter(step, acc, "Gang::schedule_by_nodes", "Gang::Schedule_by_nodes");

  const bool searched = acc->master_needed < 1 && acc->workers_needed < 1;
  rc = searched ? schedule_by_disjset(step, acc, record) : -2;
  if (rc == 0 && geometry) rc = geometryShares(step, acc);
  dprintfx(kDetail, "Gang::schedule_by_nodes:return code after schedule_by_disjset=%d, best possible mpl= %d\n", rc,
           acc->mpl_id);
  const bool preemptRules = step->class_rec != nullptr && step->class_rec->preempt_rules != nullptr;
  if (rc < 0 && !searched && !preemptRules) {
    // Too few distinct machines: each node keeps the machines counted for it alone, less
    // those the START_CLASS rules moved to its slots.
    for (int n = 0; n < nodes; n++) {
      GangAccumulator::NodeList& list = acc->node[static_cast<size_t>(n)];
      list.run_list = spare[static_cast<size_t>(n)];
      int i = 0;
      for (Slot* s = list.slots; s != nullptr && i < list.num_slots; s = s->next, i++) {
        auto at = std::find(list.run_list.begin(), list.run_list.end(), s->machine);
        if (at == list.run_list.end()) continue;
        dprintfx(kDetail,
                 "Gang::schedule_by_nodes: deleting acc entry for machine %s that failed start class expression\n",
                 s->machine->name().c_str());
        list.run_list.erase(at);
      }
    }
  }
  if (rc < 0) {
    dprintfx(kDetail, "Gang::schedule_by_nodes: failed with return code=%d, number of possible nodes=%d, best mpl=%d\n",
             rc, nodes > 0 ? static_cast<int>(acc->node[0].run_list.size()) : 0, acc->mpl_id);
    dprintfx(kDetail, "Gang:: schedule_by_nodes: exiting rc=%d acc->mpl.id=%d, acc->run_list->size=%d\n", rc,
             acc->mpl_id, nodes > 0 ? static_cast<int>(acc->node[0].run_list.size()) : 0);
  }
  return rc;
}

int Gang::schedule_disjset_select(cmStep* step, const GangAccumulator* acc, std::vector<Gdisjset*>& out) {
  cm* c = cm::thecm;
  BitVector combined(room_.bitmap_length);
  for (const GangAccumulator::NodeList& n : acc->node)
    for (cmMachine* m : n.run_list)
      if (m->machine_index >= 0 && m->machine_index < combined.length()) combined.set(m->machine_index);
  dprintfx(kGang, "Gang: combined eligible vector for all node requirements %s\n", combined.output_vector().c_str());
  const int domain = stepDomain(step);
  // The candidates that are of the step's domain now. A set made before its machines' classes
  // were known (the one empty set of the set-up, which every machine then joins) carries a
  // domain its machines need not have: it still serves a step whose domain its machines are
  // of, or that step would never find a set.
  BitVector ownDomain(room_.bitmap_length);
  for (const GangAccumulator::NodeList& n : acc->node)
    for (cmMachine* m : n.run_list) {
      if (m->machine_index < 0 || m->machine_index >= ownDomain.length()) continue;
      gangLockMachine(m, QV_FUNC_NAME);
      if (machineDomain(m) == domain) ownDomain.set(m->machine_index);
      gangUnlockMachine(m, QV_FUNC_NAME);
    }
  std::vector<Gdisjset*> sets = setsOnPath(c);
  for (Gdisjset* s : sets) {
    s->lockSet(QV_FUNC_NAME);
    const bool shares = combined.intersects(s->members());
    const bool sharesOwn = ownDomain.intersects(s->members());
    if ((s->domain == domain || sharesOwn) && s->set_max_mpl_cnt > 0 && shares) {
      s->get_ref(QV_FUNC_NAME);
      out.push_back(s);
    }
    s->unlockSet(QV_FUNC_NAME);
  }
  releaseSets(sets);
  dprintfx(kGang, "Gang: selected disjset sets for scheduling %d\n", static_cast<int>(out.size()));
  return out.empty() ? -1 : 0;
}

// ---- the sets and the slices ------------------------------------------------------------------

// Unchecked by the thread-safety analysis: the selected sets are locked in a loop and let go in
// another (releaseSelected), a list of holds the analysis cannot follow.
int Gang::schedule_by_disjset(cmStep* step, GangAccumulator* acc, Backfill* record) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  std::vector<Gdisjset*> selected;
  if (schedule_disjset_select(step, acc, selected) != 0) {
    dprintfx(kDetail, "Gang::schedule_by_disjset: failed to find scheduling machine set\n");
    return -2;
  }
  const int blocking = step->stepVars().blocking;
  int cpusNeeded = 0;
  int machinesNeeded = 0;
  for (Node* n : step->nodes) {
    cpusNeeded += n->minInstances * tasksPerInstance(n);
    machinesNeeded += n->minInstances;
  }
  // A step placed by its total tasks asks for one CPU on one machine of a set at least.
  if (blocking != StepVars::UNSPECIFIED) cpusNeeded = machinesNeeded = 1;
  GangAccumulator work(step->nodes.count());
  int rc = -9;
  auto search = [&](Gdisjset* s, int lo, int hi) {
    if (blocking == StepVars::UNSPECIFIED) return schedule_gang_slot(step, s->members(), acc, lo, hi, &work);
    if (blocking == StepVars::UNLIMITED) return schedule_gang_slot_packing(step, s->members(), acc, lo, hi, &work);
    // A blocking factor that is not above 0 gives no search; the result stays.
    if (step->stepVars().blockingFactor <= 0) return rc;
    return schedule_gang_slot_blocking(step, s->members(), acc, lo, hi, &work);
  };
  for (Gdisjset* s : selected) s->lockSet(QV_FUNC_NAME);
  Gdisjset* best = nullptr;
  Gdisjset* chosen = nullptr;
  int bestSlice = 1;
  dprintfx(kDetail, "Gang::schedule_by_disjset: Looking at all available MPL for each disjoint set.\n");
  for (Gdisjset* s : selected) {
    if (s->set_cpus < cpusNeeded || s->set_nodes < machinesNeeded || s->set_avail_mpl >= s->set_max_mpl_cnt) continue;
    rc = search(s, s->set_avail_mpl, std::min(s->set_cur_mpl_cnt + 1, s->set_max_mpl_cnt));
    if (rc == 0) {
      chosen = s;
      break;
    }
    if (rc == -1 && (work.mpl_id < bestSlice || work.mpl_id == -1)) {
      best = s;
      bestSlice = work.mpl_id;
    }
  }
  // Unchecked, as the function: it lets go of the holds of the selected list.
  auto releaseSelected = [&, fn = QV_FUNC_NAME]() NO_THREAD_SAFETY_ANALYSIS {
    for (Gdisjset* s : selected) {
      s->unlockSet(fn);
      s->rel_ref("Gang::schedule_disjset_select");
    }
    selected.clear();
  };
  if (rc < 0 && selected.size() > 1) {
    dprintfx(kDetail, "Gang::schedule_by_disjset: Failed to schedule into one set.  Merging all sets into one.\n");
    releaseSelected();
    best = chosen = nullptr;
    merge_all_sets();
    if (Gdisjset* first = c->Gdisjsetpath.at(0, "Gang::schedule_disjset_select")) {
      first->lockSet(QV_FUNC_NAME);
      selected.push_back(first);
      if (first->set_avail_mpl < first->set_max_mpl_cnt) {
        rc = search(first, first->set_avail_mpl, std::min(first->set_cur_mpl_cnt + 1, first->set_max_mpl_cnt));
        if (rc == 0) chosen = first;
        if (rc == -1) best = first;
        bestSlice = work.mpl_id;
      }
    }
  }
  if (rc < 0 && best != nullptr && best != chosen) {
    chosen = best;
    rc = search(best, bestSlice, bestSlice + 1);
  }
  if (rc == -1 && record != nullptr && best != nullptr) {
    // The top dog's future slots: its candidates in the best set that the partial placement
    // left out, each free once the steps in its cells at the best slice end.
    for (size_t n = 0; n < acc->node.size(); n++) {
      std::vector<cmMachine*> left;
      for (cmMachine* m : acc->node[n].run_list)
        if (best->members().test(m->machine_index) && !work.holds(static_cast<int>(n), m)) left.push_back(m);
      std::sort(left.begin(), left.end(),
                [](const cmMachine* a, const cmMachine* b) { return a->machine_index < b->machine_index; });
      for (cmMachine* m : left) {
        gangLockMachine(m, QV_FUNC_NAME);
        acc->insertSlot(static_cast<int>(n), m, latestEndAt(m, std::max(0, work.mpl_id)));
        gangUnlockMachine(m, QV_FUNC_NAME);
      }
    }
  }
  dprintfx(kDetail, "Gang:: schedule_by_disjset: before copy rc=%d, work_acc->mpl.id=%d, work_acc->run_list->size=%d\n",
           rc, work.mpl_id, work.node.empty() ? 0 : static_cast<int>(work.node[0].run_list.size()));
  if (rc >= -1 && chosen != nullptr) {
    acc->mpl_id = work.mpl_id;
    acc->master_needed = work.master_needed;
    acc->workers_needed = work.workers_needed;
    for (size_t n = 0; n < acc->node.size(); n++) {
      acc->node[n].run_list = work.node[n].run_list;
      acc->node[n].tasks = work.node[n].tasks;
      acc->node[n].run_list_cpu = work.node[n].run_list_cpu;
    }
    acc->taskCount = work.taskCount;
    dprintfx(kDetail, "Gang:: schedule_by_disjset: after copy rc=%d, acc->mpl.id=%d, acc->taskCount = %d\n", rc,
             acc->mpl_id, acc->taskCount);
  }
  releaseSelected();
  return rc;
}

void Gang::place_at_slice(cmStep* step, const std::vector<cmMachine*>& machines,
                          const std::vector<std::vector<int>>& avail, const std::vector<std::vector<BitVector>>& bits,
                          int lo, int hi, GangAccumulator* work, const char* fn) {
  const int nodes = step->nodes.count();
  for (auto& n : work->node) {
    n.run_list.clear();
    n.run_list_cpu.clear();
  }
  work->taskCount = 0;
  const int s = work->mpl_id;
  if (s >= lo && s < hi) {
    const int k = s - lo;
    int nodesLeft = nodes;
    for (cmMachine* m : machines) {
      if (nodesLeft < 1) break;
      // A machine no node still wants is not locked (its index is fixed at its numbering).
      bool wanted = false;
      for (int n = 0; n < nodes && !wanted; n++)
        wanted =
            static_cast<int>(work->node[n].run_list.size()) < std::min(avail[k][n], step->nodes.at(n)->maxInstances) &&
            bits[k][n].test(m->machine_index);
      if (!wanted) continue;
      gangLockMachine(m, fn);
      for (int n = 0; n < nodes; n++) {
        Node* node = step->nodes.at(n);
        GangAccumulator::NodeList& list = work->node[n];
        const int want = std::min(avail[k][n], node->maxInstances);
        if (static_cast<int>(list.run_list.size()) >= want || !bits[k][n].test(m->machine_index)) continue;
        dprintfx(kGang, "Gang::schedule_gang_slot machine %s for node req %d\n", m->name().c_str(), n);
        list.run_list.push_back(m);
        int taken = 0;
        for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks) && taken < tasksPerInstance(node); cpu++) {
          if (m->queryGangMatrixSlot(cpu, s) != nullptr) continue;
          list.run_list_cpu.push_back(cpu);
          taken++;
        }
        work->taskCount += taken;
        if (static_cast<int>(list.run_list.size()) >= want) nodesLeft--;
        break;
      }
      gangUnlockMachine(m, fn);
    }
  }
}

// Whether machine m (its lock held) can take an instance of node at slice s: enough free CPU
// slots there, none shared with a step that runs alone, its adapters and its step limit.
bool Gang::takesInstance(cmStep* step, cmMachine* m, Node* node, int s) {
  cm* c = cm::thecm;
  const bool adapters = check_adapter_usage(step, m, node, 0, s);
  int used = 0;
  bool alone = false;
  for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++) {
    cmStep* occupant = m->queryGangMatrixSlot(cpu, s);
    if (occupant == nullptr) continue;
    used++;
    alone = alone || sliceNotShared(occupant);
  }
  dprintfx(kGang, "Gang::schedule_gang_slot: cpu used slot = %d at mpl = %d alone = %d\n", used, s, alone ? 1 : 0);
  const int free = std::max(0, m->max_smp_tasks) - used;
  const int limit = c->max_steps_running_per_machine();
  const bool overLimit = s < static_cast<int>(m->running_steps_mpl.size()) && m->running_steps_mpl[s] >= limit;
  if (overLimit)
    dprintfx(kDetail,
             "WLM(schedule_gang_slot): Machine %s has %d steps running at mpl %d. Scheduling a new step %s "
             "would exceed the number of allowed steps %d.\n",
             m->name().c_str(), m->running_steps_mpl[s], s, step->id().c_str(), limit);
  return !(free < tasksPerInstance(node) || (free < m->max_smp_tasks && sliceNotShared(step)) || alone || !adapters ||
           overLimit);
}

bool Gang::notedFull(const cmMachine* m, int s) const {
  const int index = m->machine_index;
  if (s < 0 || s >= 64 || index < 0 || index >= static_cast<int>(full_notes_.size())) return false;
  const FullNote& note = full_notes_[static_cast<size_t>(index)];
  const uint64_t bit = uint64_t{1} << s;
  return note.machine == m && note.mark == m->gangMark() && (note.judged & bit) != 0 && (note.full & bit) != 0;
}

void Gang::noteFull(const cmMachine* m, int s, bool full) {
  const int index = m->machine_index;
  if (s < 0 || s >= 64 || index < 0) return;
  if (index >= static_cast<int>(full_notes_.size())) full_notes_.resize(static_cast<size_t>(index) + 1);
  FullNote& note = full_notes_[static_cast<size_t>(index)];
  const uint64_t mark = m->gangMark();
  if (note.machine != m || note.mark != mark) note = {m, mark, 0, 0};
  const uint64_t bit = uint64_t{1} << s;
  note.judged |= bit;
  if (full)
    note.full |= bit;
  else
    note.full &= ~bit;
}

int Gang::schedule_gang_slot(cmStep* step, const BitVector& select, const GangAccumulator* acc, int lo, int hi,
                             GangAccumulator* work) {
  cm* c = cm::thecm;
  const string sid = step->id();
  const int nodes = step->nodes.count();
  dprintfx(kGang, "Gang::schedule_gang_slot:  beg_mpl = %d, end_mpl = %d\n", lo, hi);
  lo = std::max(lo, 0);  // a negative slice is never searched
  work->master_needed = 0;
  work->mpl_id = -1;
  int totalMin = 0;
  int totalMax = 0;
  for (Node* n : step->nodes) {
    totalMin += n->minInstances;
    totalMax += n->maxInstances;
  }
  // Per node the candidates that are members of the set, and per (node, slice) the machines
  // still possible and the count found available.
  const int slices = std::max(0, hi - lo);
  std::vector<BitVector> reduction(static_cast<size_t>(nodes), BitVector(select.length()));
  for (int n = 0; n < nodes; n++) {
    for (cmMachine* m : acc->node[n].run_list)
      if (m->machine_index < select.length() && select.test(m->machine_index)) reduction[n].set(m->machine_index);
    dprintfx(kGang, "Gang::schedule_gang_slot reduction vector for each node requirement %s\n",
             reduction[n].output_vector().c_str());
  }
  std::vector<std::vector<BitVector>> bits(static_cast<size_t>(slices));
  std::vector<std::vector<int>> avail(static_cast<size_t>(slices), std::vector<int>(static_cast<size_t>(nodes), 0));
  for (int k = 0; k < slices; k++) bits[k] = reduction;
  dprintfx(kGang, "Gang::schedule_gang_slot select_vector %s\n", select.output_vector().c_str());

  int bestTotal = 0;
  int bestCount = -1;
  int bestPartial = -1;
  // The set's machines in server-path order: the search judges no other.
  std::vector<cmMachine*> machines = cm_paths::pathMachinesIn(c->serverpath, &select);
  // Whether every node's instance needs a CPU slot: a machine found full is then no use to any.
  bool slotsNeeded = true;
  for (Node* n : step->nodes) slotsNeeded = slotsNeeded && tasksPerInstance(n) > 0;
  if (TEST_judgesEveryMachine) slotsNeeded = false;
  for (int s = lo; s < hi; s++) {
    const int k = s - lo;
    int passed = 0;
    for (size_t mi = 0; mi < machines.size(); mi++) {
      cmMachine* m = machines[mi];
      const int index = m->machine_index;  // a member of the set
      bool candidate = false;
      for (int n = 0; n < nodes && !candidate; n++) candidate = bits[k][n].test(index);
      // A candidate this cycle found full at the slice, and unchanged since, is not locked:
      // every node's test would refuse it again.
      if (candidate && slotsNeeded && notedFull(m, s)) {
        for (int n = 0; n < nodes; n++) bits[k][n].clear(index);
        passed++;
        continue;
      }
      gangLockMachine(m, QV_FUNC_NAME);
      dprintfx(kGang, "Gang::schedule_gang_slot: checking availability for machine %s with index = %d, max_mpl = %d\n",
               m->name().c_str(), index, m->max_mpl_cnt);
      for (int n = 0; n < nodes; n++) {
        Node* node = step->nodes.at(n);
        if (!bits[k][n].test(index)) continue;
        if (s >= m->max_mpl_cnt) {
          bits[k][n].clear(index);
          continue;
        }
        if (!takesInstance(step, m, node, s)) {
          dprintfx(kGang, "Gang::schedule_gang_slot: not available mpl=%d on this machine index %d\n", s, index);
          bits[k][n].clear(index);
          continue;
        }
        dprintfx(kGang, "Gang::schedule_gang_slot: available mpl=%d on this machine index %d\n", s, index);
        avail[k][n]++;
        if (avail[k][n] == node->maxInstances) {
          for (size_t later = mi + 1; later < machines.size(); later++)
            if (machines[later]->machine_index >= 0) bits[k][n].clear(machines[later]->machine_index);
        }
        // A machine serves one node only.
        for (int other = n + 1; other < nodes; other++) bits[k][other].clear(index);
      }
      if (candidate && slotsNeeded) noteFull(m, s, s >= m->max_mpl_cnt || m->freeGangSlots(s) == 0);
      gangUnlockMachine(m, QV_FUNC_NAME);
    }
    if (passed > 0)
      dprintfx(kGang,
               "Gang::schedule_gang_slot: %d machines found full at mpl = %d earlier in this cycle, unchanged since\n",
               passed, s);
    int count = 0;
    int total = 0;
    for (int n = 0; n < nodes; n++) {
      Node* node = step->nodes.at(n);
      if (avail[k][n] >= node->minInstances) count++;
      total += std::min(avail[k][n], node->maxInstances);
    }
    if (total >= totalMax && count == nodes) {
      work->mpl_id = s;
      bestTotal = total;
      break;
    }
    if (total < totalMin || count < nodes) {
      if (count > bestCount) {
        bestCount = count;
        bestPartial = s;
      } else if (count == bestCount && total > bestTotal) {
        bestTotal = total;
        bestPartial = s;
      }
    } else if (total > bestTotal) {
      bestTotal = total;
      work->mpl_id = s;
    }
  }
  int rc = 0;
  if (work->mpl_id == -1) {
    work->mpl_id = bestPartial;
    rc = -1;
    dprintfx(kDetail, "Gang::schedule_gang_slot: Step %s can not find a mpl to run, best possible mpl is %d\n",
             sid.c_str(), work->mpl_id);
  } else {
    dprintfx(kDetail, "Gang: Step %s can start at mpl = %d with number of nodes = %d \n", sid.c_str(), work->mpl_id,
             bestTotal);
  }
  // The placement at the slice (also the partial one after a failure).
  place_at_slice(step, machines, avail, bits, lo, hi, work, QV_FUNC_NAME);
  cm_paths::releasePathMachines(machines);
  dprintfx(kDetail, "Gang::schedule_gang_slot: rc=%d, work_acc->mpl_id=%d, work_acc->run_list->size=%d\n", rc,
           work->mpl_id, work->node.empty() ? 0 : static_cast<int>(work->node[0].run_list.size()));
  return rc;
}

// ---- starting -----------------------------------------------------------------------------------

int Gang::go_start_job(cmStep* step, GangAccumulator* acc, uint64_t /*fabric*/, int /*when*/) {
  cm* c = cm::thecm;
  c->assertQueuesLocked();
  const int level = acc->mpl_id;
  step->mpl_id = level;
  std::vector<cmMachine*> touched;
  std::vector<cmMachine*> loadMachines;
  std::vector<int> loadCounts;
  int cpus = 0;
  int machines = 0;
  for (int n = 0; n < step->nodes.count(); n++) {
    Node* node = step->nodes.at(n);
    const GangAccumulator::NodeList& list = acc->node[n];
    size_t cpuAt = 0;
    for (size_t i = 0; i < list.run_list.size(); i++) {
      cmMachine* m = list.run_list[i];
      // A step placed by its total tasks books its share of them on each machine; any other
      // one instance of the node.
      const int share = i < list.tasks.size() ? list.tasks[i] : 0;
      const int tasks = share > 0 ? share : tasksPerInstance(node);
      gangLockMachine(m, QV_FUNC_NAME);
      c->assign_step(m, step, &touched, node, share);
      if (m->getCurrentMPL() < level + 1) m->setCurrentMPL(level + 1);
      for (int t = 0; t < tasks && cpuAt < list.run_list_cpu.size(); t++, cpuAt++) {
        m->consumeGangMatrixSlot(list.run_list_cpu[cpuAt], level, step);
        cpus++;
      }
      if (static_cast<int>(m->running_steps_mpl.size()) <= level) m->running_steps_mpl.resize(level + 1, 0);
      m->running_steps_mpl[level]++;
      machines++;
      gangUnlockMachine(m, QV_FUNC_NAME);
      loadMachines.push_back(m);
      loadCounts.push_back(tasks);
    }
  }
  updateSetLevels(step, level, -cpus, -machines);
  c->start_step(step);
  if (!loadMachines.empty()) c->adjust_loadavg_machs(loadMachines, &loadCounts);
  return 0;
}

bool Gang::release_gang_slots(cmStep* step) {
  cm* c = cm::thecm;
  if (c == nullptr) return true;
  const string sid = step->id();
  const int level = step->mpl_id;
  int cpus = 0;
  int machines = 0;
  for (cmMachine* m : step->run_mach) {
    if (m == nullptr) continue;
    gangLockMachine(m, QV_FUNC_NAME);
    if (level >= 0) {
      int released = 0;
      for (int cpu = 0; cpu < m->gangCpuCount(); cpu++) {
        if (m->queryGangMatrixSlot(cpu, level) != step) continue;
        m->releaseGangMatrixSlot(cpu, level);
        released++;
      }
      if (released > 0) {
        cpus += released;
        machines++;
        if (level < static_cast<int>(m->running_steps_mpl.size()) && m->running_steps_mpl[level] > 0)
          m->running_steps_mpl[level]--;
        dprintfx(kDetail, "%s: after decrement, running_steps_mpl[%d]=%d on machine %s\n", QV_FUNC_NAME, level,
                 level < static_cast<int>(m->running_steps_mpl.size()) ? m->running_steps_mpl[level] : 0,
                 m->name().c_str());
      } else {
        dprintfx(D_ALWAYS,
                 "%s: Step %s not found at MPL %d on machine %s. Ignoring since this could happen in recovery steps "
                 "case.\n",
                 QV_FUNC_NAME, sid.c_str(), level, m->name().c_str());
      }
    }
    if (step->gangRecovery().in_path) {
      m->recovery_initiators = std::max(0, m->recovery_initiators - step->tasksOn(m));
      dprintfx(kDetail, "%s: after decrement, recovery_initiators=%d on machine %s\n", QV_FUNC_NAME,
               m->recovery_initiators, m->name().c_str());
    }
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  if (step->gangRecovery().in_path) {
    step->gangRecovery().in_path = 0;
    c->recoverypath.dequeue(step);
  }
  if (level >= 0 && machines > 0) updateSetLevels(step, level, cpus, machines);
  // A step learned again without its slice never booked its machines' initiators.
  const bool booked = level >= 0;
  step->mpl_id = -1;
  return booked;
}

// ---- top dog and secondary steps ----------------------------------------------------------------

std::vector<uint64_t> Gang::fabric_attempts(cmStep* step, const char* caller) {
  const uint64_t listed = fabricList().size();
  dprintfx(kDetail, "%s: num_fabrics = %d.\n", caller, static_cast<int>(listed));
  return Scheduler::fabric_order(++fabric_counter_, listed, step->requires_fabric);
}

bool Gang::noFreeCell() {
  cm* c = cm::thecm;
  const uint64_t changes = GangSlots::changes();
  const int onPath = c->serverpath.count();
  if (cell_verdict_.known && cell_verdict_.changes == changes && cell_verdict_.onPath == onPath)
    return cell_verdict_.none;
  bool none = true;
  std::vector<cmMachine*> machines = serverMachines(c);
  for (cmMachine* m : machines) {
    gangLockMachine(m, QV_FUNC_NAME);
    // The slot search's own bounds: a cell it asks of a slice not yet added is free.
    for (int slice = 0; slice < m->max_mpl_cnt && none; slice++)
      for (int cpu = 0; cpu < m->max_smp_tasks && none; cpu++)
        if (m->queryGangMatrixSlot(cpu, slice) == nullptr) none = false;
    gangUnlockMachine(m, QV_FUNC_NAME);
    if (!none) break;
  }
  cm_paths::releasePathMachines(machines);
  // Judged against the count read before the walk: a change made during it is seen next time.
  cell_verdict_ = {true, none, changes, onPath};
  dprintfx(kDetail, "Gang: %s of the %d machines on the server path has a free CPU slot\n", none ? "none" : "one",
           onPath);
  return none;
}

bool Gang::passesOver(cmStep* step) {
  if (TEST_triesEveryStep) return false;
  // A node that may go without machines can be placed without a free cell.
  if (!judgedAlone(step)) return false;
  if (!noFreeCell()) return false;
  return cm::thecm->Gdisjsetpath.count() <= 1 || classFullEverywhere(step->className());
}

bool Gang::classFullEverywhere(const string& cls) {
  cm* c = cm::thecm;
  const uint64_t changes = GangSlots::changes();
  const int onPath = c->serverpath.count();
  CellVerdict& v = class_verdicts_[std::string(cls.c_str())];
  if (v.known && v.changes == changes && v.onPath == onPath) return v.none;
  bool full = true;
  std::vector<cmMachine*> machines = serverMachines(c);
  for (cmMachine* m : machines) {
    gangLockMachine(m, QV_FUNC_NAME);
    // resources_fit's own test of the class.
    const RunClassRec* rc = m->runClass(cls);
    if (rc != nullptr && rc->max >= rc->used + 1) full = false;
    gangUnlockMachine(m, QV_FUNC_NAME);
    if (!full) break;
  }
  cm_paths::releasePathMachines(machines);
  v = {true, full, changes, onPath};
  return full;
}

int Gang::schedule_others(cmStep* step, std::vector<Backfill*>& backfill_list) {
  // On a cluster whose every CPU slot is taken, the trial of such a step (its eligibility on
  // every machine, then the slot search over every machine) can only fail: at these sizes
  // that trial, repeated for every waiting step, was nearly the whole of a busy cycle. The
  // fabric order turns on as for a trial; the step's outcome is logged as a trial's is, and
  // the cycle's summary counts the steps passed over.
  if (passesOver(step)) {
    ++fabric_counter_;
    passed_over_++;
    if (dprintf_flag_is_set(kDetail))
      dprintfx(kDetail, "Gang::schedule_other: Step %s can't start\n", step->id().c_str());
    return -1;
  }
  const string sid = step->id();
  const std::vector<uint64_t> order = fabric_attempts(step, "schedule_others");
  // A step that needs a fabric none of which is listed is tried nowhere.
  int rc = -1;
  for (const uint64_t i : order) {
    GangAccumulator acc(step->nodes.count());
    acc.fabric = fabricAt(i);
    dprintfx(kDetail, "Attempting fabric number %llu\n", static_cast<unsigned long long>(acc.fabric));
    rc = place_by_front_end(step, &acc, nullptr, backfill_list);
    // A host-list step's front end preempts on its named machines itself.
    if (rc < 0 && step->host_list.empty() && schedule_by_preemption(step, &acc) == 0) rc = 0;
    if (rc < 0) continue;
    dprintfx(kDetail, "Gang::schedule_other: Step %s can start\n", sid.c_str());
    do_preempt_alls(step, &acc);
    go_start_job(step, &acc, acc.fabric, 0);
    adjust_windows_for(step, &acc, backfill_list);
    return rc;
  }
  dprintfx(kDetail, "Gang::schedule_other: Step %s can't start\n", sid.c_str());
  return rc;
}

void Gang::mark_top_dog_shares(GangAccumulator& from, bool clear, const char* fn) {
  if (from.node.empty()) return;
  const GangAccumulator::NodeList& list = from.node[0];
  for (size_t m = 0; m < list.run_list.size(); m++) {
    cmMachine* machine = list.run_list[m];
    dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in Gang::schedule_top_dog\n",
             machine->name().c_str());
    gangLockMachine(machine, fn);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in Gang::schedule_top_dog\n",
             machine->name().c_str());
    machine->topDog().inits_at_delay_time = clear ? 0 : (m < list.tasks.size() ? list.tasks[m] : 0);
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Gang::schedule_top_dog\n",
             machine->name().c_str());
    gangUnlockMachine(machine, fn);
  }
}

int Gang::schedule_top_dog(cmStep* step, Backfill* record, std::vector<Backfill*>& backfill_list) {
  const string sid = step->id();
  const std::vector<uint64_t> order = fabric_attempts(step, "schedule_top_dog");
  if (order.empty()) {
    // No placement exists: the step neither starts nor holds machines.
    dprintfx(kDetail, "Step %s needs a switch fabric and none is listed\n", sid.c_str());
    return 1;
  }
  // One accumulator per attempt, kept until the reservation is made from the best of them.
  std::vector<std::unique_ptr<GangAccumulator>> attempts;
  int r = -1;
  for (const uint64_t i : order) {
    attempts.push_back(std::make_unique<GangAccumulator>(step->nodes.count()));
    GangAccumulator& tried = *attempts.back();
    tried.fabric = fabricAt(i);
    dprintfx(kDetail, "Attempting fabric number %llu\n", static_cast<unsigned long long>(tried.fabric));
    r = place_by_front_end(step, &tried, record, backfill_list);
    if (r >= 0 || (step->host_list.empty() && step->class_rec != nullptr && step->class_rec->preempt_rules != nullptr &&
                   schedule_by_preemption(step, &tried) == 0)) {
      dprintfx(kDetail, "Step %s can start\n", sid.c_str());
      do_preempt_alls(step, &tried);
      go_start_job(step, &tried, tried.fabric, 0);
      return 1;
    }
  }
  if (r == -4) return 1;

  // The reservation is made from the attempt that placed the most tasks (the later on ties).
  size_t best = 0;
  int most = 0;
  for (size_t a = 0; a < attempts.size(); a++)
    if (attempts[a]->taskCount >= most) {
      most = attempts[a]->taskCount;
      best = a;
    }
  GangAccumulator& acc = *attempts[best];
  if (best + 1 != attempts.size() && step->stepVars().blocking != StepVars::UNSPECIFIED) {
    // The blocking search of each attempt marked its machines' shares for the top dog: the
    // last attempt's marks give way to the best one's.
    mark_top_dog_shares(*attempts.back(), true, QV_FUNC_NAME);
    mark_top_dog_shares(acc, false, QV_FUNC_NAME);
  }

  dprintfx(kDetail, "Step %s can't start. Reserve nodes\n", sid.c_str());
  const int nodes = step->nodes.count();
  for (int n = 0; n < nodes; n++)
    dprintfx(kDetail, "Step %s min nodes is %d, busy slots # is %d\n", sid.c_str(), step->nodes.at(n)->minInstances,
             acc.node[n].num_slots);
  // A step placed by its total tasks reckons in blocks: the tasks placed now and a block for
  // each future slot must reach its total.
  const bool byBlocks = step->stepVars().blocking != StepVars::UNSPECIFIED;
  const int block =
      !byBlocks || step->stepVars().blocking == StepVars::UNLIMITED ? 1 : std::max(1, step->stepVars().blockingFactor);
  const int totalTasks = byBlocks ? step->totalBlockTasks() : 0;
  // What node n still needs beyond what it has now: machines, or blocks (rounded up, so the
  // blocks cover every task left).
  auto stillNeeded = [&](int n) {
    if (!byBlocks) return step->nodes.at(n)->minInstances - static_cast<int>(acc.node[n].run_list.size());
    return (totalTasks - acc.taskCount + block - 1) / block;
  };
  // Enough machines now and later for every node requirement.
  for (int n = 0; n < nodes; n++) {
    const Node* node = step->nodes.at(n);
    if (byBlocks) {
      if (acc.taskCount + block * acc.node[n].num_slots < totalTasks) {
        dprintfx(kDetail,
                 "Cannot reserve nodes, assigned tasks = %d, future block slots = %d, blocking_factor = %d, total "
                 "tasks = %d\n",
                 acc.taskCount, acc.node[n].num_slots, block, totalTasks);
        return 1;
      }
    } else if (acc.node[n].num_slots + static_cast<int>(acc.node[n].run_list.size()) < node->minInstances) {
      return 1;
    }
  }
  dprintfx(kGang, "Gang::schedule_top_dog: attempt to reserve machines for step %s with scheduling rc=%d\n",
           sid.c_str(), r);
  record->mpl = r == -1 ? acc.mpl_id : -1;
  if (static_cast<int>(record->vector_map.size()) < nodes) record->vector_map.resize(nodes);
  for (BitVector& v : record->vector_map) v = BitVector(room_.bitmap_length);
  // The nodes are reserved in the task geometry's order when the step has one (node
  // requirements by descending initiator count), else by index.
  const std::vector<int> byNode = gang_preempt::nodeOrder(step);
  for (size_t at = 0; at < byNode.size(); at++) {
    const int n = byNode[at];
    GangAccumulator::NodeList& list = acc.node[n];
    acc.master_needed = 0;
    acc.workers_needed = stillNeeded(n);
    if (byBlocks)
      dprintfx(kGang, "Workers needed: %d (%d blocks of %d slots)\n", acc.workers_needed * block, acc.workers_needed,
               block);
    if (reserving_nodes(record, n, list.slots, acc.master_needed, acc.workers_needed) < 0) return 1;
    // No machine is reserved twice: what this node took leaves the later nodes' lists.
    const int taken = acc.master_needed + acc.workers_needed;
    for (size_t next = at + 1; next < byNode.size(); next++) {
      const int later = byNode[next];
      Slot* s = list.slots;
      for (int i = 0; i < taken && s != nullptr; i++, s = s->next) {
        dprintfx(kGang,
                 "Going to to delete slots of subsequent nodes; current node # is %d, nodes needed is %d, node stmt "
                 "processed is %d\n",
                 n, taken, later);
        acc.deleteSlot(later, s->machine);
      }
    }
  }
  BitVector all(room_.bitmap_length);
  for (int n = 0; n < nodes; n++) {
    GangAccumulator::NodeList& list = acc.node[n];
    list.additional = stillNeeded(n);
    if (byBlocks)
      dprintfx(kGang, "Step %s delay start time is %d; additional blocks req'd %d, available task slots %d \n",
               sid.c_str(), record->delay_time, list.additional, list.num_slots);
    else
      dprintfx(kGang, "Step %s delay start time is %d; additional nodes req'd %d, available nodes %d \n", sid.c_str(),
               record->delay_time, list.additional, list.num_slots);
    std::vector<cmMachine*> held = list.run_list;
    Slot* s = list.slots;
    for (int i = 0; i < list.additional && s != nullptr; i++, s = s->next) held.push_back(s->machine);
    for (cmMachine* m : held) {
      if (m->machine_index >= all.length()) continue;
      record->vector_map[n].set(m->machine_index);
      all.set(m->machine_index);
    }
  }
  dprintfx(kGang, "Gang::schedule_top_dog: check if need to reserve machines for step %s by mpl %d\n", sid.c_str(),
           record->mpl);
  if (record->mpl == 0 || record->mpl == 1) reserving_nodes_mpl(record, all, record->mpl);
  // Each machine held gets its window at the final delay time, for the secondary steps.
  for (int i = 0; i < all.length(); i++) {
    cmMachine* m = all.test(i) && room_.machineAt ? room_.machineAt(i) : nullptr;
    if (m == nullptr) continue;
    int n = 0;
    while (n + 1 < nodes && !record->vector_map[n].test(i)) n++;
    resource_at_delay_time(record, m, step->nodes.at(n));
  }
  return -1;
}

int Gang::reserving_nodes_mpl(Backfill* record, const BitVector& bitmap, int slice) {
  for (int i = 0; i < bitmap.length(); i++) {
    if (!bitmap.test(i)) continue;
    cmMachine* m = room_.machineAt ? room_.machineAt(i) : nullptr;
    if (m == nullptr) continue;
    gangLockMachine(m, QV_FUNC_NAME);
    dprintfx(kGang, "Gang::reserving_nodes_mpl: look at machine %s at mpl=%d\n", m->name().c_str(), slice);
    const int latest = latestEndAt(m, slice);
    if (latest > record->delay_time) {
      record->delay_time = latest;
      dprintfx(kGang, "Gang::reserving_nodes_mpl: backfill delay time %d\n", record->delay_time);
    }
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  return 0;
}

// The recovery and preempted phases (schedule_recovery_steps, reschedule_step, reassign_step)
// are in cm/gang/GangReschedule.cpp.

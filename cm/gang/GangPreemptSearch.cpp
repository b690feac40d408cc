// The gang scheduler's preemptive search pieces: candidate collection and the slot searches
// of one slice. See cm/gang/GangPreemptSearch.h.
#include "cm/gang/GangPreemptSearch.h"

#include <algorithm>
#include <climits>

#include "cm/core/AdapterFutureView.h"
#include "cm/core/CmAccounting.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmJudgements.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangPlace.h"
#include "cm/core/GangSet.h"
#include "cm/core/Scheduler.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/ResourceResolver.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace gang_preempt {

namespace {
constexpr uint64_t kGang = D_FULLDEBUG;    // the scheduler's traces
constexpr uint64_t kNotice = D_NEGOTIATE;  // why a machine was passed over
}  // namespace

bool hasFreeCellAt(cmMachine* m, int slice) {
  if (slice >= m->max_mpl_cnt) return false;
  for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++)
    if (m->queryGangMatrixSlot(cpu, slice) == nullptr) return true;
  return false;
}

bool exclusive(const cmStep* s) {
  return s != nullptr && (s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED);
}

int instanceTasks(const Node* n) { return n->initiatorCount > 0 ? n->initiatorCount : 1; }

bool listed(const std::vector<cmStep*>& list, const cmStep* s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool holds(const std::vector<cmMachine*>& list, const cmMachine* m) {
  return std::find(list.begin(), list.end(), m) != list.end();
}

std::vector<int> nodeOrder(const cmStep* step) {
  const int nodes = step->nodes.count();
  std::vector<int> order;
  if (step->taskGeometry.length() > 0 && static_cast<int>(step->node_order.size()) == nodes) {
    std::vector<bool> seen(static_cast<size_t>(nodes), false);
    for (int n : step->node_order) {
      if (n < 0 || n >= nodes || seen[static_cast<size_t>(n)]) break;
      seen[static_cast<size_t>(n)] = true;
      order.push_back(n);
    }
  }
  if (static_cast<int>(order.size()) != nodes) {
    order.clear();
    for (int n = 0; n < nodes; n++) order.push_back(n);
  }
  return order;
}

CellUse cellsAt(cmMachine* m, int slice, const std::vector<cmStep*>& victims) {
  CellUse u;
  if (slice >= m->max_mpl_cnt) {
    u.occupied = std::max(0, m->max_smp_tasks);
    return u;
  }
  for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++) {
    cmStep* occupant = m->queryGangMatrixSlot(cpu, slice);
    if (occupant == nullptr || listed(victims, occupant)) {
      u.usable.push_back(cpu);
      continue;
    }
    u.occupied++;
    u.alone = u.alone || exclusive(occupant);
  }
  return u;
}

// A machine as it would be once the listed steps are preempted: their consumable resources
// and adapter windows there count as free in the machine's future view. The view is reset on
// the way in and on the way out, so nothing of it stays on the machine. Needs the machine's
// lock for its whole life.
class VacatedView {
 public:
  VacatedView(cmMachine* m, const std::vector<cmStep*>& victims) : m_(m), adapters_(m) {
    m_->initFuture();
    QvResourceList& list = m_->resources();
    // Under PREEMPTION_SUPPORT NO_ADAPTER a preempted step keeps its adapter windows.
    const bool windows =
        QvConfig::this_cluster == nullptr || QvConfig::this_cluster->preemption_support() != PMPT_NO_ADAPTER;
    for (cmStep* v : victims) {
      for (int i = 0; i < list.size(); i++) list.at(i)->releaseFuture(v->id());
      if (windows) adapters_.release(v);
    }
  }
  ~VacatedView() { m_->initFuture(); }
  VacatedView(const VacatedView&) = delete;
  VacatedView& operator=(const VacatedView&) = delete;

  // Whether tasks tasks of the node find their consumable resources on the machine.
  bool consumablesFit(Node* node, int tasks) {
    ResourceResolver r({m_}, nullptr);
    r.initializeResourceReqState(*node);
    r.initResolveResources(m_);
    if (tasks <= instanceTasks(node)) {
      const int rc = r.resolveResources(*node, ResourceResolver::FUTURE, m_, 0);
      r.undoResolveResources(*node, m_, 0);
      return rc == 0;
    }
    return consumableTasks(node) >= tasks;
  }
  // How many tasks of the node the machine's consumable resources allow (INT_MAX: no limit).
  int consumableTasks(Node* node) {
    ResourceResolver r({m_}, nullptr);
    r.initializeResourceReqState(*node);
    r.initResolveResources(m_);
    return r.resolveHowManyResources(*node, ResourceResolver::FUTURE, m_, 0);
  }
  // How many tasks of the node the machine's adapters serve at the slice (INT_MAX when the
  // step asks for none).
  int adapterTasks(Gang& gang, cmStep* step, Node* node, int slice) {
    if (step->adapterReqs.count() == 0) return INT_MAX;
    return std::max(0, gang.check_adapter_usage(step, m_, node, QvAdapter::FUTURE, slice));
  }

 private:
  cmMachine* m_;
  AdapterFutureView adapters_;
};

// How many of the node's tasks the cluster's floating resources allow beside the steps that
// hold machines (a preemption gives none of them back); INT_MAX when the node asks for none.
int floatingTasks(cmStep* step, Node* node) {
  QvResourceList floating;
  floatingResourcesLeft(floating, step);
  ResourceResolver r({}, &floating);
  r.initializeResourceReqState(*node);
  r.initResolveResources(nullptr);
  return r.resolveHowManyResources(*node, ResourceResolver::NOW, nullptr, 0);
}

// The free initiators of the step's class on the machine (INT_MAX without a record).
int classRoom(cmMachine* m, const string& cls) {
  const RunClassRec* rc = m->runClass(cls);
  return rc == nullptr ? INT_MAX : std::max(0, rc->max - rc->used);
}

// The machines a search visits: first those the listed steps free, in list order (with
// restricted, only those the step may use: named by its host list, else its own), then every
// other usable machine in machine order.
std::vector<cmMachine*> selectMachines(cmStep* step, const SliceRow& row, bool restricted) {
  std::vector<cmMachine*> out;
  for (cmStep* v : row.victims)
    for (cmMachine* m : v->run_mach) {
      if (m == nullptr || !holds(row.combined, m) || holds(out, m)) continue;
      if (restricted) {
        const bool named =
            std::find(step->host_list.begin(), step->host_list.end(), m->name()) != step->host_list.end();
        if (!step->host_list.empty() ? !named : !holds(step->run_mach, m)) continue;
      }
      out.push_back(m);
    }
  dprintfx(kGang, "Gang::schedule_preempt_gang_slot: machines selected = %d\n", static_cast<int>(out.size()));
  for (cmMachine* m : row.combined)
    if (!holds(out, m)) out.push_back(m);
  dprintfx(kGang, "Gang::schedule_preempt_gang_slot: total machines selected = %d\n", static_cast<int>(out.size()));
  return out;
}

// The plain search (no blocking setting): every node requirement gets its maxInstances
// machines (one when restricted) among those usable for it, a machine serving one node. A
// machine fits a node when its free cells take the node's tasks, no step wanting the machine
// alone holds a cell there (nor any step when the step itself wants it alone), its class
// has a free initiator, and once the listed steps are gone its adapters and consumable
// resources serve the node. The nodes are offered each machine in the task geometry's node
// order when the step has one. For a class asking for a master node, the first node's first
// machine must be one kept for master tasks (master_node_exclusive): it goes to the head of
// that node's list, and a worker never takes the node's last place while the master is
// still wanted.
bool plainSearch(Gang& gang, cmStep* step, const SliceRow& row, bool restricted, SlicePlacement* out) {
  const int nodes = step->nodes.count();
  out->reset(nodes);
  const string cls = step->className();
  int master_needed =
      step->class_rec != nullptr && (step->class_rec->flags & ClassRec::MASTER_NODE) != 0 && nodes > 0 ? 1 : 0;
  // A task-geometry step's nodes are offered each machine in the geometry's order.
  const std::vector<int> order = nodeOrder(step);
  std::vector<int> want(static_cast<size_t>(nodes));
  int nodes_to_go = nodes;
  for (int n = 0; n < nodes; n++)
    want[static_cast<size_t>(n)] = restricted ? 1 : std::max(1, step->nodes.at(n)->maxInstances);
  dprintfx(kGang, "Gang::schedule_preempt_gang_slot: worker_node_needed=%d, master_needed=%d with number of nodes=%d\n",
           nodes_to_go, master_needed, nodes);
  for (cmMachine* m : selectMachines(step, row, restricted)) {
    if (master_needed == 0 && nodes_to_go == 0) break;
    gangLockMachine(m, QV_FUNC_NAME);
    const CellUse cells = cellsAt(m, row.slice, row.victims);
    VacatedView view(m, row.victims);
    const int room = classRoom(m, cls);
    for (const int n : order) {
      std::vector<cmMachine*>& got = out->machines[static_cast<size_t>(n)];
      if (static_cast<int>(got.size()) >= want[static_cast<size_t>(n)] || !row.usable(n, m)) continue;
      // While the master is still wanted, the first node's last place is kept for it: a
      // worker there would fill the node before a master machine later on the path is seen.
      if (n == 0 && master_needed > 0 && m->masterNodeExclusive() == 0 && static_cast<int>(got.size()) + 1 >= want[0])
        continue;
      Node* node = step->nodes.at(n);
      const int tasks = instanceTasks(node);
      const bool fits = static_cast<int>(cells.usable.size()) >= tasks && cells.occupied + tasks <= m->max_smp_tasks &&
                        !(exclusive(step) && cells.occupied > 0) && !cells.alone && room >= 1 &&
                        view.adapterTasks(gang, step, node, row.slice) >= 1 && view.consumablesFit(node, tasks);
      if (!fits) continue;
      dprintfx(kGang, "Gang::schedule_preempt_gang_slot: ok at mpl=%d for machine %s\n", row.slice, m->name().c_str());
      std::vector<int>& cpus = out->cpus[static_cast<size_t>(n)];
      // A master machine heads the first node; one that no master is wanted for serves as a
      // worker, so a step without a master can still be placed there.
      if (n == 0 && master_needed > 0 && m->masterNodeExclusive() != 0) {
        got.insert(got.begin(), m);
        cpus.insert(cpus.begin(), cells.usable.begin(), cells.usable.begin() + tasks);
        master_needed--;
      } else {
        got.push_back(m);
        cpus.insert(cpus.end(), cells.usable.begin(), cells.usable.begin() + tasks);
      }
      if (static_cast<int>(got.size()) >= want[static_cast<size_t>(n)]) nodes_to_go--;
      dprintfx(kGang, "Gang::schedule_preempt_gang_slot: nodes_to_go %d, node accumulated %d maxInstances %d\n",
               nodes_to_go, static_cast<int>(got.size()), want[static_cast<size_t>(n)]);
      break;
    }
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  if (master_needed == 0 && nodes_to_go == 0) return true;
  if (master_needed == 0) dprintfx(kGang, "Gang::schedule_preempt_gang_slot: rc = %d, try to schedule minimum\n", -2);
  return false;
}

// The preempted-step search: a preempted step goes back to the machines each of its nodes
// held, with the tasks it had on each; a node is full once it has all of them back. A listed
// step's machine counts first only when the step held it too.
bool preemptedStepSearch(Gang& gang, cmStep* step, const SliceRow& row, SlicePlacement* out) {
  const int nodes = step->nodes.count();
  out->reset(nodes);
  const string cls = step->className();
  const bool blocking = step->stepVars().blocking != StepVars::UNSPECIFIED;
  std::vector<cmMachine*> selected;
  for (cmStep* v : row.victims)
    for (cmMachine* m : v->run_mach) {
      if (m == nullptr || !holds(row.combined, m) || holds(selected, m)) continue;
      bool own = false;
      for (int n = 0; n < nodes && !own; n++) own = step->nodes.at(n)->machineUsage(m->name().c_str()) != nullptr;
      if (!own) continue;
      dprintfx(kGang, "Preemptable step %s and preempted step %s both use machine %s\n", v->id().c_str(),
               step->id().c_str(), m->name().c_str());
      selected.push_back(m);
    }
  for (cmMachine* m : row.combined)
    if (!holds(selected, m)) selected.push_back(m);
  std::vector<int> want(static_cast<size_t>(nodes), 0);
  for (int n = 0; n < nodes; n++)
    for (cmMachine* m : step->run_mach)
      if (m != nullptr && step->nodes.at(n)->machineUsage(m->name().c_str()) != nullptr) want[static_cast<size_t>(n)]++;
  int nodes_to_go = nodes;
  for (int n = 0; n < nodes; n++)
    if (want[static_cast<size_t>(n)] == 0) nodes_to_go--;
  const std::vector<int> order = nodeOrder(step);
  for (cmMachine* m : selected) {
    if (nodes_to_go == 0) break;
    gangLockMachine(m, QV_FUNC_NAME);
    const CellUse cells = cellsAt(m, row.slice, row.victims);
    VacatedView view(m, row.victims);
    for (const int n : order) {
      std::vector<cmMachine*>& got = out->machines[static_cast<size_t>(n)];
      Node* node = step->nodes.at(n);
      const NodeMachineUsage* held = node->machineUsage(m->name().c_str());
      if (held == nullptr || static_cast<int>(got.size()) >= want[static_cast<size_t>(n)] || !row.usable(n, m))
        continue;
      const int count = std::max(1, held->count);
      const int tasks = instanceTasks(node) * count;
      const bool fits = static_cast<int>(cells.usable.size()) >= tasks && cells.occupied + tasks <= m->max_smp_tasks &&
                        !(exclusive(step) && cells.occupied > 0) && !cells.alone && classRoom(m, cls) >= 1 &&
                        view.adapterTasks(gang, step, node, row.slice) >= 1 && view.consumablesFit(node, tasks);
      if (!fits) continue;
      dprintfx(kGang, "Gang::schedule_preempt_gang_slot_recursive: ok at mpl=%d for machine %s\n", row.slice,
               m->name().c_str());
      got.push_back(m);
      out->tasks[static_cast<size_t>(n)].push_back(blocking ? tasks : 1);
      std::vector<int>& cpus = out->cpus[static_cast<size_t>(n)];
      cpus.insert(cpus.end(), cells.usable.begin(), cells.usable.begin() + tasks);
      if (static_cast<int>(got.size()) >= want[static_cast<size_t>(n)]) nodes_to_go--;
      break;
    }
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  return nodes_to_go == 0;
}

// A machine's room for tasks of a step placed by its total tasks: the free cells, the
// class's free initiators, the adapters and the consumable resources (capped by consume) once
// the listed steps are gone; 0 when a step wanting the machine alone holds a cell there, or
// the step wants it alone and any step does.
struct TaskRoom {
  cmMachine* m;
  std::vector<int> usable;
  int room;
  int given;
};

std::vector<TaskRoom> taskRooms(Gang& gang, cmStep* step, const SliceRow& row, bool restricted, int floating,
                                bool packing) {
  Node* node = step->nodes.at(0);
  const string cls = step->className();
  std::vector<TaskRoom> out;
  for (cmMachine* m : selectMachines(step, row, restricted)) {
    if (!row.usable(0, m)) continue;
    gangLockMachine(m, QV_FUNC_NAME);
    const CellUse cells = cellsAt(m, row.slice, row.victims);
    TaskRoom k{m, cells.usable, 0, 0};
    if (cells.alone || (exclusive(step) && cells.occupied > 0) ||
        std::max(0, m->max_smp_tasks) < instanceTasks(node) + cells.occupied) {
      dprintfx(kGang, "Machine %s cannot be used. job_cnt = %d smp_cnt = %d, alone = %d, initiatorCount = %d \n",
               m->name().c_str(), cells.occupied, m->max_smp_tasks, cells.alone ? 1 : 0, instanceTasks(node));
    } else {
      VacatedView view(m, row.victims);
      int consume = view.consumableTasks(node);
      // Blocking: floating resources for fewer than the node's minimum count as none;
      // packing: any floating room lets the machine's own count decide.
      if (packing ? floating <= 0 : floating < std::max(1, node->minInstances)) consume = std::min(consume, 0);
      k.room = std::min({static_cast<int>(k.usable.size()), classRoom(m, cls),
                         view.adapterTasks(gang, step, node, row.slice), consume});
      k.room = std::max(0, k.room);
    }
    gangUnlockMachine(m, QV_FUNC_NAME);
    if (k.room > 0) out.push_back(std::move(k));
  }
  return out;
}

// Writes the machines that took tasks, with their shares and CPU columns, to the first node.
void placeTasks(std::vector<TaskRoom>& rooms, SlicePlacement* out) {
  for (TaskRoom& k : rooms) {
    if (k.given <= 0) continue;
    dprintfx(kGang, "Adding machine %s to preempt_acc->run_list.\n", k.m->name().c_str());
    out->machines[0].push_back(k.m);
    out->tasks[0].push_back(k.given);
    out->cpus[0].insert(out->cpus[0].end(), k.usable.begin(), k.usable.begin() + k.given);
  }
}

// The blocking search: all the step's tasks on its first node requirement, in passes of one
// block per machine (the remainder block first where it fits what is left over the machine's
// blocks), repeated while a pass places something.
bool blockingSearch(Gang& gang, cmStep* step, const SliceRow& row, bool restricted, SlicePlacement* out) {
  static const char* const me = "Gang::schedule_preempt_gang_slot_blocking";
  out->reset(step->nodes.count());
  if (step->nodes.count() == 0) return false;
  std::vector<TaskRoom> rooms = taskRooms(gang, step, row, restricted, floatingTasks(step, step->nodes.at(0)), false);
  const int total = step->totalBlockTasks();
  int need = total;
  int block = std::max(1, step->stepVars().blockingFactor);
  const int remainder = total % block;
  bool pending = remainder > 0;
  bool progress = true;
  while (need > 0 && progress) {
    progress = false;
    for (TaskRoom& k : rooms) {
      if (need <= 0) break;
      int free = k.room - k.given;
      if (free <= 0) {
        dprintfx(kGang, "%s: no free slots on machine %s.\n", me, k.m->name().c_str());
        continue;
      }
      block = std::min(block, need);
      int assigned = 0;
      if (pending && remainder <= free % block) {
        dprintfx(kGang,
                 "schedule_preempt_gang_slot_blocking : Assigning remainder block of %d tasks to machine %s, "
                 "index = %d, mpl = %d\n",
                 remainder, k.m->name().c_str(), k.m->machine_index, row.slice);
        assigned += remainder;
        need -= remainder;
        free -= remainder;
        pending = false;
      }
      if (block <= free && block <= need) {
        assigned += block;
        need -= block;
      }
      if (assigned == 0) continue;
      dprintfx(kGang, "%s: %s block assignment of %d tasks of Step %s to machine %s at mpl = %d\n", me,
               k.given > 0 ? "Subsequent" : "First", assigned, step->id().c_str(), k.m->name().c_str(), row.slice);
      k.given += assigned;
      progress = true;
    }
  }
  if (need > 0) return false;
  placeTasks(rooms, out);
  return true;
}

// The packing search (unlimited blocking): one pass, each machine taking as many of the
// tasks still wanted as it has room for.
bool packingSearch(Gang& gang, cmStep* step, const SliceRow& row, bool restricted, SlicePlacement* out) {
  out->reset(step->nodes.count());
  if (step->nodes.count() == 0) return false;
  std::vector<TaskRoom> rooms = taskRooms(gang, step, row, restricted, floatingTasks(step, step->nodes.at(0)), true);
  int need = step->totalBlockTasks();
  for (TaskRoom& k : rooms) {
    if (need <= 0) break;
    const int t = std::min(k.room, need);
    if (t <= 0) continue;
    dprintfx(kGang,
             "Gang::schedule_preempt_gang_slot_packing: First assignment of %d tasks of Step %s to machine %s "
             "at mpl = %d\n",
             t, step->id().c_str(), k.m->name().c_str(), row.slice);
    k.given = t;
    need -= t;
  }
  if (need > 0) return false;
  placeTasks(rooms, out);
  return true;
}

// The search the step asks for at one slice.
bool slotSearch(Gang& gang, cmStep* step, const SliceRow& row, bool restricted, SlicePlacement* out) {
  if (step->state() == STATE_PREEMPTED) return preemptedStepSearch(gang, step, row, out);
  switch (step->stepVars().blocking) {
    case StepVars::UNSPECIFIED: return plainSearch(gang, step, row, restricted, out);
    case StepVars::UNLIMITED: return packingSearch(gang, step, row, restricted, out);
    default: return blockingSearch(gang, step, row, restricted, out);
  }
}

// Whether victim holds a cell at slice on one of the placement's machines.
bool givesRoom(const cmStep* victim, const SlicePlacement& p, int slice) {
  for (const std::vector<cmMachine*>& list : p.machines)
    for (cmMachine* m : list)
      for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++)
        if (m->queryGangMatrixSlot(cpu, slice) == victim) return true;
  return false;
}

// The running steps holding a time slice on the machine, once each (no references taken).
std::vector<cmStep*> sliceHolders(cmMachine* m) {
  std::vector<cmStep*> out;
  for (int s = 0; s < m->max_mpl_cnt; s++)
    for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++) {
      cmStep* occupant = m->queryGangMatrixSlot(cpu, s);
      if (occupant != nullptr && occupant->mpl_id >= 0 && !listed(out, occupant)) out.push_back(occupant);
    }
  return out;
}

// The running-step test of a candidate collection: whether the machine runs a step that the
// step's rule may preempt (its class then joins classes, at the front, once), and for a
// NOT_SHARED step, none of another unlisted class. A rule whose first class has no record
// ("allclasses", or a name that names no class) skips the test. Needs the machine's lock.
bool offersVictims(cmStep* step, cmMachine* m, std::vector<string>& classes) {
  const PreemptClassRec* rule = step->class_rec->preempt_rules;
  if (rule->classes.empty() || rule->classes[0] == nullptr || rule->names[0] == "allclasses") return true;
  const string own = step->className();
  bool found = false;
  bool foreign = false;
  for (cmStep* s : sliceHolders(m)) {
    int type = 0;
    const string cls = s->className();
    if (step->getPreemptRuleForStep(s, type)) {
      if (std::find(classes.begin(), classes.end(), cls) == classes.end()) classes.insert(classes.begin(), cls);
      found = true;
    } else if (cls != own) {
      foreign = true;
    }
  }
  return found && !(step->nodeUsage == Step::NOT_SHARED && foreign);
}

// Whether a cell of the machine is free at some slice. Such a machine serves the step beside
// the ones the preemption frees, as a machine the caller found free would: the caller's run
// lists hold only its best partial placement.
bool hasFreeCell(cmMachine* m) {
  for (int s = 0; s < m->max_mpl_cnt; s++)
    for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++)
      if (m->queryGangMatrixSlot(cpu, s) == nullptr) return true;
  return false;
}

// Whether the step's class has an initiator left on the machine for the node's tasks.
bool classHasRoomFor(cmMachine* m, const string& cls, const Node* node) {
  const RunClassRec* rc = m->runClass(cls);
  return rc == nullptr || rc->used + instanceTasks(node) <= rc->max;
}

// The free collection: every machine of the server path that no node holds yet, that a node's
// eligibility bitmap holds (the first node's alone for a task geometry), whose START holds
// for the step and that runs a step the rule may preempt, is offered to every node whose
// class initiators have room for it. Each machine under its own lock.
void collectFree(cmStep* step, GangAccumulator* cand, const std::vector<cmMachine*>& machines,
                 std::vector<string>& classes) {
  classes.clear();
  const int nodes = step->nodes.count();
  const string cls = step->className();
  std::vector<cmMachine*> present;
  for (const GangAccumulator::NodeList& list : cand->node)
    for (cmMachine* m : list.run_list)
      if (!holds(present, m)) present.push_back(m);
  const int bitmaps = step->taskGeometry.length() > 0 ? std::min(1, nodes) : nodes;
  for (cmMachine* m : machines) {
    if (holds(present, m)) continue;
    gangLockMachine(m, QV_FUNC_NAME);
    bool eligible = false;
    const int i = m->machine_index;
    for (int n = 0; n < bitmaps && !eligible; n++) {
      const BitVector& b = cand->node[static_cast<size_t>(n)].eligible;
      eligible = i >= 0 && i < b.length() && b.test(i) == 1;
    }
    bool take = eligible;
    if (take) {
      cm_judge::MachineJudgements judge(m);
      if (judge.start(step) != cm_judge::TRUE_) {
        dprintfx(kNotice,
                 "\tGang::resource_by_preemption:  Start expression could not be evaluated or evaluated to "
                 "FALSE\n");
        take = false;
      }
    }
    if (take && (offersVictims(step, m, classes) || hasFreeCell(m))) {
      for (int n = 0; n < nodes; n++) {
        Node* node = step->nodes.at(n);
        if (!classHasRoomFor(m, cls, node)) continue;
        cand->node[static_cast<size_t>(n)].run_list.push_back(m);
        cand->taskCount += instanceTasks(node);
      }
    }
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
}

// The restricted collection: node by node, the machines its bitmap names (the machine its
// host-list entry names, or those it held before), each that runs a step the rule may preempt
// and has a class initiator free for it joining that node only.
void collectRestricted(cmStep* step, GangAccumulator* cand, const std::vector<cmMachine*>& machines,
                       std::vector<string>& classes) {
  classes.clear();
  const string cls = step->className();
  for (int n = 0; n < step->nodes.count(); n++) {
    Node* node = step->nodes.at(n);
    GangAccumulator::NodeList& list = cand->node[static_cast<size_t>(n)];
    for (cmMachine* m : machines) {
      const int i = m->machine_index;
      if (i < 0 || i >= list.eligible.length() || list.eligible.test(i) != 1 || holds(list.run_list, m)) continue;
      gangLockMachine(m, QV_FUNC_NAME);
      if ((offersVictims(step, m, classes) || hasFreeCell(m)) && classHasRoomFor(m, cls, node)) {
        list.run_list.push_back(m);
        cand->taskCount += instanceTasks(node);
      }
      gangUnlockMachine(m, QV_FUNC_NAME);
    }
  }
}

void releaseSetRefs(std::vector<Gdisjset*>& sets) {
  for (Gdisjset* s : sets) s->rel_ref("Gang::setOf");
  sets.clear();
}

}  // namespace gang_preempt

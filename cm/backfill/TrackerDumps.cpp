/*
 * Writes the negotiator's step, machine and gridframe records to the log, and recomputes some of
 * the machine counts to check them. The dumps start from two snapshots: the steps in path order as
 * bare pointers, and the numbered machines with a reference each, which the function that asked
 * for them must give back. The analysis derives its counts from the steps and the parked steps'
 * bookings before it locks a machine to read the stored ones. The inventory prints stored counters
 * without judging them, and goes on to the gridframe components only when the cluster has them
 * enabled and active.
 */
#include "cm/backfill/TrackerDumps.h"

#include <map>
#include <string>
#include <vector>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/gridframe/GridframeLayer.h"
#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfNodeCard.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/cmGfSwitch.h"
#include "cm/gridframe/cmGfWire.h"
#include "qvapi/model/GfEnums.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/element/QvType.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/thread/LockTrace.h"

namespace {

// Decides which steps the analysis counts against a machine.
bool holdsMachines(const cmStep* s) {
  const int state = s->state();
  // The first test is a range, so it relies on the order of the state enum: a state inserted
  // between Pending and Vacate Pending counts as holding without any change here.
  const bool holding = (state >= STATE_PENDING && state <= STATE_VACATE_PENDING) || state == STATE_PREEMPT_PENDING ||
                       state == STATE_RESUME_PENDING;
  // A step whose resources were released fails here whatever its state, so its steps and tasks are
  // not counted; printAnalysis lets it back in for adapter uses only.
  return holding && s->preemptMarks().resources_released == 0;
}

// The negotiator's steps in path order (the path keeps them while "Update Queues" is held).
std::vector<cmStep*> pathSteps(cm& c) {
  // The vector holds bare pointers and no references are taken, so it must not outlive the
  // caller's hold on "Update Queues".
  std::vector<cmStep*> steps;
  // The callback captures nothing; the vector reaches it through the untyped argument, so the type
  // in the cast must stay that of steps.
  c.global_steppath.scan([](cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); },
                         &steps, nullptr);
  return steps;
}

// The machines the negotiator has numbered, in index order, each with a reference.
std::vector<cmMachine*> numberedMachines(cm& c) {
  std::vector<cmMachine*> out;
  // The lock covers the index only while it is copied. Taking each reference before the release
  // keeps the machine usable afterwards, and whoever calls this must drop one reference per
  // returned machine. Empty index slots are skipped, so a position in the result is not the
  // machine's number.
  qv_lock_read(c.machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  for (cmMachine* m : c.machines_by_index)
    if (m != nullptr) {
      m->get_ref(QV_FUNC_NAME);
      out.push_back(m);
    }
  qv_lock_release(c.machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  return out;
}

// The labels passed in are padded to 15 characters, which keeps the columns of the dump aligned; a
// new label should be padded likewise.
void amountLine(const char* what, const ResourceAmount<int>& a) {
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::%s (r,v0,v1) = %2d, %2d, %2d\n", what, a.real(), a.valueAt(0),
           a.valueAt(1));
}

// A consumable resource: r at its current level, v0 and v1 at level 0.
void resourceLine(const char* owner, QvResource* r) {
  // The real amount is read at the resource's current level while the virtual ones come from level
  // 0, so when that level is not 0 the three numbers of a line do not describe the same level.
  const long long real = static_cast<long long>(r->usedAt(r->mplId()).real());
  const ResourceUsed& level0 = r->usedAt(0);
  dprintfx(D_ALWAYS, "BF PR: inventory, %s::QVR->used (r,v0,v1), name = %2lld, %2lld, %2lld [%s]\n", owner, real,
           static_cast<long long>(level0.valueAt(0)), static_cast<long long>(level0.valueAt(1)), r->name().c_str());
}

// Each id is preceded by a space, so the result can follow a label directly, and an empty list
// adds nothing after the label.
string windowList(const std::vector<int>& ids) {
  string out;
  for (int id : ids) {
    out += " ";
    out += id;
  }
  return out;
}

// Logs one adapter's counters from a single level-0 view, whose arrays hold the real amount at
// index 0 and virtual spaces 0 and 1 at indexes 1 and 2. Its caller holds the machine's lock.
void adapterLines(const QvAdapter* a) {
  const QvAdapter::CounterView v = a->counterView(0);
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::adapter->name,type,isCur? = [%s,%s,%d]\n", a->adapterName().c_str(),
           a->networkType().c_str(), a->isCurrent());
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->use_count r,v0,v1= %2d, %2d, %2d\n", v.uses[0], v.uses[1],
           v.uses[2]);
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->exclusive r,v0,v1= %2d, %2d, %2d\n", v.exclusive[0],
           v.exclusive[1], v.exclusive[2]);
  // Windows and memory are printed for switch adapters only; any other adapter ends after its use
  // and exclusive counts.
  if (!a->isA(QV_ADAPTER_SWITCH)) return;
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->avail.windows r,v= %2d, %2d\n",
           a->freeWindows(QvAdapter::NOW, 0), a->freeWindows(QvAdapter::FUTURE, 0));
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->memory    r,v0,v1= %lld, %lld, %lld\n",
           static_cast<long long>(v.memory[0]), static_cast<long long>(v.memory[1]),
           static_cast<long long>(v.memory[2]));
  // The ids the real bookings hold, then those taken in virtual spaces 0 and 1.
  dprintfx(D_ALWAYS, "BF PR: inventory, %s\n", ("usedWindowsReal = " + windowList(a->usedWindowIds(-1))).c_str());
  // This line and the next carry the same label, so only their order tells virtual space 0 from
  // virtual space 1 in the log.
  dprintfx(D_ALWAYS, "BF PR: inventory, %s\n", ("usedWindowsVirt = " + windowList(a->usedWindowIds(0))).c_str());
  dprintfx(D_ALWAYS, "BF PR: inventory, %s\n", ("usedWindowsVirt = " + windowList(a->usedWindowIds(1))).c_str());
}

// The usage count is multiplied by the node's initiators, and a count of zero or less is taken as
// one: 4 initiators with a usage count of 2 give 8 tasks, 0 initiators with a count of 2 give 2.
int tasksOfUsage(const Node* n, const NodeMachineUsage* u) {
  return (n->initiatorCount > 0 ? n->initiatorCount : 1) * u->count;
}

}  // namespace

// Returns true if at least one compared count differs on some machine. A difference does not end
// the walk, so one call reports on every numbered machine.
bool PreemptResourcesTracker::printAnalysis(cm& c) {
  const std::vector<cmStep*> steps = pathSteps(c);
  bool mismatch = false;
  for (cmMachine* m : numberedMachines(c)) {
    const string name = m->name();
    int steps_computed = 0;
    int tasks_computed = 0;
    for (const cmStep* s : steps) {
      if (!holdsMachines(s)) continue;
      bool listed = false;
      for (const Node* n : s->nodes)
        if (const NodeMachineUsage* u = n->machineUsage(name.c_str())) {
          // Tasks add up over the nodes, but the step counts once per machine. A step with two
          // nodes here, of 2 and 1 initiators and a usage count of 1 each, adds 3 tasks and 1
          // step.
          listed = true;
          tasks_computed += tasksOfUsage(n, u);
        }
      if (listed) steps_computed++;
    }
    // What the parked steps book there while they wait is counted in the machine's counts too.
    if (const JobStartPreemptCollection* parked = JobStartPreemptCollection::me)
      for (const cmStep* s : parked->startingSteps()) {
        // A parked step may have booked only part of what it needs here, so its steps and tasks
        // are taken from the collection and not from its nodes.
        const JobStartPreemptCollection::Booked b = parked->bookedOn(s, m);
        steps_computed += b.steps;
        tasks_computed += b.tasks;
      }
    // The adapter uses of the steps holding the machine, and of the preempted steps, whose
    // adapters stay held while they are preempted.
    std::map<std::string, int> uses_computed;
    for (const cmStep* s : steps) {
      // Skips a step only when it neither holds its machines nor has had its resources released.
      // The second test is needed because holdsMachines refuses released steps, whose adapter uses
      // must still be added. Each window booking is one use, so a step with two windows on an
      // adapter adds 2.
      if (!holdsMachines(s) && s->preemptMarks().resources_released == 0) continue;
      for (const cmStep::WindowBooking& w : s->windows)
        if (w.machine == m && w.adapter != nullptr) uses_computed[w.adapter->adapterName().c_str()]++;
    }
    // And the windows the parked steps book while they wait (none of them holds the machine).
    if (const JobStartPreemptCollection* parked = JobStartPreemptCollection::me)
      for (const cmStep* s : parked->startingSteps()) {
        // These are the steps that the test of the loop above lets through; without this skip
        // their bookings would be counted twice.
        if (holdsMachines(s) || s->preemptMarks().resources_released != 0) continue;
        for (const cmStep::WindowBooking& w : s->windows)
          if (w.machine == m && w.adapter != nullptr) uses_computed[w.adapter->adapterName().c_str()]++;
      }
    // The stored counts are copied under the machine's lock and compared after its release, so the
    // logging that follows does not hold the lock.
    m->lockMachine(QV_FUNC_NAME);
    const int steps_real = m->steps_running;
    const int tasks_real = m->tasks_running;
    struct AdapterUse {
      std::string name;
      int real;
    };
    std::vector<AdapterUse> uses_real;
    for (Context* ctx : m->adapters())
      if (const auto* a = dynamic_cast<const QvAdapter*>(ctx)) {
        const std::string an = a->adapterName().c_str();
        // uses[0] is the real use count; the virtual ones are left out because the computed side
        // counts actual bookings.
        if (an == "csss" || an == "css0" || an == "en0") uses_real.push_back({an, a->counterView(0).uses[0]});
      }
    m->unlockMachine(QV_FUNC_NAME);
    dprintfx(D_ALWAYS, "BF PR: Analysis for machine %s:\n", name.c_str());
    dprintfx(D_ALWAYS, "BF PR:   steps_running  (computed, real) = (%d, %d)\n", steps_computed, steps_real);
    if (steps_computed != steps_real) {
      dprintfx(D_ALWAYS, "BF PR: ERROR!!! steps_running mismatch!\n");
      mismatch = true;
    }
    dprintfx(D_ALWAYS, "BF PR:   tasks_running  (computed, real) = (%d, %d)\n", tasks_computed, tasks_real);
    if (tasks_computed != tasks_real) {
      dprintfx(D_ALWAYS, "BF PR: ERROR!!! tasks_running mismatch!\n");
      mismatch = true;
    }
    // Only the adapters of these names are compared.
    for (const AdapterUse& a : uses_real) {
      // A name without bookings gets 0 from the map, so an adapter with a real use of 1 and no
      // booking shows as (0, 1) and is reported. The loop runs over the machine's own adapters: a
      // booking under a name the machine does not list is not compared.
      const int computed = uses_computed[a.name];
      dprintfx(D_ALWAYS, "BF PR:   %-4s use_count (computed, real) = (%d, %d)\n", a.name.c_str(), computed, a.real);
      if (computed != a.real) {
        dprintfx(D_ALWAYS, "BF PR: ERROR!!! %s_use_count mismatch!\n", a.name.c_str());
        mismatch = true;
      }
    }
    // Logged for information only; it has no computed counterpart and does not affect the result.
    dprintfx(D_ALWAYS, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", m->virtuallyPreemptedStepCount);
    // Gives back the reference from numberedMachines, after the last use of m. An early continue
    // or return added to this loop would have to do the same.
    m->rel_ref(QV_FUNC_NAME);
  }
  return mismatch;
}

// Prints counters as they are stored, with no comparison. The machine references are taken at the
// start and dropped one by one in the machine loop, so a return added before or inside that loop
// would leave some held.
void PreemptResourcesTracker::printInventory(cm& c) {
  dprintfx(D_ALWAYS, "BF PR: inventory, START\n");
  const std::vector<cmMachine*> machines = numberedMachines(c);
  // Every class, group and user record, each in name order.
  for (const ClassRec* r : c.classRecords()) {
    dprintfx(D_ALWAYS, "BF PR: inventory, ClassRec ::name                      = [%s]\n", r->name.c_str());
    amountLine("steps_running  ", r->steps_running);
    amountLine("num_node_avail ", r->free_amounts.machines_with_free);
    amountLine("num_init_avail ", r->free_amounts.free_initiators);
    amountLine("cur_total_tasks", r->cur_total_tasks);
  }
  for (const GroupRec* r : c.groupRecords()) {
    dprintfx(D_ALWAYS, "BF PR: inventory, GroupRec ::name                      = [%s]\n", r->name.c_str());
    amountLine("steps_running  ", r->steps_running);
    amountLine("cur_total_tasks", r->cur_total_tasks);
  }
  for (const UserRec* r : c.userRecords()) {
    dprintfx(D_ALWAYS, "BF PR: inventory, UserRec  ::name                      = [%s]\n", r->name.c_str());
    amountLine("steps_running  ", r->steps_running);
    amountLine("cur_total_tasks", r->cur_total_tasks);
  }
  for (cmMachine* m : machines) {
    m->lockMachine(QV_FUNC_NAME);
    dprintfx(D_ALWAYS, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", m->name().c_str());
    amountLine("steps_scheduled", m->scheduled_steps);
    amountLine("steps_running  ", m->steps_running);
    amountLine("tasks_running  ", m->tasks_running);
    amountLine("exclusive_use  ", m->exclusive_use);
    for (RunClassRec& rc : m->run_classes) {
      // The virtual columns add to the class's own count what its resources have in use virtually
      // beyond their real use. With used 3 in space 0, and 5 in use there against 4 real, v0 is 3
      // + 5 - 4 = 4. The real column is the class's count alone.
      const ResourceAmount<int>& inUse = rc.resources.inUse();
      dprintfx(D_ALWAYS, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %2d, %2d, %2d [%s]\n", int(rc.used),
               rc.used.valueAt(0) + inUse.valueAt(0) - inUse.real(),
               rc.used.valueAt(1) + inUse.valueAt(1) - inUse.real(), rc.name.c_str());
    }
    QvResourceList& resources = m->resources();
    for (int i = 0; i < resources.size(); i++) resourceLine("         ", resources.at(i));
    for (Context* ctx : m->adapters())
      if (const auto* a = dynamic_cast<const QvAdapter*>(ctx)) adapterLines(a);
    m->unlockMachine(QV_FUNC_NAME);
    m->rel_ref(QV_FUNC_NAME);
  }
  // The floating resources as the steps holding machines hold them.
  QvResourceList floating;
  // The list is local and filled for this dump, so these lines need no machine lock.
  floatingResourcesLeft(floating, nullptr);
  for (int i = 0; i < floating.size(); i++) resourceLine("QvCluster", floating.at(i));
  const QvCluster* cluster = QvConfig::this_cluster;
  // The configuration may be absent, hence the null test; both the enabled and the active flag
  // must be set, otherwise the gridframe section is left out without a message.
  if (cluster != nullptr && cluster->gridframe_enabled() && cluster->gridframe_active()) printInventoryGridframe(c);
  const ResourceAmountTime& rt = ResourceAmountTime::get();
  // The virtual space indexes close the dump because they tell a reader at which point of the
  // tracker's virtual time the v0 and v1 columns were taken.
  dprintfx(D_ALWAYS, "BF PR: inventory, TIME; currentVirtualSpace = %d, lastInterferingVirtualSpace = %d\n",
           rt.currentVirtualSpace, rt.lastInterferingVirtualSpace);
}

namespace {

// Every element of a component list of the machine, as the negotiator's record.
template <class Rec, class Base, class F>
void eachOf(ContextList<Base>& list, F f) {
  // A null cursor starts the walk at the first element, and a null element ends it. The cast to
  // Rec is unchecked, so the caller must name the type the list's elements really have.
  typename UiList<Base>::cursor_t c = nullptr;
  while (Base* b = list.list().next(c)) f(static_cast<Rec*>(b));
}

const char* yesNo(int flag) { return flag != 0 ? "Y" : "N"; }
// This helper and the two after it take a plain int; the cast is what selects the text conversion
// of the right enum.
const char* bpState(int v) { return enum_to_string(static_cast<gf_bp_state_t>(v)); }
const char* partState(int v) { return enum_to_string(static_cast<gf_partition_state_t>(v)); }
const char* portText(int v) { return enum_to_string(static_cast<gf_port_t>(v)); }

// Logs one BP with its quarters and node cards. Triples in parentheses are real, space 0 and space
// 1 for the counters, but x, y and z for the two locations.
void printGridframeBP(cmGfBP* b) {
  dprintfx(D_ALWAYS, "GF: inventory,   BP::id,state     = \"%s\", \"%s\"%s\n", b->id.c_str(), bpState(b->state),
           b->onDrainList ? "; drained" : "");
  dprintfx(D_ALWAYS, "GF: inventory,     ::partId,state = \"%s\", \"%s\"\n", b->partId.c_str(),
           partState(b->partState));
  dprintfx(D_ALWAYS, "GF: inventory,     ::exclusive    = (%d,%d,%d)\n", b->exclusive.real(), b->exclusive.valueAt(0),
           b->exclusive.valueAt(1));
  dprintfx(D_ALWAYS, "GF: inventory,     ::stepsRunning = (%d,%d,%d)\n", b->stepsRunning.real(),
           b->stepsRunning.valueAt(0), b->stepsRunning.valueAt(1));
  dprintfx(D_ALWAYS, "GF: inventory,     ::SDB, SDF     = %s, %s\n", yesNo(b->sdb), yesNo(b->sdf));
  dprintfx(D_ALWAYS, "GF: inventory,     ::loc, rm_loc  = (%d,%d,%d), (%d,%d,%d)\n", b->loc.x, b->loc.y, b->loc.z,
           b->rmLoc.x, b->rmLoc.y, b->rmLoc.z);
  for (int q = 0; q < cmGfBP::kQuarters; q++) {
    const UseCount& n = b->quarters[q].stepsRunning;
    // The loop index serves both as array position and as quarter enum value, so the order of the
    // quarters array and of the enum must agree.
    dprintfx(D_ALWAYS, "GF: inventory,     ::quarter(%s)::stepsRunning = (%d,%d,%d)\n",
             enum_to_string(static_cast<gf_quarter_t>(q)), n.real(), n.valueAt(0), n.valueAt(1));
  }
  eachOf<cmGfNodeCard>(b->nodeCards, [](cmGfNodeCard* nc) {
    dprintfx(D_ALWAYS, "GF: inventory,     ::nc=\"%s\", ST=%s, q=%s, io=%d, excl=(%d,%d,%d), partId=\"%s\" partST=%s\n",
             nc->id.c_str(), enum_to_string(static_cast<gf_node_card_state_t>(nc->state)),
             enum_to_string(static_cast<gf_quarter_t>(nc->quarter)), nc->ioNodes, nc->exclusive.real(),
             nc->exclusive.valueAt(0), nc->exclusive.valueAt(1), nc->partId.c_str(), partState(nc->partState));
  });
}

}  // namespace

// Without a gridframe layer a null machine is passed on, and the callee turns it into an error
// line in the log.
void PreemptResourcesTracker::printInventoryGridframe(cm& c) {
  GridframeLayer* layer = GridframeLayer::of(c);
  printGridframeInventory(layer != nullptr ? layer->machine() : nullptr);
}

// Goes from partitions to BPs, then switches with their port connections nested below each, then
// wires.
void PreemptResourcesTracker::printGridframeInventory(cmGfMachine* m) {
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "GF: inventory ERROR: cm::thecm->gfMachine() is NULL!\n");
    return;
  }
  printGridframePartitionInventory(m);
  // The qualified name selects the list as GfMachine declares it, even if the derived class has a
  // member of the same name.
  eachOf<cmGfBP>(m->GfMachine::bps, printGridframeBP);
  eachOf<cmGfSwitch>(m->switches, [](cmGfSwitch* sw) {
    dprintfx(D_ALWAYS, "GF: inventory, Switch id=%s bp_id=%s state=%s dim=%s\n", sw->id.c_str(), sw->bpId.c_str(),
             enum_to_string(static_cast<gf_switch_state_t>(sw->state)),
             enum_to_string(static_cast<gf_switch_dimension_t>(sw->dim)));
    eachOf<GfPortConnection>(sw->connections, [](GfPortConnection* pc) {
      dprintfx(D_ALWAYS, "GF: inventory,    conn fromPort=%s toPort=%s partId=%s partState=%s\n",
               portText(pc->fromPort), portText(pc->toPort), pc->partId.c_str(), partState(pc->partState));
    });
  });
  eachOf<cmGfWire>(m->wires, [](cmGfWire* w) {
    dprintfx(D_ALWAYS, "GF: inventory, Wire=%s, %s excl=(%d,%d,%d) (%s:%s, %s:%s) pID=%s, %s\n", w->id.c_str(),
             enum_to_string(static_cast<gf_wire_state_t>(w->state)), w->exclusive.real(), w->exclusive.valueAt(0),
             w->exclusive.valueAt(1), w->fromComponentId.c_str(), portText(w->fromPort), w->toComponentId.c_str(),
             portText(w->toPort), w->partId.c_str(), partState(w->partState));
  });
}

void PreemptResourcesTracker::printGridframePartitionInventory(cmGfMachine* m) {
  // The partition walk is a callable held by the machine that may not be set; testing it first
  // avoids calling an empty one, and the dump then has no partition lines.
  if (!m->forEachManagedPartition) return;
  m->forEachManagedPartition([](cmGfPartition* p) {
    dprintfx(
        D_ALWAYS, "GF: inventory, Partition excl=(%d,%d,%d) QV's=%s reusable=%s shape=%dx%dx%d sz=%d ST=%s id=\"%s\"\n",
        p->exclusive.real(), p->exclusive.valueAt(0), p->exclusive.valueAt(1), p->createdByCm ? "T" : "F",
        p->isReusable() ? "T" : "F", p->shape.x, p->shape.y, p->shape.z, p->size, partState(p->state), p->id.c_str());
  });
}

void PreemptResourcesTracker::printGlobalStepPath(cm& c) {
  const JobStartPreemptCollection* parked = JobStartPreemptCollection::me;
  dprintfx(D_ALWAYS, "BF PR: global_step_path:\n");
  for (const cmStep* s : pathSteps(c)) {
    // "r" is the default and not a sign of running: it marks every step that is neither starting
    // nor pending preemption, and all steps when there is no collection. The state printed beside
    // it tells more. Starting is tested first, so it wins if both apply.
    const char* tag = "r";
    if (parked != nullptr && parked->isStarting(s))
      tag = "s";
    else if (parked != nullptr && parked->findPreemptPendingStep(s))
      tag = "p";
    dprintfx(D_ALWAYS, "BF PR:   - %s(%s) %s\n", s->id().c_str(), tag, s->stateName());
    printMachineList(s);
  }
  dprintfx(D_ALWAYS, "BF PR: end of global_step_path\n");
}

void PreemptResourcesTracker::printMachineList(const cmStep* step) {
  // Leaving early also saves building the window lists when nothing would be logged.
  if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
  dprintfx(D_NEGOTIATE, "BF PR: VR Machine List for %s\n", step->id().c_str());
  for (const Node* n : step->nodes)
    for (const NodeMachineUsage* u : n->machines) {
      string windows;
      for (const cmStep::WindowBooking& b : step->windows) {
        // Bookings are matched by machine name and not by node, so if two nodes of the step use
        // the same machine, each of their lines shows all the step's windows there. Bookings
        // without a machine or a usage are passed over.
        if (b.machine == nullptr || b.usage == nullptr || b.machine->name() != u->machine) continue;
        for (int id : b.usage->windowIds) {
          // An id of -1 is not listed: ids 3, -1 and 5 show as 3 and 5.
          if (id == -1) continue;
          // The separator depends on what is already collected, because ids from several bookings
          // go into the same text.
          if (windows.length() > 0) windows += " ";
          windows += id;
        }
      }
      dprintfx(D_NEGOTIATE, "BF PR: VR    %s has %d tasks wind={%s}\n", u->machine.c_str(), tasksOfUsage(n, u),
               windows.c_str());
    }
}

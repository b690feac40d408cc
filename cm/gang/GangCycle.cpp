// The gang scheduler's set-up and cycle: the disjoint node sets made per class domain, the
// class set-up that resolves the preempt rules' class names again, and each cycle's machine
// inventory that rebuilds their counts and places new machines, their
// dump, and the merge or reorganisation at the cycle's end.
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <map>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/core/Allocation.h"
#include "cm/core/Scheduler.h"
#include "cm/core/CmGridframe.h"
#include "cm/core/cm.h"
#include "cm/gang/Gang.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/LockTrace.h"

namespace {

constexpr uint64_t kGang = D_FULLDEBUG;    // the scheduler's traces
constexpr uint64_t kDetail = D_NEGOTIATE;  // inventories and per-step detail

double nowSeconds() {
  struct timeval tv;
  qv_timeofday(&tv);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The machines the cm has numbered, in index order, each with a reference.
std::vector<cmMachine*> numberedMachines(cm* c) {
  std::vector<cmMachine*> out;
  qv_lock_read(c->machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  for (cmMachine* m : c->machines_by_index)
    if (m != nullptr) {
      m->get_ref(QV_FUNC_NAME);
      out.push_back(m);
    }
  qv_lock_release(c->machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  return out;
}

void releaseMachines(std::vector<cmMachine*>& machines) {
  for (cmMachine* m : machines) m->rel_ref(QV_FUNC_NAME);
  machines.clear();
}

cmMachine* machineAtIndex(int i) {
  cm* c = cm::thecm;
  if (c == nullptr || i < 0) return nullptr;
  qv_lock_read(c->machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  cmMachine* m = i < static_cast<int>(c->machines_by_index.size()) ? c->machines_by_index[i] : nullptr;
  qv_lock_release(c->machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  return m;
}

int machineCount(cm* c) {
  qv_lock_read(c->machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  const int n = static_cast<int>(c->machines_by_index.size());
  qv_lock_release(c->machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  return n;
}

// The sets on the path in order, each with a reference.
std::vector<Gdisjset*> pathSets(BTreeManager<Gdisjset, Gdisjset>& path) {
  std::vector<Gdisjset*> out;
  for (int i = 0;; i++) {
    Gdisjset* s = path.at(i, QV_FUNC_NAME);
    if (s == nullptr) break;
    out.push_back(s);
  }
  return out;
}

// The class set-up of a cycle: the rules are logged, and the names of a PREEMPT_CLASS rule
// that did not all resolve to a class record are looked up again. A name still unknown leaves
// an empty entry and the class marked, so that every cycle tries once more until the class
// exists; "allclasses" names no record and never keeps the mark. Callers hold "Update Queues".
void setUpClasses(cm* c) {
  for (ClassRec* r : c->classRecords()) {
    dprintfx(kGang, "Gang::do_dispatch: set up class name = %s\n", r->name.c_str());
    if (const StartClassRec* start = r->start_rules)
      for (const string& n : start->names)
        dprintfx(kGang, "Class name %s has start_class %s\n", r->name.c_str(), n.c_str());
    PreemptClassRec* rule = r->preempt_rules;
    if (rule == nullptr) continue;
    for (size_t i = 0; i < rule->names.size(); i++)
      dprintfx(kGang, "Class name %s has preempt_class %s with preemption_type %d and preemption_priority %d\n",
               r->name.c_str(), rule->names[i].c_str(), i < rule->types.size() ? rule->types[i] : 0,
               i < rule->preemption_priority.size() ? rule->preemption_priority[i] : 0);
    if (r->preempt_class_unresolved == 0 || rule->names.empty()) continue;
    r->preempt_class_unresolved = 0;
    rule->classes.clear();
    for (const string& n : rule->names) {
      const bool all = strcmp(n.c_str(), "allclasses") == 0;
      ClassRec* found = all ? nullptr : c->do_find_class(n.c_str());
      rule->classes.push_back(found);
      if (found == nullptr && !all) r->preempt_class_unresolved = 1;
    }
  }
}

}  // namespace

Gang::Gang() : Scheduler(GANG), created_(qv_time()) {
  room_.bitmap_length = 32;
  room_.created = created_;
  room_.machineCount = [] { return cm::thecm != nullptr ? machineCount(cm::thecm) : 0; };
  room_.machineAt = &machineAtIndex;
}

Gang::~Gang() { delete keeper_; }

void Gang::addMachine(int index, cmMachine& machine) { matrices_.registerMachine(index, machine.name()); }

void Gang::setMatrixSettings(int nodeSubsetSize, int broadcastCycle, int reorgCycle) {
  node_subset_size_.store(nodeSubsetSize);
  broadcast_cycle_.store(broadcastCycle);
  reorg_cycle_.store(reorgCycle);
  room_.node_subset_size = nodeSubsetSize;
}

GangSetKeeper& Gang::keeper() {
  if (keeper_ == nullptr) {
    keeper_ = new GangSetKeeper(cm::thecm->Gdisjsetpath, room_);
    keeper_->machineDomain = [](cmMachine* m) { return machineDomain(m); };
  }
  return *keeper_;
}

void Gang::lockSetPath(const char* caller) {
  dprintfx(D_LOCKING, "%s: Requesting lock for Gdisjsetpath.\n", caller);
  set_path_lock_.p();
  notePathHeld(true);
  dprintfx(D_LOCKING, "%s: Acquired lock for Gdisjsetpath.\n", caller);
}

void Gang::unlockSetPath(const char* caller) {
  notePathHeld(false);
  set_path_lock_.v();
  dprintfx(D_LOCKING, "%s: Released lock for Gdisjsetpath.\n", caller);
}

int Gang::machineDomain(cmMachine* m) {
  if (m == nullptr || m->run_classes.empty() || cm::thecm == nullptr) return -1;
  const ClassRec* r = cm::thecm->do_find_class(m->run_classes[0].name.c_str());
  return r != nullptr ? r->domain : 0;
}

int Gang::stepDomain(const cmStep* step) {
  return step != nullptr && step->class_rec != nullptr ? step->class_rec->domain : 0;
}

bool Gang::domainHasTopDog(const std::vector<Backfill*>& backfill_list, int domain) {
  for (const Backfill* b : backfill_list)
    if (b != nullptr && b->class_rec != nullptr && b->class_rec->domain == domain) return true;
  return false;
}

void Gang::do_disjoint_add_node(cmMachine* machine) {
  if (cm::thecm == nullptr) return;
  keeper().do_disjoint_add_node(machine);
}

void Gang::scheduler_init() {
  cm* c = cm::thecm;
  if (c == nullptr) return;
  dprintfx(kGang, "Gang: scheduling initialization in scheduler_init()\n");
  const int machines = machineCount(c);
  while (room_.bitmap_length < machines) room_.bitmap_length += 32;
  numberClassDomains();
  // One bitmap per domain, by domain number.
  std::map<int, BitVector> byDomain;
  std::vector<cmMachine*> all = numberedMachines(c);
  cm::QueuesHold hold(*c, QV_FUNC_NAME);
  for (cmMachine* m : all) {
    gangLockMachine(m, QV_FUNC_NAME);
    if (!m->run_classes.empty()) {
      const int d = machineDomain(m);
      dprintfx(kGang, "Gang::scheduler_init: class domain num=%d, class name %s\n", d, m->run_classes[0].name.c_str());
      byDomain.try_emplace(d, BitVector(room_.bitmap_length)).first->second.set(m->machine_index);
    }
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  hold.release();
  dprintfx(kGang, "Gang: scheduler_init(), done with set_array initialization, set_array entries= %d\n", numDomains());

  dprintfx(D_ALWAYS, "Gang: Begin to create disjoint sets\n");
  dprintfx(D_LOCKING, "LOCK: Requested lock for disjoint set path in scheduler_init\n");
  set_path_lock_.p();
  dprintfx(D_LOCKING, "LOCK: Acquired lock for disjoint set path in scheduler_init\n");
  for (Gdisjset* s : pathSets(c->Gdisjsetpath)) {
    s->lockSet(QV_FUNC_NAME);
    dprintfx(kGang, "Gang::scheduler_init: delete disjset set %d\n", s->set_id);
    c->Gdisjsetpath.dequeue(s);
    s->unlockSet(QV_FUNC_NAME);
    s->rel_ref(QV_FUNC_NAME);
  }
  dprintfx(kGang, "Gang::scheduler_init:: current disjset set number = %d\n", c->Gdisjsetpath.count());

  const int size = room_.node_subset_size;
  for (const auto& entry : byDomain) {
    const int d = entry.first;
    const BitVector& bits = entry.second;
    std::vector<cmMachine*> collection;
    auto makeSet = [&, fn = QV_FUNC_NAME] {
      auto* s = new Gdisjset(room_.bitmap_length, &room_);
      s->get_ref(fn);
      s->domain = d;
      s->lockSet(fn);
      s->set_node_add(collection);
      s->unlockSet(fn);
      c->Gdisjsetpath.enqueue(s, nullptr);
      s->rel_ref(fn);
      collection.clear();
    };
    for (int j = 0; j < room_.bitmap_length; j++) {
      if (size > 0 && static_cast<int>(collection.size()) == size) makeSet();
      if (!bits.test(j)) continue;
      cmMachine* m = nullptr;
      for (cmMachine* x : all)
        if (x->machine_index == j) m = x;
      if (m == nullptr) continue;
      dprintfx(kGang, "Gang::scheduler_init: add machine %s to disjset set\n", m->name().c_str());
      collection.push_back(m);
    }
    if (!collection.empty()) makeSet();
  }
  if (c->Gdisjsetpath.count() == 0) {
    auto* s = new Gdisjset(room_.bitmap_length, &room_);
    s->get_ref(QV_FUNC_NAME);
    c->Gdisjsetpath.enqueue(s, nullptr);
    s->rel_ref(QV_FUNC_NAME);
  }
  set_path_lock_.v();
  dprintfx(D_LOCKING, " LOCK: Released lock for disjoint set path in scheduler_init with disjset number = %d\n",
           c->Gdisjsetpath.count());
  releaseMachines(all);
  dprintfx(kDetail, "Gang: end of scheduler_init\n");
}

// Unchecked by the thread-safety analysis: every set is locked in one loop and let go in the next,
// a list of holds the analysis cannot follow.
void Gang::init_disjsets() NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  dprintfx(kGang, "Gang:: number of disjset set = %d\n", c->Gdisjsetpath.count());
  std::vector<Gdisjset*> sets = pathSets(c->Gdisjsetpath);
  for (Gdisjset* s : sets) {
    s->lockSet(QV_FUNC_NAME);
    c->Gdisjsetpath.dequeue(s);
  }
  for (Gdisjset* s : sets) {
    s->set_reset_data();
    c->Gdisjsetpath.enqueue(s, nullptr);
    s->unlockSet(QV_FUNC_NAME);
    s->rel_ref(QV_FUNC_NAME);
  }
}

// The state one cycle's phases share (do_dispatching): the top-dog records, the deadline and
// the waiting steps of its pass. Negotiation thread only.
struct Gang::CyclePass {
  explicit CyclePass(const char* fn) : fn(fn) {}

  const char* fn;  // the name the cycle's locks carry
  // The cycle's top-dog records: the first record kept for a class domain is that domain's
  // top dog, and every later step of the domain is scheduled beside it.
  std::vector<Backfill*> backfill_list;
  Backfill* spare = nullptr;
  int limit = 0;  // NEGOTIATOR_CYCLE_TIME_LIMIT
  time_t deadline = 0;
  int looked = 0;
  bool cut = false;
  bool ranToEnd = false;
  std::vector<cmStep*> queue;  // each referenced
  bool alone = false;
  double passStamp = 0;
  int unchangedSteps = 0;
};

void Gang::do_dispatching() {
  cm* c = cm::thecm;
  if (c == nullptr) return;
  const double start = nowSeconds();
  while (machineCount(c) >= room_.bitmap_length) room_.bitmap_length += 32;

  cm::QueuesHold hold(*c, "do_dispatching");
  dprintfx(D_LOCKING, " LOCK: Requesting lock for Gdisjsetpath in Gang::do_dispatching.\n");
  set_path_lock_.p();
  notePathHeld(true);
  dprintfx(D_LOCKING, " LOCK: Acquired lock for Gdisjsetpath in Gang::do_dispatching.\n");

  takeInventory(c, QV_FUNC_NAME);
  CyclePass p(QV_FUNC_NAME);
  runPhases(c, p);
  waitingPass(c, p);
  endPass(c, p);
  upkeepSets(c);

  notePathHeld(false);
  set_path_lock_.v();
  dprintfx(D_LOCKING, " LOCK: Gang Released lock for Gdisjsetpath in Gang:do_dispatching\n");
  turnBackImmediateSteps();
  hold.release();
  // The matrices go out once the cycle has let its locks go; matrix_send takes what it needs.
  matrix_send();
  dprintfx(D_ALWAYS, "Do_Gang_dispatching_time = %f seconds\n\n", nowSeconds() - start);
}

void Gang::takeInventory(cm* c, const char* fn) {
  setUpClasses(c);
  init_disjsets();
  // What the last cycle judged of the cells is not taken on trust.
  cell_verdict_.known = false;
  class_verdicts_.clear();
  passed_over_ = 0;
  full_notes_.clear();

  // Machine inventory: the sets count their members in again; a machine in no set is placed.
  free_init_machines_ = 0;
  std::vector<cmMachine*> all = numberedMachines(c);
  for (cmMachine* m : all) {
    gangLockMachine(m, fn);
    dprintfx(kGang, "Machine %s with index number %d\n", m->name().c_str(), m->machine_index);
    if (m->freeStarters() > 0) free_init_machines_++;
    // What a top dog held there belongs to the last cycle.
    m->topDog().inits_at_delay_time = 0;
    dprintfx(kGang, "Gang.C: Machine %s has max_mpl_cnt = %d, cpu_count =%d\n", m->name().c_str(), m->max_mpl_cnt,
             m->max_smp_tasks);
    bool placed = false;
    for (Gdisjset* s : pathSets(c->Gdisjsetpath)) {
      if (!placed) {
        s->lockSet(fn);
        if (s->members().test(m->machine_index)) {
          if (c->Gdisjsetpath.dequeue(s) != 1)
            dprintfx(kGang, "%s: can't dequeue disjoint set set %d\n", fn, s->set_id);
          s->set_node_update(m, 1);
          c->Gdisjsetpath.enqueue(s, nullptr);
          placed = true;
        }
        s->unlockSet(fn);
      }
      s->rel_ref(fn);
    }
    // A machine joins a set once its startd has reported: the central manager's own host,
    // which runs none, offers no gang slots and is given no matrix.
    if (!placed && m->hasFlag(cmMachine::FIRST_STARTD_UPDATE)) keeper().do_disjoint_add_node(m);
    consumableResourceInventoryForMachine(m);
    gangUnlockMachine(m, fn);
  }
  releaseMachines(all);
  consumableResourceInventoryForCluster();

  for (Gdisjset* s : pathSets(c->Gdisjsetpath)) {
    s->lockSet(fn);
    dprintfx(kGang, "Gang::do_dispatching(): Disjoint set %d:\n", s->set_id);
    dprintfx(kGang, "\t\t set_nodes=%d %s\n", s->memberCount(), s->members().output_vector().c_str());
    dprintfx(kGang, "\t\t set_max_mpl_cnt=%d, set_cur_mpl_cnt=%d, set_avail_mpl=%d\n", s->set_max_mpl_cnt,
             s->set_cur_mpl_cnt, s->set_avail_mpl);
    string line;
    line.sprintf("\t\t set_cpus=%d :", s->set_cpus);
    for (int l = 0; l < s->set_max_mpl_cnt; l++) {
      string part;
      part.sprintf(" [%d]=%d", l, s->mplCpus(l));
      line += part;
    }
    dprintfx(kGang, "%s\n", line.c_str());
    s->unlockSet(fn);
    s->rel_ref(fn);
  }
  dprintfx(D_ALWAYS, "Resource inventory: \n");
  dprintfx(D_ALWAYS, "\t\t# of machines which have free initiators: %d \n", free_init_machines_);
  dprintfx(D_ALWAYS, "Resource inventory completed\n");
}

void Gang::runPhases(cm* c, CyclePass& p) {
  dprintfx(D_ALWAYS, "num_domains is %d, backfill_list size is %d\n", numDomains(),
           static_cast<int>(p.backfill_list.size()));

  if (c->recoverypath.count() > 0) {
    dprintfx(D_ALWAYS, "Gang:: scheduling recovery job steps\n");
    schedule_recovery_steps(p.backfill_list);
    dprintfx(D_ALWAYS, "Gang:: done scheduling recovery job steps\n");
  }

  const QvCluster* cluster = QvConfig::this_cluster;
  p.limit = cluster != nullptr ? cluster->negotiator_cycle_time_limit() : 0;
  if (p.limit > 0) {
    dprintfx(D_ALWAYS, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", p.limit);
    p.deadline = qv_time() + p.limit;
  }
  // While steps are preempt pending the machines they give up are not known to be free yet:
  // the pass places no waiting step (see preemptCut for when it still does).
  p.cut = preemptCut(qv_time());
  p.ranToEnd = !p.cut;

  if (c->systempreemptedpath.count() > 0) {
    dprintfx(D_ALWAYS, "Gang:: scheduling preempted job steps\n");
    setPreemptedPhaseDeadline(p.deadline, p.limit);
    schedule_preempted_steps(p.backfill_list);
    dprintfx(D_ALWAYS, "Gang:: done scheduling preempted job steps\n");
  }
}

void Gang::waitingPass(cm* c, CyclePass& p) {
  // The global wait queue, best first: the idle queue, which under this scheduler holds no
  // step bound to a reservation (the ids are dropped when a step is filed). A step that left
  // the queue since the pass began (or is no longer idle) is passed over.
  p.queue = p.cut ? std::vector<cmStep*>() : waitingSteps();
  // While nothing can start, a step judged in an earlier such pass and not stamped since is
  // judged the same again: it is passed over, its limit bits as they are, the fabric order
  // turned on as far as its judgement turned it. Judged outside that state, a step may differ
  // now.
  p.alone = !p.queue.empty() && !TEST_triesEveryStep && nothingCanStart(p.backfill_list);
  if (p.alone)
    unchanged_.begin(QvConfig::global_config_count.load(), c->stepStampNow());
  else if (!p.cut)
    unchanged_.end();
  p.passStamp = unchanged_.lastPass;
  for (cmStep* step : p.queue) {
    p.looked++;
    if (const UnchangedSteps::Judged* j = p.alone ? unchanged_.unchanged(step, step->step_stamp) : nullptr) {
      p.unchangedSteps++;
      fabric_counter_ += j->turns;
      continue;
    }
    if (p.deadline != 0 && qv_time() > p.deadline) {
      dprintfx(D_ALWAYS,
               "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle after looking at %d steps\n",
               p.limit, p.looked);
      p.ranToEnd = false;
      break;
    }
    judgeWaiting(c, p, step);
    if (TEST_afterStep) TEST_afterStep();
  }
}

void Gang::judgeWaiting(cm* c, CyclePass& p, cmStep* step) {
  const uint64_t turned = fabric_counter_;
  Step::writeLock(step, p.fn);
  const bool stillWaiting =
      c->idle_steps.position(step) >= 0 && step->state() == STATE_IDLE && step->run_mach_count == 0;
  dprintfx(kDetail, "Looking at step %s\n", step->id().c_str());
  // A Gridframe step needs a partition, which only the backfill scheduler makes.
  if (stillWaiting && !keepGridframeStepIdle(*step) && check_global_quotas(step) >= 0) {
    const int domain = stepDomain(step);
    if (domainHasTopDog(p.backfill_list, domain)) {
      dprintfx(kDetail, "Scheduling secondary job - step %s in domain %d; backfill_list size=%d\n", step->id().c_str(),
               domain, static_cast<int>(p.backfill_list.size()));
      schedule_others(step, p.backfill_list);
    } else {
      scheduleTopDog(p, step, domain);
    }
  }
  if (p.alone) {
    if (!p.backfill_list.empty() || step->state() != STATE_IDLE || step->run_mach_count != 0) {
      // Something was placed or kept after all: the rest of the pass is judged in full.
      p.alone = false;
      unchanged_.end();
    } else if (stillWaiting && judgedAlone(step)) {
      unchanged_.judged[step] = {p.passStamp, fabric_counter_ - turned};
    }
  }
  Step::unlock(step, p.fn);
}

void Gang::scheduleTopDog(CyclePass& p, cmStep* step, int domain) {
  if (p.spare == nullptr) {
    p.spare = new Backfill();
    dprintfx(kGang, "Gang::do_dispatching: new backfill_pointer = %p\n", static_cast<void*>(p.spare));
  }
  Backfill* spare = p.spare;
  spare->top_dog = step;
  spare->class_rec = step->class_rec;
  spare->user = step->user_rec;
  spare->group = step->group_rec;
  spare->schedd = step->schedd_machine;
  spare->count = 0;
  spare->secondary = 0;
  spare->delay_time = 0;
  spare->mpl = -1;
  spare->reallocate_vector_map_to_run(std::max(1, step->nodes.count()), room_.bitmap_length);
  dprintfx(D_ALWAYS, "Scheduling top dog - step %s in domain %d \n", step->id().c_str(), domain);
  if (schedule_top_dog(step, spare, p.backfill_list) < 0) {
    p.backfill_list.push_back(spare);
    p.spare = nullptr;
  }
}

void Gang::endPass(cm* c, CyclePass& p) {
  for (cmStep* s : p.queue) s->rel_ref("Gang::waitingSteps");
  if (p.alone) unchanged_.prune(p.queue);
  if (p.unchangedSteps > 0)
    dprintfx(kGang,
             "Gang::do_dispatching: %d waiting steps not judged again: no machine is on the server path, nothing "
             "holds machines and they are unchanged since they were judged\n",
             p.unchangedSteps);
  if (passed_over_ > 0)
    dprintfx(kGang, "Gang::do_dispatching: %d waiting steps not tried: no machine had a free CPU slot\n", passed_over_);
  if (p.ranToEnd) c->set_gang_preempt_time(qv_time());
  if (p.spare != nullptr) p.backfill_list.push_back(p.spare);
  for (Backfill* b : p.backfill_list) {
    dprintfx(kGang, "Gang::do_dispatching: delete backfill_pointer = %p\n", static_cast<void*>(b));
    delete b;
  }
  p.backfill_list.clear();
}

void Gang::upkeepSets(cm* c) {
  cycle_count_++;
  const bool waiting = c->globalwaitpath.count() > 0 || c->idle_steps.count() > 0 || c->userpreemptedpath.count() > 0 ||
                       c->systempreemptedpath.count() > 0 || c->recoverypath.count() > 0;
  if (!waiting) {
    if (cycle_count_ >= reorgCycle()) {
      cycle_count_ = 0;
      keeper().reorganize_disjoint_sets();
      dprintfx(D_ALWAYS, "Gang: done reorganizing scheduling disjset sets = %d\n", c->Gdisjsetpath.count());
    }
  } else if (c->Gdisjsetpath.count() > 1) {
    keeper().merge_all_disjoint_sets();
  }
}

bool Gang::nothingCanStart(const std::vector<Backfill*>& backfill_list) {
  cm* c = cm::thecm;
  return backfill_list.empty() && c->serverpath.count() == 0 && c->recoverypath.count() == 0 &&
         c->systempreemptedpath.count() == 0 && c->global_reservation_path.count() == 0 && !anyStepHoldsMachines();
}

bool Gang::judgedAlone(cmStep* step) {
  if (!step->host_list.empty() || step->stepVars().blocking != StepVars::UNSPECIFIED) return false;
  if ((step->flags & Step::IMMEDIATE) != 0) return false;
  const PreemptClassRec* rule = step->class_rec != nullptr ? step->class_rec->preempt_rules : nullptr;
  if (rule != nullptr && !rule->names.empty()) return false;
  if (step->nodes.count() == 0) return false;
  for (Node* n : step->nodes)
    if (n == nullptr || n->minInstances < 1) return false;
  return true;
}

std::vector<cmStep*> Gang::waitingSteps() {
  std::vector<cmStep*> out;
  cm::thecm->idle_steps.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("Gang::waitingSteps");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &out, nullptr);
  return out;
}

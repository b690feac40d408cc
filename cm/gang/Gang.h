// The gang scheduler, kind 3 of cm/core/Scheduler.h: its cycle is Gang::do_dispatching
// (cm/gang/GangCycle.cpp, placement in cm/gang/GangPlace.cpp); it keeps the matrix settings.
//
// Thread safety: owned by the process object; do_dispatching runs on the negotiation thread
// only; the settings are written under the configuration's locks and read by the cycle (atomics).
#ifndef QV_CM_GANG_GANG_H
#define QV_CM_GANG_GANG_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cm/core/Scheduler.h"
#include "cm/gang/GangMatrixManager.h"
#include "cm/gang/GangUpkeep.h"
#include "lib/BitVector.h"
#include "lib/string.h"
#include "qvapi/thread/Semaphore.h"

class cm;
struct GangAccumulator;
class QvMachine;

class Gang : public Scheduler {
 public:
  Gang();
  ~Gang() override;
  // Groups the machines of each class domain into disjoint node sets of node_subset_size
  // machines (one empty set when there are none). The matrix settings must be stored first.
  void scheduler_init() override;
  // The class domain of the machine's first run class (-1 without run classes), and of the
  // step's class. Need "Update Queues".
  static int machineDomain(cmMachine* m);
  static int stepDomain(const cmStep* step);
  // Whether a record of backfill_list (a top dog kept this cycle) is of the domain.
  static bool domainHasTopDog(const std::vector<Backfill*>& backfill_list, int domain);
  // One gang cycle: the sets' counts rebuilt from the machine inventory (machines in no set
  // placed), the sets dumped; the steps learned again after a restart given their time slice
  // back (recoverypath); the global wait queue's steps placed in queue order, the first that
  // cannot start kept as the top dog with machines reserved from its delay time, the later
  // ones started only beside it; immediate steps that found nothing turned back; the sets
  // merged while steps wait or reorganised every reorg_cycle-th idle cycle.
  void do_dispatching() override;
  // For tests: called after each step the wait-queue pass examined (a manual clock advanced
  // here makes the cycle's time limit pass).
  std::function<void()> TEST_afterStep;
  // For tests: schedule_others tries every step, as if no step could be passed over (see
  // passesOver), and the wait-queue pass judges every step while nothing can start (see
  // nothingCanStart), so that a case can compare the cycle's choices both ways.
  bool TEST_triesEveryStep = false;
  // For tests: the plain slot search locks and judges every machine, full ones included (see
  // full_notes_), so that a case can compare its choices both ways.
  bool TEST_judgesEveryMachine = false;
  // The gang scheduler keeps no wall-clock queue.
  void manage_wallclockqueue(cmStep* /*step*/) override {}

  // The three matrix settings, stored at every configuration.
  void setMatrixSettings(int nodeSubsetSize, int broadcastCycle, int reorgCycle);
  // The matrix settings of the configuration, stored and logged.
  void readSettings(ConfigSet& set) override;
  int nodeSubsetSize() const { return node_subset_size_.load(); }
  int broadcastCycle() const { return broadcast_cycle_.load(); }
  int reorgCycle() const { return reorg_cycle_.load(); }
  time_t created() const { return created_; }

  // A machine the negotiator numbered: its name goes into the matrix manager's table.
  void addMachine(int index, cmMachine& machine) override;
  // At ANY_MPL the machine's levels from 0 up (at least level 0) until one serves the step;
  // any other level as the base asks it.
  int check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, int when, int mpl) override;
  // The matrices sent and still relevant; the schedule a node has now.
  MatrixManager& matrixManager() { return matrices_; }
  NodeSchedule* getExpandedNodeSchedule(const string& node) { return matrices_.getExpandedNodeSchedule(node); }

  // Resets the per-cycle counts of every set (taken off the path and filed again).
  void init_disjsets();
  // Puts a machine that is in no set into one (see GangSetKeeper). Needs the set path lock
  // and the machine's lock.
  void do_disjoint_add_node(cmMachine* machine);
  // The lock of the cm's set path ("Gdisjsetpath"), taken after "Update Queues".
  void lockSetPath(const char* caller) ACQUIRE(set_path_lock_);
  void unlockSetPath(const char* caller) RELEASE(set_path_lock_);
  int bitmapLength() const { return room_.bitmap_length; }
  int cycleCount() const { return cycle_count_; }
  int freeInitMachines() const { return free_init_machines_; }
  uint64_t fabricCounter() const { return fabric_counter_; }

  // ---- placement (cm/gang/GangPlace.cpp); each runs inside a cycle on the negotiation thread ----
  // A waiting step while its domain has no top dog: started when it fits now (1); kept as the
  // top dog (-1) with its machines booked in record from the delay time; 1 when it neither
  // started nor could be given a reservation (record stays spare).
  int schedule_top_dog(cmStep* step, Backfill* record, std::vector<Backfill*>& backfill_list);
  // A later step of the domain: started when it fits now without taking what a top dog holds
  // (a machine reserved by a top dog is used only by a step that ends before its delay time).
  // The placement result: 0 or above when started.
  int schedule_others(cmStep* step, std::vector<Backfill*>& backfill_list);
  // Whether schedule_others may pass the step over untried, its outcome known: no machine of
  // the server path has a free CPU cell at any slice it offers (see noFreeCell), and the step
  // is one that only a free cell can start and whose trial leaves nothing behind: placed by
  // nodes (no host list, no blocking), each node wanting a machine at least, not immediate
  // (whose trial explains itself), of a class that may not preempt, and with the cluster in
  // one node set or its class's initiators taken on every machine (a trial that reaches the
  // slot search over several sets merges them; one that no machine's class admits stops short).
  bool passesOver(cmStep* step);
  // Whether no waiting step can start or be kept as a top dog, whatever it asks: no machine is
  // on the server path, no step holds machines, none waits for recovery or was preempted by
  // the system, no reservation exists, and the pass found no top dog before it. A step placed
  // by nodes that each want a machine then fails its eligibility on every node, and its limit
  // check reads no running step: its judgement is a fact of the step alone.
  bool nothingCanStart(const std::vector<Backfill*>& backfill_list);
  // Whether such a step's judgement is the one nothingCanStart describes (by nodes, each
  // wanting a machine; no host list, blocking, immediacy or preemption rule).
  static bool judgedAlone(cmStep* step);
  // The fabric list indexes one placement tries, in order; raises the rotation counter, so the
  // next placement starts one entry further (caller names the operation in the log).
  std::vector<uint64_t> fabric_attempts(cmStep* step, const char* caller);
  // Candidate machines per node requirement (the serverpath's machines that serve it, not
  // holding recovering steps, not kept for a top dog, passing START_CLASS), then the slot
  // search over the sets. 0 placed; -4 too few eligible machines; -2 too few usable ones;
  // -1, -2 or -9 from schedule_by_disjset.
  int schedule_by_nodes(cmStep* step, GangAccumulator* acc, uint64_t fabric, Backfill* record,
                        std::vector<Backfill*>& backfill_list);
  // The resource test of a gang placement on one machine now: not in exclusive use, no step
  // running there for a not-shared step, a free initiator of the step's class, and CPUs (or
  // modules) for the node's tasks when the step asks for a resource set. The starters are the
  // machine's CPU slots, which the slot search judges.
  // True when the machine passes; otherwise why holds the shortfall. Needs the machine's lock.
  bool resources_fit(cmMachine* machine, cmStep* step, Node* node, string& why);
  // A step with a host list (cm/gang/GangHostListWindows.cpp): while top dogs are kept, the
  // running-step limits counted with them first (-2 when one is reached); then the floating
  // resources all its node requirements ask together against what the running steps leave of
  // the cluster's totals (-4 when they exceed it, before any machine is looked up); then each node requirement on the
  // machine its host-list entry names (2544-860 not in the cluster, -861 unavailable, -875
  // interactive on a batch machine, -867 no free adapter), judged as by nodes and, for a
  // secondary step, against the top dogs' windows; -4 when a node found no usable machine;
  // otherwise the slot search over the sets (schedule_by_disjset's result). When the limits,
  // the floating resources or a named machine refuse it and its class may preempt, it
  // preempts on the machines its host list names and no others (schedule_by_preemption,
  // restricted); a name that is not in the cluster cancels that, and the earlier result
  // stands.
  int schedule_by_hostlist(cmStep* step, GangAccumulator* acc, uint64_t fabric, Backfill* record,
                           std::vector<Backfill*>& backfill_list);
  // ---- total tasks, by blocking factor or packed (cm/gang/GangBlocking.cpp) -----------------------
  // A step with a blocking setting (one node requirement, its total tasks): every machine with
  // the tasks it may take now (get_free_machine_slots, its CPU slots at most) that can take
  // the remainder block or a full one is a candidate, START_CLASS is judged over them, then the
  // slot search over the sets. For a top dog that cannot start, its candidates' tasks are
  // held for it and the blocks that free up later are its slots. 0 placed; -4 no node
  // requirement; -1, -2 or -9 from schedule_by_disjset.
  int schedule_by_blocking(cmStep* step, GangAccumulator* acc, uint64_t fabric, Backfill* record,
                           std::vector<Backfill*>& backfill_list);
  // How many of the node's tasks the machine can take now (none for a not-shared step on a
  // machine running steps): the fewer of the starters and the step's class's initiators free,
  // adapters, consumables, and beside each window whose top dog the step would outlast what
  // that top dog leaves at its delay time. 0 when none. Needs the machine's lock.
  int get_free_machine_slots(cmStep* step, Node* node, cmMachine* machine, const std::vector<Backfill*>& windows);
  // START_CLASS over node n's candidates: a machine the rules refuse leaves the run list and
  // becomes a slot at the latest end of the steps in its cells. Always 0. The caller holds no
  // machine lock.
  int ChkStartExpression(cmStep* step, GangAccumulator* acc, int n);
  // The START_CLASS filter of a front end (named front, afterName in its second trace): when
  // the step's class has START_CLASS rules or the cluster one for "allclasses", every node's
  // candidates through ChkStartExpression.
  void startClassFilter(cmStep* step, GangAccumulator* acc, const char* front, const char* afterName);
  // The blocking slot search: the lowest slice in [lo, hi) at which the candidates (acc's
  // node 0, in order) that are members of select take every task in blocks of the blocking
  // factor. 0 with the placement (machines, tasks, CPU columns) in work; -1 with the best
  // slice (most tasks placed; -1: none) in work->mpl_id and that search's last slice's
  // assignments without CPU columns.
  int schedule_gang_slot_blocking(cmStep* step, const BitVector& select, const GangAccumulator* acc, int lo, int hi,
                                  GangAccumulator* work);
  // The packing slot search (unlimited blocking): as above, the candidates with the most
  // tasks first each taking as many as fit. On -1 the best slice is the first at which a
  // machine could take any.
  int schedule_gang_slot_packing(cmStep* step, const BitVector& select, const GangAccumulator* acc, int lo, int hi,
                                 GangAccumulator* work);
  // The front end the step asks for: by host list when it has one, else by blocking for a step
  // with a blocking setting, else by nodes.
  int place_by_front_end(cmStep* step, GangAccumulator* acc, Backfill* record, std::vector<Backfill*>& backfill_list);
  // A secondary step started: its tasks come off the windows of the top dogs holding its
  // machines (each node's machines locked together).
  void adjust_windows_for(cmStep* step, GangAccumulator* acc, std::vector<Backfill*>& backfill_list);
  // The sets of the step's domain sharing a machine with its candidates, in path order. 0
  // when one was found, else -1.
  int schedule_disjset_select(cmStep* step, const GangAccumulator* acc, std::vector<Gdisjset*>& out);
  // The slot search over the selected sets (all sets merged into one when none fits), the
  // best result copied into acc: 0 placed; -1 no slice fits (acc holds the best partial
  // placement and, for a top dog, the future slots); -2 no set qualifies; -9 no set had
  // enough free CPUs, machines and slices.
  int schedule_by_disjset(cmStep* step, GangAccumulator* acc, Backfill* record);
  // The plain slot search: the lowest slice in [lo, hi) at which every node requirement finds
  // its machines among the set's members (select), with free CPU slots for its tasks. 0 with
  // the placement in work; -1 with the best possible slice in work->mpl_id (-1: none) and the
  // partial placement of that slice. Negative slices are never searched.
  int schedule_gang_slot(cmStep* step, const BitVector& select, const GangAccumulator* acc, int lo, int hi,
                         GangAccumulator* work);
  // Commits a placement: the machines assigned to the step, its CPU slots at acc's slice
  // taken, the set's level counts lowered, and the step started (JOB_START to its schedd).
  // Always 0.
  int go_start_job(cmStep* step, GangAccumulator* acc, uint64_t fabric, int when);
  // Raises the record's delay time to the latest expected end of the steps occupying slice
  // on the machines of bitmap.
  int reserving_nodes_mpl(Backfill* record, const BitVector& bitmap, int slice);
  // The recovery phase: every step of recoverypath that can have a time slice common to all
  // its machines gets it back (its slots, counts and set levels booked) and leaves the queue.
  void schedule_recovery_steps(std::vector<Backfill*>& backfill_list);
  // ---- rescheduling (cm/gang/GangReschedule.cpp) -----------------------------------------------
  // The recovery (mode 0, recoverypath) or preempted (mode 1, the system-preempted queue)
  // phase: each eligible step of the queue as it stands now (mode 0: Pending, Starting,
  // Running, Resume Pending; mode 1: Preempted) looks for a time slice common to all its own
  // machines and is re-booked there (reassign_step). The first step of a class domain that
  // gets no slice for another reason than a hard refusal (-3) keeps a top-dog record for the
  // domain in backfill_list; every later step of the domain is then secondary: a recovering
  // one waits for the next cycle, a preempted one resumes only beside the domain's windows.
  // Mode 1 stops once the preempted phase's deadline has passed (the remaining steps are
  // left untouched). Inside a cycle.
  void reschedule_steps(std::vector<Backfill*>& backfill_list, int mode);
  // One step of reschedule_steps (its write lock held); spare is the phase's spare record.
  void reschedule_one(cmStep* step, std::vector<Backfill*>& backfill_list, Backfill*& spare, int mode);
  // The time slice of a step on its own machines (acc's run lists: per node requirement the
  // machines it holds). 0 with the step's mpl set and its machines' running count of that
  // level raised; -2 when no slice fits all of them (or one left the set); -3 on a hard
  // refusal: a machine down and not draining, its class's job limit reached, a machine
  // check failed, steps not reported by their schedd, and in mode 1 a machine reserved for
  // recovery or running an unpreemptable step; also -3 when a top dog (record) finds too few
  // future slots to reserve. Mode 1 judges the machine's resources (beside the windows of list
  // without a record) and consumable resources; with rules, a preempted step that fits no
  // level preempts again (recursive); with a record and still no fit, the record reserves the
  // step's machines from the latest of its slots (-2).
  int reschedule_step(cmStep* step, Gdisjset* set, Backfill* record, std::vector<Backfill*>* list, GangAccumulator* acc,
                      int mode, bool recursive = true);
  // Re-books the step at its slice. Mode 0 books a recovering step on its machines: 0; -1 when
  // a machine's adapters cannot take the step's adapter usages again, and then nothing this
  // call booked on the machines before it is kept. Mode 1 takes the step's cells at its slice,
  // moves it to Resume Pending (its counts and holdings taken again) and starts its resume
  // order. With no machines nothing is booked.
  int reassign_step(cmStep* step, int mode);
  // The preempted phase's deadline (0: none) and the limit it came from, for its log line.
  void setPreemptedPhaseDeadline(time_t deadline, int limit);
  // A step's machines give their gang slots back (release_machines): each cell the step holds
  // at its slice is freed, the running count of the slice lowered, a recovering step's
  // recovery initiators given back and the step taken off recoverypath, and the set's level
  // counts raised. False when the machines' initiator counts were never booked for the step
  // (a recovering step without its slice), so the caller must not give them back.
  bool release_gang_slots(cmStep* step);
  bool releaseSlots(cmStep* step) override { return release_gang_slots(step); }
  // Merges every set into one (a step learned again as running may span sets). Takes the set
  // path lock unless this thread holds it.
  void merge_all_sets();
  void stepRelearned() override { merge_all_sets(); }

  // ---- preemption (cm/gang/GangPreempt.cpp) ------------------------------------------------------
  // A step that found no free slots, whose class may preempt: the machines that are free or
  // whose preemptable steps the class may preempt (the free or, restricted, the named
  // collection), tried set by set (merged once when none serves), and in a set the lowest slice
  // at which the victims, added one at a time in path order, free the cells, adapter windows
  // and consumable resources the step asks (the plain, blocking, packing or preempted-step
  // search), then the START_CLASS filter. 0 with acc holding the placement, its victims
  // preempted (cells and counts freed, state preempt pending) and listed on the step
  // (step->gang_preempted); -2 when no slice has room, nothing changed. Needs the cycle's
  // locks and the step's write lock. restricted: each node requirement takes one machine, the
  // one its bitmap holds (a host-list step's named machine), whatever its instance counts.
  int schedule_by_preemption(cmStep* step, GangAccumulator* acc, bool restricted = false);
  // Just before a placed step starts (or a preempted one resumes): every running step on the
  // machines of acc's run lists (those in the set of the first node's first machine) that the
  // step's class rule marks ALL is preempted for it, whether or not the placement needs its
  // cells. The steps found go to the end of acc->preempt_steps (referenced) and through
  // update_machine_step_preemption; with none found acc is left as it was. No set for that
  // machine: logged, nothing done. Needs the cycle's locks and the step's write lock.
  void do_preempt_alls(cmStep* step, GangAccumulator* acc);
  // Preempts the steps of acc->preempt_steps for step, in order: each, under its write lock,
  // joins the step's gang_preempted list (a reference taken); one that still holds a slice
  // gives its cells and counts back and is preempted without hold (95 to its schedd, preempt
  // pending) naming the step; one that holds none is listed only.
  void update_machine_step_preemption(cmStep* step, GangAccumulator* acc);
  // A preempted step for which no slice of its machines is free, whose class may preempt: the
  // lowest slice at which the steps its rule may preempt (ALL and ENOUGH) make room for it on
  // the machines each of its nodes held, with the tasks it had there. 0 with the step's mpl
  // set and those steps preempted and listed on it (its resume order waits for them); -2
  // when no slice has room, nothing changed. Inside the preempted phase, the step locked.
  int preempt_again(cmStep* step);
  // The preempted phase: every system-preempted step (state 20) for which a slice of its own
  // machines has room again gets its cells and counts back, goes to resume pending and has its
  // resume order sent from "Gang::sendJobResume". Inside a cycle.
  void schedule_preempted_steps(std::vector<Backfill*>& backfill_list);
  // Sends the start (resume false) or resume order of the step from a thread of its own, which
  // first waits for the steps on the step's gang_preempted list (taken over from the step).
  // When no thread can be made the order is queued at once (logged). Needs the step's lock.
  // While the negotiator is ending (stopOrderThreads) no thread starts: the preempted steps are
  // let go and no order is sent.
  static void startOrderThread(cmStep* step, bool resume);
  // The negotiator's end: every order thread is woken from its wait and lets its order go
  // unsent; returns once none runs (true), or after timeoutMs of the clock (false, logged).
  // Called before the records and machine queues the threads use go.
  static bool stopOrderThreads(int timeoutMs);
  // The order threads' bodies (arg: the step, referenced for the thread) and their wait: the
  // preempted steps of list (referenced; released here) are looked at in order until each has
  // left preempt pending, a step still pending GANG_PREEMPT_PENDING_LIMIT seconds after the
  // wait began is moved to remove pending and its schedd told to remove it, and after at most
  // GANG_ORDER_WAIT_LIMIT seconds order goes to the step's schedd, unless the step has left
  // the state it waits in (started or resumed), when the order is dropped.
  static void sendJobStart(void* step);
  static void sendJobResume(void* step);
  static void sendJobOrder(cmStep* step, std::vector<cmStep*> list, OutboundTransAction* order, int waitingState);
  // The pending-preempt cut, decided at the start of a cycle's pass and logged.
  bool preemptCut(time_t now);

  // ---- matrix distribution (cm/gang/GangMatrixSend.cpp); after a cycle, holding no lock -------
  // The distribution pass: each set's matrix goes out whole (a broadcast is due, a node never
  // had one, force_broadcast, or the compression moves a step), to the changed nodes only, or
  // not at all; nodes without a startd up are left out. Takes "Update Queues", then the set
  // path lock.
  void matrix_send();
  // The steps of a compressed matrix whose time slice moved down are booked at their new
  // slice: their CPU cells move on every machine, and their mpl follows. Needs "Update
  // Queues", the set path lock and the set's lock.
  void move_mpl(GangSchedulingMatrix* m);
  // Sends one matrix (the caller keeps its reference): commit time from the delivery delay,
  // added to the matrix manager, one 105 to the startd of each of its nodes.
  void do_matrix_send(GangSchedulingMatrix* m);
  // Twice the mean positive level delay of the nodes when more than half report one, else -1.
  double transmissionDelay(const std::vector<string>& nodes);
  // A startd asked for its matrices: every managed matrix naming it goes out in one 105. 0
  // queued, -1 for no machine.
  int refreshMatrix(QvMachine* machine);
  // The failure handling of one matrix (after the scheduler check): it is cancelled on its
  // nodes and sent again, at most three attempts in all, then discarded with the next
  // distribution pass sending every matrix whole.
  void failedToSend(int64_t id);
  bool matrixNotDelivered(long id) override {
    failedToSend(id);
    return true;
  }
  // A 105 carrying m was given up: reported as a failure of m when m is still the managed
  // matrix of its identifier (a later copy or a discard makes it moot).
  void matrixUndelivered(GangSchedulingMatrix* m);
  bool forceBroadcast() const { return force_broadcast_.load(); }
  void setForceBroadcast(bool on) { force_broadcast_.store(on); }

 private:
  // do_dispatching's steps (cm/gang/GangCycle.cpp), in the cycle's order, each under the
  // cycle's locks; fn is the name the cycle's locks carry.
  struct CyclePass;
  // Classes and sets set up afresh, each machine counted into its set; logged.
  void takeInventory(cm* c, const char* fn);
  // The recovery phase, the cycle's deadline and cut, then the preempted phase.
  void runPhases(cm* c, CyclePass& p);
  // The global wait queue, best first, until the deadline.
  void waitingPass(cm* c, CyclePass& p);
  // One waiting step, under its write lock: secondary beside its domain's top dog, else a
  // top dog itself.
  void judgeWaiting(cm* c, CyclePass& p, cmStep* step);
  void scheduleTopDog(CyclePass& p, cmStep* step, int domain);
  // The pass's references and records given back, its summary logged.
  void endPass(cm* c, CyclePass& p);
  // The sets reorganized when nothing waits (every reorganization cycle), else merged.
  void upkeepSets(cm* c);
  // reschedule_step's steps (cm/gang/GangReschedule.cpp), in the trial's order; the trial
  // carries the name its locks and traces carry.
  struct OwnSliceTrial;
  // The run lists' slots forgotten, the workers and master counted, the step's level forgotten
  // (a level -9 kept) and the levels of the set counted.
  void openOwnSliceTrial(OwnSliceTrial& t);
  // One machine of node requirement n (node) judged for the step and booked: 0, or the
  // refusal that ends the trial (ownMachineRefusal's, or -3 when the machine check fails).
  // Its lock held; let go and taken again around the start-class rules.
  int judgeOwnMachine(OwnSliceTrial& t, int n, Node* node, cmMachine* m) REQUIRES(m->machineLock());
  // What refuses the machine before its resources are judged: -2 when it left the set, -3
  // when it is down and not draining, its class's job limit is reached, steps not reported by
  // their schedd hold initiators there, and in mode 1 when it is reserved for recovery or runs
  // an unpreemptable step; 0 otherwise. Its lock held.
  int ownMachineRefusal(OwnSliceTrial& t, cmMachine* m) REQUIRES(m->machineLock());
  // Mode 1: whether the machine's resources serve node (beside the windows of t.list without
  // a record): 0, else -1. Its lock held.
  int ownMachineResources(OwnSliceTrial& t, Node* node, cmMachine* m) REQUIRES(m->machineLock());
  // The machine's levels that have room for requested more CPU slots (and its adapters and,
  // in mode 1, what the preemption gave back), each counted in t.fit; the outcome of the last
  // level examined (0 fits, -2 not; 0 when it offers none). Its lock held.
  int ownMachineLevels(OwnSliceTrial& t, Node* node, cmMachine* m, int requested) REQUIRES(m->machineLock());
  // The machine booked by outcome: on the run list (0), else, for a top dog, among the slots
  // where it frees up. Its lock held.
  void bookOwnMachine(OwnSliceTrial& t, int n, Node* node, cmMachine* m, int requested, int outcome)
      REQUIRES(m->machineLock());
  // 0 with the step's level set to the lowest that holds every machine; else -2 with t.best
  // the level most of them fit (-1: none). Takes the set's lock.
  int pickOwnSlice(OwnSliceTrial& t);
  // The step counted at its level on each of its machines.
  void countAtOwnSlice(OwnSliceTrial& t);
  // A top dog that fits no level reserves its machines from the latest of its slots: -2; -3
  // when the slots are too few or a machine left the set.
  int reserveOwnMachines(OwnSliceTrial& t);
  // schedule_by_preemption's steps (cm/gang/GangPreempt.cpp), in the search's order; the
  // search carries the name its locks and references carry.
  struct PreemptionSearch;
  // What the step asks at least (CPUs and machines), and per node requirement the machines it
  // wants.
  void countPreemptionWants(PreemptionSearch& p);
  // The candidate machines, free or freed by a preemption, through the START_CLASS filter;
  // false (logged) when none is left.
  bool collectPreemptionCandidates(PreemptionSearch& p);
  // The candidate sets (referenced): 0, else the refusal (logged).
  int choosePreemptionSets(PreemptionSearch& p);
  // The sets searched in order until one makes room (their references let go); when none
  // does, every set is merged and the one of the first candidate searched: 0 with the
  // placement and victims found, else -2.
  int searchPreemptionSets(PreemptionSearch& p);
  // The search inside one set (its lock held): 0 at the lowest slice at which the shortest
  // prefix, in path order, of the slice's preemptable steps makes room; else -2.
  int searchPreemptionSet(PreemptionSearch& p, Gdisjset* set) REQUIRES(set->setLock());
  // Whether a prefix of path's steps at slice s makes room on the reduced candidates (those of
  // the set, in reducedBits of length): then the slice and its victims (referenced) kept.
  bool sliceMakesRoom(PreemptionSearch& p, int s, const std::vector<std::vector<cmMachine*>>& reduced,
                      const BitVector& reducedBits, int length, const std::vector<GangVictim>& path);
  // The victims that give room preempted, and acc given the placement at its slice.
  void takePreemptionPlacement(PreemptionSearch& p);
  // The top dog's share of each machine of the first node requirement of from (its tasks
  // there, or 0 when clear), as the blocking search marks it; fn the name the locks carry.
  void mark_top_dog_shares(GangAccumulator& from, bool clear, const char* fn);
  // The machines of machines that may serve node of step at all (the machine test, what they
  // hold now left to the resource test), set in eligible (made anew, widened as needed); their
  // count. Takes each machine's lock itself; fn the name the locks carry.
  int eligible_machines(cm* c, cmStep* step, Node* node, const std::vector<cmMachine*>& machines, BitVector& eligible,
                        const char* fn);
  // The end of schedule_gang_slot: work's run lists made anew at its slice work->mpl_id when it
  // lies in [lo, hi), per node the machines still possible there (bits) up to the count found
  // (avail, at most its maximum), each with its free CPU slots of the slice. Takes each
  // machine's lock itself; fn the name the locks carry.
  void place_at_slice(cmStep* step, const std::vector<cmMachine*>& machines, const std::vector<std::vector<int>>& avail,
                      const std::vector<std::vector<BitVector>>& bits, int lo, int hi, GangAccumulator* work,
                      const char* fn);

  GangSetKeeper& keeper();
  // Whether this thread holds the set path lock (the cycle does while it starts steps, whose
  // failure may give their machines back).
  bool holdsSetPath() const;
  void notePathHeld(bool held);
  // The wait queue's steps, best first, each with a reference.
  std::vector<cmStep*> waitingSteps();
  // The set holding the machine index (a reference taken), or null.
  Gdisjset* setOf(int machineIndex);
  // Lowers (raises) the level counts of the set holding the step's first machine.
  void updateSetLevels(cmStep* step, int level, int cpuDelta, int nodeDelta);
  // Whether no machine of the server path has a free gang CPU cell (of its max_smp_tasks, at a
  // slice below its max_mpl_cnt), the only place the slot search starts a step. Judged once
  // and kept while no cell anywhere changes (GangSlots::changes) and the path keeps its
  // length; forgotten at each cycle's start. Needs "Update Queues".
  bool noFreeCell();
  // Whether no machine of the server path has a free initiator of the class (none, or all its
  // initiators in use), so that the machine test of a trial admits none. Judged once per class
  // and kept as noFreeCell's verdict is. Needs "Update Queues".
  bool classFullEverywhere(const string& cls);
  // The host-list walk of schedule_by_hostlist, from the named machines to the slot search.
  int place_on_hostlist(cmStep* step, GangAccumulator* acc, Backfill* record, std::vector<Backfill*>& backfill_list);
  // The preemption of a host-list step on its named machines: rc when a name is not in the
  // cluster or no slice has room; else 0 with acc holding the placement.
  int preempt_on_hostlist(cmStep* step, GangAccumulator* acc, int rc);

  const time_t created_;
  MatrixManager matrices_;
  std::atomic<int> node_subset_size_{0};
  std::atomic<int> broadcast_cycle_{0};
  std::atomic<int> reorg_cycle_{0};
  GangSetRoom room_;
  GangSetKeeper* keeper_ = nullptr;
  Semaphore set_path_lock_{1, 0};  // "Gdisjsetpath"
  int cycle_count_ = 0;
  int free_init_machines_ = 0;
  uint64_t fabric_counter_ = 0;
  std::atomic<bool> path_held_{false};
  std::atomic<unsigned long> path_holder_{0};
  std::atomic<bool> force_broadcast_{false};
  // The last identifier given to a sent matrix (each send gets its own, above the last).
  std::atomic<int64_t> last_matrix_id_{0};
  // The preempted phase's deadline (0: none) and NEGOTIATOR_CYCLE_TIME_LIMIT it came from;
  // negotiation thread only.
  time_t preempted_deadline_ = 0;
  int preempted_limit_ = 0;
  // noFreeCell's last verdict, the cell count and path length it was judged at; negotiation
  // thread only.
  struct CellVerdict {
    bool known = false;
    bool none = false;
    uint64_t changes = 0;
    int onPath = 0;
  } cell_verdict_;
  // classFullEverywhere's verdicts by class name, judged at the same counts as cell_verdict_.
  std::map<std::string, CellVerdict> class_verdicts_;
  // Steps schedule_others passed over this cycle, for the cycle's summary line.
  int passed_over_ = 0;
  // What this cycle's plain slot searches found of each machine (by machine index), at the
  // machine's gang mark of the time: per slice below 64, whether it was judged and whether no
  // step could use it there (every CPU slot taken, or the slice at or above max_mpl_cnt). A
  // machine so found is passed over by later searches until its mark moves. Emptied with the
  // cycle's inventory; negotiation thread only.
  struct FullNote {
    const cmMachine* machine = nullptr;
    uint64_t mark = 0;
    uint64_t judged = 0;
    uint64_t full = 0;
  };
  std::vector<FullNote> full_notes_;
  // Whether m (its lock held) can take an instance of node at slice s (the plain search's test).
  bool takesInstance(cmStep* step, cmMachine* m, Node* node, int s);
  // Whether full_notes_ holds m as full at slice s (read without m's lock).
  bool notedFull(const cmMachine* m, int s) const;
  // Records, under m's lock, whether m is full at slice s.
  void noteFull(const cmMachine* m, int s, bool full);
  // The waiting steps judged while nothing could start (see nothingCanStart).
  UnchangedSteps unchanged_;
};

#endif

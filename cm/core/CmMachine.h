// cmMachine: the negotiator's record of one cluster machine — the machine as its configuration
// and its startd describe it (QvMachine), plus what scheduling onto it needs: the negotiator's
// flag word, its run classes with their initiators, the adjusted load average, the steps placed
// on it and the steps its schedd submitted.
//
// Every machine record the library makes in the negotiator is a cmMachine (alloc is installed
// as the machine factory by the process object), so records found by name, decoded from a
// startd or made from the configuration are all of this class.
//
// Thread safety: needs external locking. The QvMachine attributes and the flag word are
// guarded by the machine lock (lockMachine/unlockMachine); the scheduling fields (run classes,
// step lists, counts, load adjustment) by the negotiator's "Update Queues" lock. The index is
// set once at construction.
#ifndef QV_CM_CMMACHINE_H
#define QV_CM_CMMACHINE_H

#include <atomic>
#include <climits>
#include <cstdint>
#include <vector>

#include "cm/core/CmRunClassResources.h"
#include "cm/core/CmStep.h"
#include "cm/core/CmUseCount.h"
#include "cm/core/GangSlots.h"
#include "lib/string.h"
#include "qvapi/element/BTreeManager.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/thread/Semaphore.h"

class QvAdapter;
class QvStream;

class cmStep;
class cmReservation;
int reservation_start_time_compare(void* a, void* b);

// One run class of a machine: its initiators and how many are in use, and the same in the
// backfill's virtual spaces (resources, tied to the class record's free counts on first use).
struct RunClassRec {
  // Bit of scan_flags: the class was flagged since the last scan; the next scan looks at the
  // steps stamped since run_stamp.
  static constexpr int kRescan = 0x2;
  string name;
  int max = 0;        // initiators of the class on the machine
  UseCount used = 0;  // initiators the negotiator booked
  // The startd holds the class drained: it has no initiators, and configured keeps the
  // class's maximum for the listings.
  bool drained = false;
  int configured = 0;
  // When the negotiation last scanned the class here without result (microseconds since the
  // negotiator started; 0: never), and when a refusal that can pass with time deferred it
  // (seconds; 0: not deferred).
  double run_stamp = 0.0;
  time_t defer_stamp = 0;
  int scan_flags = 0;
  RunClassResources resources{0, nullptr};
};

class cmMachine : public QvMachine {
 public:
  enum Flag : int {
    SCHEDD_CONNECTED = 0x1,
    SCHEDD_UP = 0x2,
    STARTD_UP = 0x4,
    SERVERPATH_CHANGE = 0x8,
    VERIFY_ON_RETURN = 0x10,
    SENDALL_ACTIVE = 0x20,
    ON_SERVERPATH = 0x40,
    TOOK_STEP = 0x80,
    NOT_ELIGIBLE = 0x100,
    SCHEDD_SEEN = 0x200,
    MASTER_ONLY = 0x400,
    GANG_CHANGED = 0x800,
    FIRST_STARTD_UPDATE = 0x1000,
    VERIFY_PENDING = 0x2000,
    INITIATORS_MISSING = 0x4000,
    QUEUE_VERIFY = 0x8000,
  };
  // The specification of the machine's reservation names, and the array type it answers.
  static constexpr int kReservationNamesSpec = 25154;
  static constexpr int kStringArrayType = 55;
  static constexpr int kScheddDown = 7;
  // The schedd state a machine query answers for a configured schedd this negotiator has not
  // heard from while it is starting: it may well be up (shown as "Unknown"), so a command
  // that lists the schedds' own queues asks it rather than taking it for down.
  static constexpr int kScheddUnheard = 8;

  // Numbers the record: the next index of the process object's machine array (never reused).
  // Without a process object the index stays -1.
  cmMachine();
  ~cmMachine() override;
  const char* type_name() const override { return "cmMachine"; }

  // The machine factory the process object installs.
  static Machine* alloc();

  // The schedd state goes out as kScheddUnheard instead of kScheddDown for a configured
  // schedd not heard from while the negotiator is starting (QueryJobs::negotiatorStarting).
  Element* fetch(int spec) override;
  using QvMachine::fetch;
  // The names of the reservations holding the machine, in start order.
  std::vector<string> build_reservation_list() override;
  // Makes the machine's adapters current for the configuration in force (see cmInit).
  int initAdapters() override { return makeAdaptersCurrent(); }

  // The configuration step: takes up the adapters for the new configuration (else the next
  // startd report would drop every one as stale once the configuration count moved on), logs
  // the index and adapters, takes the ConsumableCpus base, builds the run classes from the
  // machine's class statement and hands the machine to the scheduler.
  void cmInit(const string& name);
  // Rebuilds the run classes from the machine stanza's "class" statement, keeping the
  // initiators already booked. Returns the sum of the maxima.
  int set_initiators();
  // Whether the startd's starters in use are all accounted for by the initiators booked
  // here, the preempted ones and those being recovered: then the machine is eligible for
  // the server path (0x100, 0x4000 and 0x8000 cleared); otherwise 0x4000 asks the startd to
  // verify its steps at the next monitoring pass. A machine back from a down (0x2000) with
  // more starters in use than preempted stays ineligible until it has verified its steps.
  // The startd reports its starters in use per machine, not per class, so the test is on
  // the machine's totals. Needs the machine lock.
  void check_initiators() REQUIRES(machine_lock_);
  void set_connected(int on);

  // ---- startd and schedd updates (the collector's local transactions call these) ----------
  // Applies one startd report decoded from stream: marks the startd up, takes new initiators
  // when its configuration stamps changed, decides whether the schedulers must look again and
  // moves the machine on the server path. Takes the machine lock itself (no other lock may be
  // held). Non-zero when the record was decoded; an undecodable record changes nothing.
  int startdInfo(QvStream& stream) EXCLUDES(machine_lock_);
  // Applies one schedd report decoded from stream (a fenced schedd's is read and dropped);
  // a change of the reported schedd state marks the schedd down or resets it. Takes the
  // locks itself. Non-zero when the record was decoded.
  int scheddInfo(QvStream& stream);
  // Whether a decoded startd report changes what the schedulers see (swap, disk, load).
  int update_from_context(int changed);
  // Puts the machine on the server path when it may take steps, or takes it off. A machine
  // that comes onto the path has its run classes scanned afresh (their stamps are reset);
  // reposition says it was taken off only to be filed again under a new priority, which keeps
  // them. Needs the machine lock.
  // A machine on the path whose MACHPRIO changed (its reckoned load moved) is filed again under
  // the new value.
  void update_serverpath(bool reposition = false) REQUIRES(machine_lock_);
  // Whether the startd's state lets the machine take work: "Idle", "Running" or "Busy".
  bool check_state_avail() const;
  // Whether the machine may take work at all: it has starters, is eligible, and its run
  // policy's START expression is true with the machine alone as context (an empty START is
  // true). A START that cannot be evaluated so (one that names a step's attributes, say) is
  // false and keeps the machine off the server path. Needs the machine lock.
  bool check_server_avail() REQUIRES(machine_lock_);
  // Raises the reckoned load by tasks x the load-average increment (from the reported load
  // after a startd report) and evaluates MACHPRIO under it into machprio and serverpath_prio.
  // The caller takes the machine off the server path first and files it again after. Needs
  // the machine lock.
  void adjust_loadavg(int tasks) REQUIRES(machine_lock_);
  // The schedd reported: a schedd not marked up is reset (asked for all its jobs).
  void schedd_up();
  // Marks the schedd up, marks its steps for verification and asks it for all its jobs (25)
  // and, at version 90 or above, its reservations (131). Needs "Update Queues".
  void schedd_reset();
  // 1 while the schedd is marked up; else clears the send-all and verify marks and answers 0.
  int check_schedd();
  // Sets the verify mark on every step of this schedd. Needs "Update Queues".
  void set_verify_on();
  // Terminates every step of this schedd whose verify mark is still set and ends the
  // send-all exchange. Needs "Update Queues".
  void verify_steps();

  void lockMachine(const char* caller) ACQUIRE(machine_lock_);
  void unlockMachine(const char* caller) RELEASE(machine_lock_);
  // The machine lock itself, for the lock annotations of functions outside the class.
  Semaphore& machineLock() RETURN_CAPABILITY(machine_lock_) { return machine_lock_; }

  // The name under which the machine's indexes trace it.
  string id() const { return name(); }

  // The flags are read without a lock (a start order's retry asks whether the schedd is up on
  // its sending thread while the main thread marks it), so the word is atomic and each change
  // is one read-modify-write.
  bool hasFlag(int f) const { return (flags.load(std::memory_order_relaxed) & f) != 0; }
  void setFlag(int f) { flags.fetch_or(f, std::memory_order_relaxed); }
  void clearFlag(int f) { flags.fetch_and(~f, std::memory_order_relaxed); }

  // The run class of that name, or null.
  RunClassRec* runClass(const string& name);
  // Every run class is judged afresh at the next scan: what was refused here before may fit
  // now (the machine came back to the path, or a step gave back what others were refused for).
  void rescanRunClasses();
  // The backfill's moves of a step of class cls on this machine, passed on to the run
  // classes: cls's record applies its requirement (the step's tasks here), and when the
  // machine's free starters changed (before != after, or beforeLast != afterLast; for the
  // real form before != after) every other run class follows with requirement 0, since its
  // free initiators are capped by them. before/after are the machine's free starters before
  // and after its own change in the current space, beforeLast/afterLast in the last
  // interfering one (the real form: in real time and in space 0). Records are tied to their
  // class records (made on first use) here. 0, or -1 when the machine has no run class cls
  // (nothing changes). Needs "Update Queues" and the machine lock.
  int increaseVirtualRunClassResources(const string& cls, int before, int after, int beforeLast, int afterLast)
      REQUIRES(machine_lock_);
  int decreaseVirtualRunClassResources(const string& cls, int before, int after, int beforeLast, int afterLast)
      REQUIRES(machine_lock_);
  int decreaseRealRunClassResources(const string& cls, int before, int after, int beforeSpace0, int afterSpace0)
      REQUIRES(machine_lock_);
  // Free initiators of the class (0 for an unknown class), and in total.
  int freeInitiators(const string& className);
  int freeStarters() const;
  // The starters preempted steps hold that no run class counts any more (preempt_count less
  // preempt_booked, at least 0).
  int preemptedOnlyStarters() const;
  // Whether the machine may take steps at all: startd up, on the server path, starters above 0
  // and a startd state that takes work.
  bool isAvailable() const;

  std::atomic<int> flags{NOT_ELIGIBLE};
  // Bits of the second flag word.
  enum Flag2 : int {
    // The administrators were mailed about this machine's back-level schedd; cleared at each
    // reconfiguration so the mail may go again.
    BACKLEVEL_MAILED = 0x1,
    // Its schedd has reported to this negotiator since it started (set with the connection,
    // never cleared): a schedd heard once and lost later is not one whose report is to come.
    SCHEDD_HEARD = 0x2,
  };
  int flags2 = 0;
  int max_smp_tasks = -2;
  int max_mpl_cnt = 0;
  // Steps running on the machine per multiprogramming level (gang scheduler); the start-up
  // configuration makes it a single count of 0 under the gang scheduler.
  std::vector<int> running_steps_mpl;
  int consumable_cpus_base = 0;
  int startd_config_time = 0;
  int startd_config_usec = 0;
  float adjusted_loadavg = 0.0f;
  int loadavg_adjust_count = 0;
  float serverpath_prio = 0.0f;
  float machprio = 0.0f;
  int down_count = 0;
  UseCount scheduled_steps = 0;
  // When the scheduler was last told that the machine changed (Scheduler::inform_changes).
  time_t change_time = 0;
  UseCount tasks_running = 0;
  UseCount steps_running = 0;
  UseCount exclusive_use = 0;
  int schedd_max_running = -1;  // -1: no limit (until configured)
  int preempt_count = 0;
  // Of preempt_count, the starters of preempted steps whose run-class initiators and tasks are
  // still booked here (a step the backfill scheduler preempted, until its schedd reports it
  // suspended): those are in use once, not twice.
  int preempt_booked = 0;
  // The running steps on the machine that a preemption search of the backfill scheduler counts
  // as preempted at this moment (now, not at a later time it tests): each such step adds one
  // while it is counted and takes it off when it is taken back, so it is 0 between searches.
  // Written under the machine lock, read by the node selection walks; negotiation thread only.
  int virtuallyPreemptedStepCount = 0;
  // 1 while an unpreemptable step (execution factor 99) holds the machine, which is then not
  // available (isAvailable). Set under the machine lock, cleared also where the step gives its
  // machines back, whose callers may hold a machine lock (cm/core/CmUnpreemptable.h).
  std::atomic<int> unpreemptable_step{0};
  // What the gang scheduler reckons on the machine beside its reserved top dogs:
  // backfill_starters and backfill_class_inits are what the machine still offers, its starters
  // and the initiators of the top dog's class (lowered by each placement there);
  // inits_at_delay_time is what a top dog holds on the machine at its delay time (set by the
  // gang scheduler before it asks for future slots). A plain value; the machine keeps no
  // invariant across it.
  struct TopDogMarks {
    int backfill_starters = 0;
    int backfill_class_inits = 0;
    int inits_at_delay_time = 0;
  };
  TopDogMarks& topDog() { return top_dog_; }
  const TopDogMarks& topDog() const { return top_dog_; }
  int recovery_initiators = 0;
  int max_starters = 0;
  int64_t last_swap = 0;
  int64_t last_disk = 0;
  time_t time_stamp = 0;
  int fenced = 0;
  int reservation_permitted = 1;
  int machine_index = -1;
  // The machine's START expression from its run policy ("" = always).
  string start_expr;
  std::vector<RunClassRec> run_classes;
  // Steps whose first machine is this one: pending, starting and resume pending ones in the
  // pending tree, running and vacate pending ones in the running tree (by step id; each tree
  // holds one reference on its steps, under its own lock). Filled and emptied only by the
  // step queues (cm::add_step_queue, cm::dequeue_step).
  BTreeManager<cmStep, cmStep> pending_tree{&step_compare};
  BTreeManager<cmStep, cmStep> running_tree{&step_compare};
  // Every pending or running step that uses the machine, whichever of its machines comes
  // first (by step id, one reference each, under the tree's own lock), and their ids in the
  // step list a machine query carries. Filled by enqueue_pending / enqueue_running on the
  // step's first machine; a step leaves with leave_machine_steps.
  BTreeManager<cmStep, cmStep> machine_steps_tree{&step_compare};
  // Files step in this (its first) machine's pending or running tree, and in the machine-steps
  // tree and step list of each of its first run_mach_count machines that does not hold it yet.
  // 1 when the pending (running) tree took the step, 0 when it was there already. The machine
  // locks are not taken: the step queues file steps while their callers may hold one, and
  // the trees and the step list have locks of their own. Needs "Update Queues".
  int enqueue_pending(cmStep* step);
  int enqueue_running(cmStep* step);
  // 1 when the step was in the tree and is taken out of it (the other trees are left alone).
  int dequeue_pending(cmStep* step);
  int dequeue_running(cmStep* step);
  // Takes step out of this machine's machine-steps tree and rebuilds the step list from the
  // steps that remain; 1 when it was there. Needs "Update Queues".
  int leave_machine_steps(cmStep* step);
  // The step list as a query sends it (the ids of the machine-steps tree, in filing order).
  std::vector<string> step_list() const EXCLUDES(step_list_mu_);
  // 1 when one of the machine's adapters is adapter or has its kind, name and network type.
  int hasAdapter(QvAdapter* adapter) const;
  // ---- gang slots (the caller holds the machine lock where the schedule is shared) ---------
  // The cells are the schedule's CPU slots (max_smp_tasks) by time slice. consume puts the step in
  // a cell, release empties it; both mark the gang matrix changed (0x800) and answer 0, or -1
  // for a cell the schedule does not have.
  int consumeGangMatrixSlot(int cpu, int slice, cmStep* step);
  int releaseGangMatrixSlot(int cpu, int slice);
  // The step of the cell; null when the cell is free or the schedule does not have it.
  cmStep* queryGangMatrixSlot(int cpu, int slice) const;
  // The CPU slots of the gang schedule.
  int gangCpuCount() const { return gang_slots_.cpuCount(); }
  // The largest slice count of the schedule's CPU slots (0 without slots).
  int getCurrentMPL() const;
  // A higher mpl adds free slices up to mpl on every CPU slot; a lower one removes none.
  // Any change of the value marks the gang matrix changed.
  void setCurrentMPL(int mpl);
  // The lowest slice below the current MPL with a free CPU slot; the current MPL when none.
  int getLowestAvailableMPL() const;
  // CPU slots of the max_smp_tasks at slice that hold no step.
  int freeGangSlots(int slice) const;
  // A mark that changes whenever the machine's gang cells, slices, CPU slots or max_mpl_cnt
  // may have changed: every such change made through this class takes a new one, and code that
  // writes max_smp_tasks or max_mpl_cnt itself calls noteGangChange. Marks are unique across
  // machines (one process-wide sequence), so a verdict kept with a mark holds for this machine
  // until the mark moves. Readable without the machine lock.
  uint64_t gangMark() const { return gang_mark_.load(std::memory_order_acquire); }
  void noteGangChange();
  // Empties the schedule: cpus CPU slots (max_starters when negative) with one free slice each.
  void resetGangSlots(int cpus = -1);
  // The gang scheduler's part of the initiator rebuild: the first rebuild fixes max_smp_tasks
  // at policyStarters and empties slice 0 of its CPU slots; the first rebuild after the
  // startd reported sizes them again when the count differs and no slot holds a step; every
  // rebuild sets max_mpl_cnt (0 without CPU slots). levels (GANG_MAX_MPL, at least 1) is the
  // number of slices a machine offers: the CPU slots of a slice are policyStarters / levels
  // (rounded up), and max_mpl_cnt the slices max_starters fill, levels at most.
  void set_gang_initiators(int policyStarters, bool startdReported = false, int levels = 1);
  // The schedule record the node set's gang matrix holds.
  NodeSchedule* nodeSchedule() { return gang_slots_.schedule(name()); }
  // When a gang matrix naming the machine was last sent to its startd (0: never).
  time_t last_matrix_time = 0;
  // The START expression counts per class: mode 0 stores value as the class's count and
  // zeroes its running count, mode 1 reads both out, other modes change nothing. 0 when the
  // class has an entry, 1 when not (outputs untouched).
  int GetStartExprCount(const string& cls, int* count, int* running, int value, int mode);
  std::vector<string> start_expr_classes;
  std::vector<int> start_expr_counts;
  std::vector<int> start_expr_running;
  // Steps submitted through this machine's schedd (each holds a reference on this machine).
  std::vector<cmStep*> schedd_steps;
  // The machine's rating for the last reservation window asked about (availableForReservation
  // and runningStepsEndtime write it; RESmachine_prio_compare orders by it): prio is the
  // RESPrio, latest_end_time the latest end of its steps counted, already_reserved 1 when the
  // reservation being changed holds the machine. Only those two functions change it.
  struct ReservationRating {
    int prio = 0;
    int latest_end_time = 0;
    int already_reserved = 0;
  };
  const ReservationRating& reservationRating() const { return rating_; }
  string _active_reservation;
  time_t _next_reservation_setup_begin_time = INT_MAX;

  // ---- reservations holding the machine -------------------------------------------------------
  // How usable the machine is when a reservation becomes active.
  enum RESAvailability {
    RES_AVAILABLE = 0,
    RES_NOT_IN_CM = 1,
    RES_STARTD_DOWN = 2,
    RES_NONPREEMPTABLE = 3,
    RES_FLUSHED = 4,
    RES_DRAINING = 5,
    RES_SUSPENDED = 6,
  };
  // The reservations holding the machine, by start time (guarded by the machine lock).
  BTreeManager<cmReservation, cmReservation> reservation_path{&reservation_start_time_compare};
  // File / unfile r in reservation_path under the machine lock, then recompute the reservation
  // values. Null r is logged.
  void addReservation(cmReservation* r);
  void removeReservation(cmReservation* r);
  // Recomputes _active_reservation (the first reservation when it is not WAITING) and
  // _next_reservation_setup_begin_time (INT_MAX when none). The caller holds the machine lock.
  void resetReservationValues();
  // The first reservation other than skip whose window [setup begin, end) meets [begin, end),
  // with a reference; null when none. Touching windows do not meet.
  cmReservation* overlapWithReservation(int64_t begin, int64_t end, cmReservation* skip);
  // 1 when step, started when a step tested in the current virtual space would start
  // (cmStep::startInCurrentSpace), would run into a reservation of
  // the machine: its window [that time, its end + extra) meets the window of a reservation
  // other than the step's own and other than an ACTIVE_SHARED one. The end is a running step's
  // recorded end, else the start plus its wall-clock limit (a step without a limit runs on).
  // The caller holds the machine lock.
  int overlapWithReservation(cmStep* step, int extra);
  // The same for the step started at begin.
  int overlapWithReservationAt(cmStep* step, int64_t begin, int extra);
  // The rating of the machine for a reservation window (RESPrio: 0 not permitted, 1 another
  // reservation, 2 running steps, 3 only preemptable steps and an administrator allowed
  // ("ADMIN_CAN_RESERVE = high"), 4 free), stored in the rating's prio. The rating's
  // already_reserved is set afresh: 1 when existing holds the machine. Takes the machine lock.
  int availableForReservation(int64_t begin, int64_t end, cmReservation* existing, int requester);
  // The latest end time of the machine's steps (subset 1: only the non-preemptable ones),
  // passing over those bound to skip; also stored in the rating's latest_end_time.
  int64_t runningStepsEndtime(int subset, cmReservation* skip);
  // The machine's availability code for a reservation becoming active. The caller holds the
  // machine lock.
  int prepareForReservationUse();
  // The text of an availability code ("UNKNOWN" for any other value).
  static string RESAvailabilityString(int code);

 private:
  int fileStep(BTreeManager<cmStep, cmStep>& tree, cmStep* step);

  Semaphore machine_lock_{1, 0};  // "cm_machine"
  GangSlots gang_slots_;
  static uint64_t nextGangMark();
  std::atomic<uint64_t> gang_mark_{nextGangMark()};
  bool gang_sized_by_startd_ = false;
  TopDogMarks top_dog_;
  ReservationRating rating_;
  // The library record's step list is routed from here: the machine query reads it without
  // the negotiator's locks.
  mutable Mutex step_list_mu_;
  std::vector<string> step_list_ GUARDED_BY(step_list_mu_);
};

// Orders of machines: by the MACHPRIO the machine is filed under (higher first), then by name;
// by index.
int machine_prio_compare(void* a, void* b);
int RESmachine_prio_compare(void* a, void* b);
int machine_index_compare(void* a, void* b);

#endif

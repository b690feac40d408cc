// The negotiator's schedulers. The process object makes one, at its first configuration, from
// the cluster's SCHEDULER_TYPE, and keeps it for the life of the process (a later change of the
// setting takes effect only at the next start). The negotiation thread calls do_dispatching()
// once per cycle.
//
//   kind 0 HoldandDefer   the default; its cycle is cm::do_negotiations
//   kind 1 Hard           backfill; makes the single JobStartPreemptCollection
//   kind 2 API_scheduler  an external scheduler starts the steps; a cycle does nothing
//   kind 3 Gang           gang scheduling; keeps its matrix settings
//
// The dispatching cycles other than the external scheduler's empty one come with the dispatch,
// backfill and gang work: until then each logs that its cycle is not built and returns.
//
// Thread safety: owned by the process object; do_dispatching runs on the negotiation thread
// only; the Gang settings are written under the configuration's locks and read by the cycle
// (atomics).
#ifndef QV_CM_SCHEDULER_H
#define QV_CM_SCHEDULER_H

#include <atomic>
#include <ctime>

class cmMachine;
class cmStep;

class Scheduler {
 public:
  enum Kind { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2, GANG = 3 };

  explicit Scheduler(int kind) : kind_(kind) {}
  virtual ~Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Called once, after construction.
  virtual void scheduler_init() {}
  // One dispatching cycle.
  virtual void do_dispatching() = 0;
  // Whether the step may start by the class rules; 0 = no objection.
  virtual int checkStartClass(cmStep* /*step*/, bool /*flag*/) { return 0; }
  virtual int checkStartClass(cmStep* /*step*/, cmMachine* /*machine*/, bool /*flag*/) { return 0; }
  // Told of every machine record once it has its index.
  virtual void addMachine(int /*index*/, cmMachine& /*machine*/) {}
  // Told that a machine changed what the scheduler may rely on (initiators, adapters): the
  // hold-and-defer cycle reads machines afresh each time and keeps nothing to update.
  virtual void inform_changes(cmMachine* /*machine*/) {}
  // Files a step with a hard (soft) wall-clock limit in the wall-clock hard (soft) queue
  // when it is Pending or Running with an end time, and takes it out once it is no longer
  // on machines, so a limit order goes out only for a step that still runs. Needs
  // "Update Queues".
  virtual void manage_wallclockqueue(cmStep* step);

  int kind() const { return kind_; }
  time_t changeTime() const { return change_time_; }
  int bitmapWidth() const { return bitmap_width_; }
  int counter1() const { return counter1_; }
  int counter2() const { return counter2_; }

 private:
  const int kind_;
  time_t change_time_ = 1;
  int counter1_ = 0;
  int counter2_ = 0;
  int bitmap_width_ = 32;
};

class HoldandDefer : public Scheduler {
 public:
  HoldandDefer() : Scheduler(HOLD_AND_DEFER) {}
  void do_dispatching() override;
};

class API_scheduler : public Scheduler {
 public:
  API_scheduler() : Scheduler(API) {}
  // The external scheduler starts steps itself (StartCommand): nothing to do in a cycle.
  void do_dispatching() override {}
};

class Hard;

// The one job-start preemption collection of the backfill scheduler. Made once, never freed.
class JobStartPreemptCollection {
 public:
  static JobStartPreemptCollection* me;
  Hard* scheduler = nullptr;
};

class Hard : public Scheduler {
 public:
  Hard() : Scheduler(BACKFILL) {}
  void scheduler_init() override;
  void do_dispatching() override;
};

class Gang : public Scheduler {
 public:
  Gang();
  void do_dispatching() override;

  // The three matrix settings, stored at every configuration.
  void setMatrixSettings(int nodeSubsetSize, int broadcastCycle, int reorgCycle);
  int nodeSubsetSize() const { return node_subset_size_.load(); }
  int broadcastCycle() const { return broadcast_cycle_.load(); }
  int reorgCycle() const { return reorg_cycle_.load(); }
  time_t created() const { return created_; }

 private:
  const time_t created_;
  std::atomic<int> node_subset_size_{0};
  std::atomic<int> broadcast_cycle_{0};
  std::atomic<int> reorg_cycle_{0};
};

#endif

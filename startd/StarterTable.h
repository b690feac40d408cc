// StarterTable: the steps active on this machine and what concerns all of them at once:
// admission bookkeeping (starters in use, run-class counts, job keys), the global Drain,
// Flush and Suspend state, lookups by step id or starter pid, reaping, and the pool of
// prestarted starters with its monitor thread.
//
// The table holds one reference on each listed step (Step::get_ref, which counts on the
// job); every getEntry() returns the step with one more reference that the caller releases.
//
// Thread safety: thread-safe. Lock order: the table lock, then a step lock; the prestarter
// lock is taken alone (never with the table lock held), and so is the run-policy lock.
#ifndef QV_STARTD_STARTERTABLE_H
#define QV_STARTD_STARTERTABLE_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "lib/string.h"
#include "qvapi/thread/annotations.h"
#include "startd/PrestarterSignal.h"

class ExprContext;
class QvRunpolicy;
class StartdStep;
class StarterProcess;

class StarterTable {
 public:
  enum GlobalState { FLUSH = 0x100, DRAIN = 0x200, SUSPEND = 0x400, SWTBL_DRAIN = 0x2000 };

  StarterTable() = default;
  ~StarterTable();
  StarterTable(const StarterTable&) = delete;
  StarterTable& operator=(const StarterTable&) = delete;

  // The table lock, for the admission decision of StartdStep.
  std::mutex& lock() { return mu_; }
  // A listed step of this id (no reference taken), or null. Needs lock().
  StartdStep* findLocked(const string& id) REQUIRES(mu_);

  // 1 admitted; -2 rejected (duplicate job key: reason 14).
  int addEntry(StartdStep* step);
  void removeEntry(StartdStep* step);
  // 0 started, else the reason the step was rejected with.
  int start_job_request(StartdStep* step);
  int startdStateOk();
  int jobStarts(StartdStep* step);
  StartdStep* getEntry(const string& id);
  StartdStep* getEntry(pid_t starterPid);
  int size();

  void drain(int type);
  int globalState();
  // A starter ended: its step's reaper, or the prestarted pool's bookkeeping.
  void reaper(pid_t pid, int waitStatus);
  // The per-poll policy: each step's KILL, VACATE, SUSPEND and CONTINUE expressions against
  // the machine record (machine may be null), then the kills and flushes they made pending.
  // hold(true)/hold(false) take and release the machine record's lock around the evaluations
  // only, so the orders they cause run without it.
  void evaluate_situation(ExprContext* machine, const std::function<void(bool)>& hold);
  // A status decoded for step (statusLock held by the caller).
  void receive_status(StartdStep* step);
  // how 1 removes the step (SIGINT to its starter), 0 kills it (SIGQUIT).
  void terminate_job(int how, const string& id);
  void vacate_order(StartdStep* step);

  // ---- run policy ------------------------------------------------------------------------
  // The machine's run policy in force (referenced; null when none). Changed under policyLock.
  void setRunpolicy(QvRunpolicy* p);
  int startersInUse();
  // The prestarted count after the configuration's corrections.
  void setPrestartedStarters(int n) { prestartedStarters_.store(n); }

  // ---- prestarted starters ---------------------------------------------------------------
  int startPrestartersThread();
  void post(int code) { signal_.post(code); }
  StarterProcess* getAvailableStarterProcess();
  void makeAvailable(pid_t pid);
  int removeStarterProcess(pid_t pid);
  // Stops the monitor thread (tests and exit); idle starters are left alone.
  void stopPrestarters();
  int spawnedCount();

 private:
  static void preStartersMain(void* self);
  void monitorPrestarters();
  void updatePrestarters(int code) REQUIRES(preMu_);
  void killAll(int sig) REQUIRES(preMu_);
  int duplicateJobKey(int key) REQUIRES(mu_);

  std::mutex mu_;
  std::vector<StartdStep*> steps_ GUARDED_BY(mu_);
  int globalState_ GUARDED_BY(mu_) = 0;

  std::mutex policyMu_;
  QvRunpolicy* policy_ GUARDED_BY(policyMu_) = nullptr;
  std::atomic<int> prestartedStarters_{0};

  std::mutex preMu_;
  std::vector<StarterProcess*> spawned_ GUARDED_BY(preMu_);
  std::vector<StarterProcess*> available_ GUARDED_BY(preMu_);
  PrestarterSignal signal_;
  std::atomic<bool> monitorRunning_{false};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool monitorDone_ = true;
};

#endif

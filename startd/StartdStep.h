// StartdStep: the startd's record of one step that runs, or is about to run, here. It is the
// library's Step (the startd registers createStartdStep as the step factory, so every step
// decoded in the startd is one) plus what only the executing machine knows: the starter's
// pid, the startd's state word for the step, the CPU limits multiplied out by the initiators,
// the step's status file and who dispatched it.
//
// Lifetime: the step lives by its job's reference count; the starter table and every lookup
// hold a reference (Step::get_ref / rel_ref).
//
// Thread safety: needs external locking. Fields change under the step lock (Step::writeLock);
// machineStatus is processed under statusLock; admission runs under the starter table's lock.
#ifndef QV_STARTD_STARTDSTEP_H
#define QV_STARTD_STARTDSTEP_H

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "lib/string.h"
#include "qvapi/files/StatusFileStore.h"
#include "qvapi/model/Step.h"
#include "qvapi/thread/Semaphore.h"

class Context;

class StartdStep : public Step {
 public:
  // Values of state (set only by change_state, except the initial 1).
  enum State {
    ACCEPTED = 0x1, RUNNING = 0x2, KILLING = 0x4, VACATING = 0x8, SUSPENDED = 0x10,
    RECOVERY = 0x80, PENDING = 0x800, COMPLETED = 0x1000, ENDING = 0x4000,
  };
  // Bits of flags.
  enum FlagBits { STARTER_STARTED = 0x4, REBUILT_ENDED = 0x8000 };

  explicit StartdStep(int initialFlags = 0);
  ~StartdStep() override;
  static Context* createStartdStep();

  // 0 ready; 1 this machine is not among the step's machines (logged).
  int initialize();
  // The JobStart decision, under the starter table's lock: 1 accepted (status file made and
  // written), 2 ignored (same step and dispatch time active or ended here), -1 refused (active
  // with another dispatch time), 0 the status file could not be made or written.
  int accept_start_job_request();
  // Starts (or takes) a starter for the step: its pid, 0 on failure. Called under the step lock.
  int start_job();
  void rejectJob(int reason, const string& text);
  void doRejectJob(int reason, const string& text);
  static int64_t limitsFactor(int64_t limit, int initiators);
  // The text of a reject reason ("" for a reason without one).
  static string rejectText(int reason);

  void delete_files();
  // Whether the step's status here is no longer active.
  bool isTerminated() const;
  // A status file of this step in "terminated" carries the same dispatch time.
  bool alreadyTerminated() const;
  void change_state(int newState);
  // Writes the admission records of the status file: 0 written, 2 a save failed.
  int saveToFile();
  // Sends the step's status to its destination: status forwarding is later work (logged).
  void processStatus();
  int isPrimaryNode();

  const string& stepId() const { return id_; }
  pid_t starterPid() const { return starterPid_; }
  int stateWord() const { return state_; }
  int flagsWord() const { return flags_; }
  const string& className() const { return className_; }
  int initiators() const { return initiators_; }
  int64_t cpuHardLimit() const { return cpuHardLimit_; }
  int64_t cpuSoftLimit() const { return cpuSoftLimit_; }
  Status* machineStatusEntry() const { return machineStatus_; }
  StatusFileStore* statusFile() const { return statusFile_.get(); }
  // The machine that sent the JobStart (the step's host part for a rebuilt one).
  const string& dispatcher() const { return dispatcher_; }
  void setDispatcher(const string& m) { dispatcher_ = m; }
  void setPurge(const string& host, int port) {
    purgeHost_ = host;
    purgePort_ = port;
  }

  Semaphore statusLock{1, 0};

 private:
  string id_;
  pid_t starterPid_ = 0;
  int state_ = ACCEPTED;
  int flags_;
  string className_;
  int stateTimer_ = 0;
  int64_t cpuHardLimit_ = -1;
  int64_t cpuSoftLimit_ = -1;
  int startTime_ = 0;
  int userId_ = -1;
  string userName_;
  Status* machineStatus_ = nullptr;  // the step's list owns it
  std::unique_ptr<StatusFileStore> statusFile_;
  int initiators_ = 0;
  int primaryNode_ = -1;
  string purgeHost_;
  int purgePort_ = -1;
  string dispatcher_;
};

// The step's task count on this machine: the initiators of its nodes (at least 1).
int stepInitiatorCount(Step& s);

// "job_status.<id>" and "job_usage.<id>" in dir.
string statusFilePath(const string& dir, const string& stepId);
string usageFilePath(const string& dir, const string& stepId);

#endif

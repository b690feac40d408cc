// Status: the state of one step on one machine (its entry in the step's machine-status
// list): the status code and the previous one, flags, messages with levels, the exit status
// and the task and starter usage.
//
// Codes: 0 NONE, 1 PENDING (held / initial), 2 READY, 3 STARTING (some tasks running),
// 4 RUNNING, 5 SUSPENDED, 8 REMOVE_SENT, 10 VACATE_SENT, 11 COMPLETED, 12 REJECTED,
// 13 REMOVED, 14 and 15 VACATED, 16 REMOVED_BY_SYSTEM, 17 UNKNOWN, 18 PREEMPTED,
// 19 PREEMPTING, 20 RESUMING. Active = 1-5 and 18-20; terminated = not active.
//
// Thread safety: needs external locking (the owning step's lock).
#ifndef QV_MODEL_STATUS_H
#define QV_MODEL_STATUS_H

#include "qvapi/model/Usage.h"

class StatusFile;

class Status : public ModelContext {
 public:
  enum state_code {
    NONE = 0, PENDING = 1, READY = 2, STARTING = 3, RUNNING = 4, SUSPENDED = 5,
    REMOVE_SENT = 8, VACATE_SENT = 10, COMPLETED = 11, REJECTED = 12, REMOVED = 13,
    VACATED = 14, VACATED_2 = 15, REMOVED_BY_SYSTEM = 16, UNKNOWN = 17, PREEMPTED = 18,
    PREEMPTING = 19, RESUMING = 20,
  };
  // Message levels of setMessage.
  enum { MSG_INFO = 1, MSG_ERROR = 2 };

  Status() = default;
  explicit Status(const char* machine) : machine_(machine) {}
  int sub_type() const override { return QV_Status; }
  void visitFields(FieldVisitor& v) override;

  // The name of a code ("RUNNING"); "UNKNOWN" for a code without one.
  static const char* stateName(int code);
  static bool isActive(int code) { return (code >= 1 && code <= 5) || (code >= 18 && code <= 20); }

  int state() const { return state_; }
  int previousState() const { return previous_; }
  // Makes code the state, the current one the previous. 0.
  int state(int code);
  bool isTerminated() const { return !isActive(state_); }
  // A step that is starting or running there can be preempted.
  bool isPreemptable() const { return state_ == STARTING || state_ == RUNNING; }

  const string& machine() const { return machine_; }
  void setMachine(const char* m) { machine_ = m; }
  int flags() const { return flags_; }
  void setFlags(int f) { flags_ = f; }
  int pendingStore() const { return pendingStore_; }
  void setPendingStore(int f) { pendingStore_ = f; }
  int64_t startTime() const { return startTime_; }
  void setStartTime(int64_t t) { startTime_ = t; }
  int exitStatus() const { return exitStatus_; }
  void exitStatus(int waitStatus) { exitStatus_ = waitStatus; }

  // Adds a message at a level (MSG_INFO or MSG_ERROR; another level is taken as MSG_ERROR).
  void setMessage(const char* text, int level);
  const std::vector<string>& messages() const { return messages_; }
  const std::vector<int>& messageLevels() const { return levels_; }
  void clearMessages();

  Rusage& taskRusage() { return taskUsage_; }
  Rusage& starterRusage() { return starterUsage_; }
  // Adds a child's usage to the task usage.
  void accumRusage(const Rusage& r) { taskUsage_.accumulate(r); }
  void setStarterRusage(const Rusage& r);
  // Takes every routed value of a newer report of the same machine.
  int update(Status& newer) { return assignFrom(newer); }
  // Back to the state before the last change.
  void restoreStatus() { state_ = previous_; }

  // Not owned; the status file and dispatch usage live with their step on this machine.
  StatusFile* statusFile() const { return statusFile_; }
  void setStatusFile(StatusFile* f) { statusFile_ = f; }
  DispatchUsage* dispatchUsage() const { return dispatchUsage_; }
  void setDispatchUsage(DispatchUsage* d) { dispatchUsage_ = d; }

 private:
  int state_ = PENDING;
  int previous_ = PENDING;
  int flags_ = 0;
  int pendingStore_ = 0;
  string machine_;
  std::vector<string> messages_;
  std::vector<int> levels_;
  int64_t startTime_ = 0;
  int exitStatus_ = 0;
  Rusage taskUsage_;
  Rusage starterUsage_;
  StatusFile* statusFile_ = nullptr;
  DispatchUsage* dispatchUsage_ = nullptr;
};

#endif

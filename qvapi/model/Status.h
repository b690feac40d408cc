// Status: the state of one step on one machine (its entry in the step's machine-status
// list): the status code and the previous one, flags, messages with levels, the exit status
// and the task and starter usage, and the usage record of the dispatch with its accounting
// events (present only when the sender attached one).
//
// Codes: 0 NONE, 1 PENDING (held / initial), 2 READY, 3 STARTING (some tasks running),
// 4 RUNNING, 5 SUSPENDED, 8 REMOVE_SENT, 10 VACATE_SENT, 11 COMPLETED, 12 REJECTED,
// 13 REMOVED, 14 and 15 VACATED, 16 REMOVED_BY_SYSTEM, 17 UNKNOWN, 18 PREEMPTED,
// 19 PREEMPTING, 20 RESUMING. Active = 1-5 and 18-20; terminated = not active.
//
// On an execution machine the startd and the starter attach the step's status file
// (setStatusFile); from then on every change below that carries a status file record is
// also saved there (record numbers in StatusRecordStore.h), and restoreStatus() reads them
// back after a restart. A change always takes effect in memory; the result says whether the
// file got it: 0 saved (or no file attached), 2 the status file was not written.
//
// Thread safety: needs external locking (the owning step's lock, or the step's status lock
// on the startd).
#ifndef QV_MODEL_STATUS_H
#define QV_MODEL_STATUS_H

#include "qvapi/model/StatusRecordStore.h"
#include "qvapi/model/Usage.h"

class Status : public ModelContext {
 public:
  enum state_code {
    NONE = 0,
    PENDING = 1,
    READY = 2,
    STARTING = 3,
    RUNNING = 4,
    SUSPENDED = 5,
    REMOVE_SENT = 8,
    VACATE_SENT = 10,
    COMPLETED = 11,
    REJECTED = 12,
    REMOVED = 13,
    VACATED = 14,
    VACATED_2 = 15,
    REMOVED_BY_SYSTEM = 16,
    UNKNOWN = 17,
    PREEMPTED = 18,
    PREEMPTING = 19,
    RESUMING = 20,
  };
  // Message levels of setMessage.
  enum { MSG_INFO = 1, MSG_ERROR = 2 };
  // Results of the saving operations.
  enum { kSaved = 0, kNotWritten = 2 };
  // restoreStatus() failures.
  enum { kNoStatusFile = -1, kStateAbsent = -2, kUnreadable = -3 };

  Status() = default;
  explicit Status(const char* machine) : machine_(machine) {}
  int sub_type() const override { return QV_Status; }
  void visitFields(FieldVisitor& v) override;

  // The name of a code ("RUNNING"); "UNKNOWN" for a code without one.
  static const char* stateName(int code);
  static bool isActive(int code) { return (code >= 1 && code <= 5) || (code >= 18 && code <= 20); }

  int state() const { return state_; }
  int previousState() const { return previous_; }
  // Makes code the state and the current one the previous; saves both. 0 or 2.
  int state(int code);
  // Puts back the state before the last change (a store that failed, say). Not saved: the
  // caller saves with state() when the file must follow.
  void revertState() { state_ = previous_; }
  bool isTerminated() const { return !isActive(state_); }
  // A step that is starting or running there can be preempted.
  bool isPreemptable() const { return state_ == STARTING || state_ == RUNNING; }

  const string& machine() const { return machine_; }
  void setMachine(const char* m) { machine_ = m; }
  int flags() const { return flags_; }
  void setFlags(int f) { flags_ = f; }
  // Set while a status was stored but not yet applied; recovery applies such statuses again.
  int pendingStore() const { return pendingStore_; }
  int setPendingStore(int f);
  int64_t startTime() const { return startTime_; }
  int startTime(int64_t t);
  int exitStatus() const { return exitStatus_; }
  int exitStatus(int waitStatus);

  // Adds a message at a level (MSG_INFO or MSG_ERROR; another level is taken as MSG_ERROR)
  // and saves the whole message list. 0 or 2.
  int setMessage(const char* text, int level);
  const std::vector<string>& messages() const { return messages_; }
  const std::vector<int>& messageLevels() const { return levels_; }
  int clearMessages();

  Rusage& taskRusage() { return taskUsage_; }
  Rusage& starterRusage() { return starterUsage_; }
  // Adds a child's usage to the task usage and saves the sum. 0 or 2.
  int accumRusage(const Rusage& r);
  // Replaces the starter usage and saves it. 0 or 2.
  int setStarterRusage(const Rusage& r);
  // Takes every routed value of a newer report of the same machine (its dispatch usage record
  // is then shared, not copied).
  int update(Status& newer) { return assignFrom(newer); }

  // Reads this record's own records back from the attached status file: the state is
  // required; every other record keeps its current value when it was never saved. 0 read;
  // kNoStatusFile, kStateAbsent or kUnreadable (a record that could not be read or makes no
  // sense) — then nothing here has changed.
  int restoreStatus();

  // Not owned: the status file lives with its step on this machine, and whoever attaches
  // it detaches it (null) before freeing it.
  StatusRecordStore* statusFile() const { return statusFile_; }
  void setStatusFile(StatusRecordStore* f) { statusFile_ = f; }
  // The dispatch's usage record with its accounting events; null when none is attached. It
  // travels with the status (a receiver gets its own decoded copy). setDispatchUsage takes a
  // reference on d (null detaches) and releases the one it held; d must be a heap record.
  DispatchUsage* dispatchUsage() const { return dispatchUsage_.get(); }
  void setDispatchUsage(DispatchUsage* d) { dispatchUsage_.set(d); }
  // The adapter windows the step holds on this machine, one text per adapter usage in the
  // form of QvWindowUsage (qvapi/machine/StepSwitchTables.h). Empty for a step without
  // switch windows; an empty list is not sent, so such a status travels as before.
  const std::vector<string>& windowUsages() const { return windowUsages_; }
  void setWindowUsages(const std::vector<string>& u) { windowUsages_ = u; }

  Element* fetch(int spec) override;
  using ModelContext::fetch;

  // The text form of a message list in the status file, and its reading: false for a text
  // that is not one (out untouched).
  static string encodeMessages(const std::vector<string>& texts, const std::vector<int>& levels);
  static bool decodeMessages(const string& text, std::vector<string>& texts, std::vector<int>& levels);

 private:
  // Each: kSaved with no file attached or when written, else kNotWritten.
  int saveInt(int record, int v);
  int saveMessages();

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
  StatusRecordStore* statusFile_ = nullptr;
  Ref<DispatchUsage> dispatchUsage_;
  std::vector<string> windowUsages_;

 protected:
  bool fetchesItself(int spec) const override { return spec == QV_SPEC_STATUS_WINDOW_USAGES; }
};

#endif

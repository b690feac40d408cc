// StatusMgr: the starter's keeper of what a starter in recovery mode must know of the step on
// this machine, kept in the step's status file as each fact changes:
//   7    exclusive-use accounting is on (its stop program is owed), 0 or 1;
//   8, 9 the administrator's epilog and the user environment epilog are owed, 0 or 1;
//   10   switch tables are loaded here, 0 or 1, and with it 104, each loaded window with the
//        logical id of its adapter (one record per window, appended);
//   25   resource sets are allocated for the step, 0 or 1 (never cleared before the step
//        ends), and with it 106, the blank-separated names of those sets;
//   19-22 the last checkpoint: in progress (0 or 1), its start time, its end time and its
//        return code (the end time and code are 0 from a checkpoint's start to its end).
// restore() reads them back in that order, the checkpoint records last. The files of older
// starters lack some of them: an absent record reads as its default (nothing owed, loaded or
// allocated, no checkpoint), and the reading goes on, so a later record is never lost to an
// earlier absent one.
//
// It also keeps, in memory only, what the run sequence needs to know of the step's stages:
// the task instances' states (and the task processes counted as running), whether the
// starter itself signalled a soft limit, and the marks of a checkpoint (one that ends the
// step is under way, the soft and hard checkpoint limits reached, a vacate owed once it ends).
//
// Without a status file (a starter that holds no step yet) the facts are kept and nothing is
// written.
//
// Thread safety: owned by the starter's one thread.
#ifndef QV_STARTER_STATUSMGR_H
#define QV_STARTER_STATUSMGR_H

#include <stdint.h>

#include <vector>

#include "lib/string.h"
#include "qvapi/files/StatusFile.h"
#include "starter/TaskStates.h"

class QvSwitchTable;

class StatusMgr {
 public:
  enum {
    kRecKxAcct = 7,
    kRecEpilogOwed = 8,
    kRecUeEpilogOwed = 9,
    kRecSwitchTablesLoaded = 10,
    kRecCkptInProgress = 19,
    kRecCkptStart = 20,
    kRecCkptEnd = 21,
    kRecCkptRc = 22,
    kRecRsetAllocated = 25,
    kRecAdapterWindow = 104,
    kRecRsetList = 106
  };
  // What restore() could not read as needed.
  enum RestoreGap { NO_GAP = 0, NO_WINDOWS = 1, NO_RSET_LIST = 2 };

  // The checkpoint records as last saved or restored.
  struct CkptRecord {
    int inProgress = 0;
    int start = 0;
    int end = 0;
    int rc = 0;
  };
  // The marks of a checkpoint; none is in the status file.
  struct CkptMarks {
    bool endsStep = false;     // a checkpoint that ends the step is under way
    bool softLimit = false;    // the soft checkpoint time limit was reached
    bool hardLimit = false;    // the hard checkpoint time limit was reached
    bool vacateAfter = false;  // a flush came while the checkpoint ran
  };

  explicit StatusMgr(StatusFile* file) : file_(file) {}
  // The step's status file from now on (a manager made before the step had one). What is kept
  // so far stays and is not written: it is what the run knows, the file what it has recorded.
  void attachFile(StatusFile* file) { file_ = file; }

  // The task instances of the step on this machine with their states and the rules they
  // follow (TaskStates.h), and the task processes counted as running.
  TaskStates& tasks() { return tasks_; }
  const TaskStates& tasks() const { return tasks_; }
  // The starter sent a soft limit's signal to the step's live processes.
  void softLimitSignalled() { softLimitSignalled_ = true; }
  bool wasSoftLimitSignalled() const { return softLimitSignalled_; }

  // A checkpoint starts: 19 := inProgress, 20 := start, 21 := 0, 22 := 0, in that order.
  void saveCkptStartData(int inProgress, int start);
  // A checkpoint ended: 19 := inProgress, 21 := end, 22 := rc, in that order (20 stays).
  void saveCkptEndData(int inProgress, int end, int rc);
  const CkptRecord& ckptRecord() const { return ckpt_; }
  CkptMarks& ckptMarks() { return marks_; }
  const CkptMarks& ckptMarks() const { return marks_; }

  // The epilogs: owed once their prolog is about to start, no longer once they have run.
  void prologProcessingStarted() { runEpilog(true); }
  void uePrologProcessingStarted() { runUeEpilog(true); }
  void runEpilog(bool owed);
  void runUeEpilog(bool owed);
  bool epilogOwed() const { return epilogOwed_; }
  bool ueEpilogOwed() const { return ueEpilogOwed_; }
  // A recovery starter that cannot run the user environment epilog owes it no more; nothing
  // is written (the earlier starter's record stays as it was).
  void forgetUeEpilog() { ueEpilogOwed_ = false; }

  void kxAcctEnabled() { saveFlag(kRecKxAcct, kxAcctOn_, true); }
  void kxAcctDisabled() { saveFlag(kRecKxAcct, kxAcctOn_, false); }
  bool kxAcctOn() const { return kxAcctOn_; }

  // The entries of part on the adapter (logical id, network id) are loaded: record 10 := 1,
  // and each window is appended as record 104.
  void switchTableLoaded(const QvSwitchTable& part, int logicalId, uint64_t networkId);
  void switchTableUnloaded();
  bool switchTablesLoaded() const { return switchTablesLoaded_; }
  // Every recorded (window, adapter) pair, in the order recorded.
  const std::vector<StatusFile::_adapter_window>& adapterWindows() const { return windows_; }
  // The recorded windows of one adapter, in the order recorded.
  std::vector<int> adapterWindowList(int logicalId) const;

  void rsetAllocated(const string& list);
  const string& rsetList() const { return rsetList_; }
  bool rsetsAllocated() const { return rsetAllocated_; }

  // Reads records 8, 9, 7, 10, [104 when 10 is 1], 25, [106 when 25 is 1], 19, 20, 21, 22.
  // An absent record is its default (0). Loaded switch tables without a window record read
  // as none loaded (record 10 is then written 0), and allocated sets without their list keep
  // the mark with an empty list. The answer is NO_GAP, or the gaps met (bits of RestoreGap).
  int restore();

 private:
  void saveFlag(int record, bool& field, bool value);
  void saveInt(int record, int value);

  StatusFile* file_;
  bool epilogOwed_ = false;
  bool ueEpilogOwed_ = false;
  bool kxAcctOn_ = false;
  bool switchTablesLoaded_ = false;
  bool rsetAllocated_ = false;
  std::vector<StatusFile::_adapter_window> windows_;
  string rsetList_;
  TaskStates tasks_;
  bool softLimitSignalled_ = false;
  CkptRecord ckpt_;
  CkptMarks marks_;
};

#endif

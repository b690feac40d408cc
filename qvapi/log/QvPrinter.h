// A program's printer: the debug flags that select lines and the destinations that receive
// them. The first destination takes every line whose mask (less its modifier bits) shares a bit
// with the printer's flags, and D_ALWAYS is always among those flags. Further destinations
// (a command's stderr printer, say) take the lines that share a bit with their own flags.
//
// Held lines: between holdLines() and the matching releaseLines() a log file destination keeps
// the lines in its buffer and writes them together: when the buffer is full, at a D_ALWAYS
// line (which leaves with every line before it), at flushPrint(), before a fork, and when the
// last hold is released. Holds nest and may come from several threads at once; lines of other
// threads are held with them, in the order they were printed. A burst of trace lines (a
// negotiation cycle at D_NEGOTIATE) so costs a write for some hundreds of lines, not one each.
// A forked child starts with no hold, so what it logs before its exec or _exit is written.
//
// Thread safety: thread-safe; one mutex (the printer lock, mu_) serialises every write, so
// each line reaches a destination in one piece.
#ifndef QV_LOG_QVPRINTER_H
#define QV_LOG_QVPRINTER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "qvapi/base/Mutex.h"
#include "qvapi/log/DaemonLog.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/PrinterObj.h"

class QvPrinter {
 public:
  // Takes ownership of obj (null: standard error).
  QvPrinter(PrinterObj* obj, uint64_t flags);
  ~QvPrinter();
  QvPrinter(const QvPrinter&) = delete;
  QvPrinter& operator=(const QvPrinter&) = delete;

  // Makes log (owned) the first destination, opens it, and sets the flags to flags plus the
  // names of the log's flag text. Returns 0, or <0 when the log cannot be opened (the old
  // destination then stays).
  int initialize(uint64_t flags, DaemonLog* log);
  // Adds a destination (owned) that takes the lines sharing a bit with destFlags.
  void addDestination(PrinterObj* obj, uint64_t destFlags);

  uint64_t flags() const { return flags_.load(std::memory_order_relaxed); }
  void setFlags(uint64_t flags);
  // Every bit some destination takes: the flags and the further destinations' own.
  uint64_t selectMask() const { return flags() | extraFlags_.load(std::memory_order_relaxed); }
  // Sets the flags from a list of debug names separated by blanks or commas; unknown names are
  // logged and ignored. Returns the number of unknown names.
  int set_debug_flags(const char* names);

  // Whether a line with this mask goes to any destination.
  bool selects(uint64_t mask) const;
  // Writes text to every destination that selects mask. Returns the number of destinations
  // written.
  int print(uint64_t mask, const char* text, int len);
  // Appends a file to the first destination under the printer lock.
  int dcopy(const char* path);
  void disablePrint();
  void enablePrint();
  // Whether the first destination prints (false between disablePrint and enablePrint).
  bool printEnabled() const;
  // The save directory of the first destination when it is a DaemonLog (null or "" for
  // none). Returns 0, or -1 when the first destination is no DaemonLog.
  int setLogSaveDir(const char* dir);
  // Called with the intended path and errno when the first destination (a DaemonLog) cannot
  // move a full log into its save directory: at most once per setLogSaveDir. It runs once the
  // printer lock is released, on the thread whose line filled the log, so it may log and queue
  // transactions. Returns 0, or -1 when the first destination is no DaemonLog.
  int setLogSaveFailureHook(std::function<void(const char* path, int err)> hook);
  int flushPrint();
  // See "Held lines" above. releaseLines() without a hold does nothing.
  void holdLines();
  void releaseLines();
  // Whether a hold is open.
  bool linesHeld() const;
  // The first destination's name ("stdout", a log path ...).
  string getName() const;

  // Held across fork() by the logging layer's fork handlers, so a child never starts with the
  // printer lock taken by a thread that does not exist in it.
  // lockForFork also sends the held lines, so that the child's buffer starts empty and no line
  // is written twice. The child gives the lock back with unlockInForkChild, which drops every
  // hold: nobody in the child releases the holds of its parent's threads.
  void lockForFork() ACQUIRE(mu_);
  void unlockAfterFork() RELEASE(mu_) { mu_.unlock(); }
  void unlockInForkChild() RELEASE(mu_);

 private:
  struct Dest {
    std::unique_ptr<PrinterObj> obj;
    uint64_t flags;  // 0 for the first destination: it follows flags_
  };
  bool destSelects(const Dest& d, uint64_t bits) const REQUIRES(mu_);
  // Runs the save-failure hook for a failure the last write under the lock noted.
  void reportSaveFailure() EXCLUDES(mu_);

  std::atomic<uint64_t> flags_;
  // The further destinations' flags together, so that a line none of them takes is turned
  // away without the printer lock (most trace calls in a daemon are such lines).
  std::atomic<uint64_t> extraFlags_{0};
  mutable Mutex mu_;                         // the printer lock
  std::vector<Dest> dests_ GUARDED_BY(mu_);  // never empty
  int holds_ GUARDED_BY(mu_) = 0;            // open holdLines() calls
  std::function<void(const char*, int)> saveFailureHook_ GUARDED_BY(mu_);
  // A save failure noted by the log under the lock, not yet reported (written under mu_ by the
  // log's own hook, which the analysis cannot follow into). The flag is also read without the
  // lock, so a line that saved nothing costs no second locking.
  std::atomic<bool> saveFailed_{false};
  string saveFailedPath_;
  int saveFailedErr_ = 0;
};

// Parses a list of debug names (blanks or commas between them) into a mask; each unknown name
// is appended to unknown (blank separated) when given. Returns the mask.
uint64_t debug_flags_from_names(const char* names, string* unknown = nullptr);

#endif

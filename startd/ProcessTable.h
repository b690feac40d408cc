// ProcessTable: a snapshot of the machine's processes read from /proc, used to total the CPU
// time and page faults of each step: the step's starter and every process below it.
//
// One pass is walk_tree(), then collect_job_usage() for each starter, then freeNodes(). The
// readings grow before they are written past their end, so a machine with more processes
// than the initial room is read whole; a process that ends between the directory listing and
// the reading of its stat file is skipped. Stat fields after the name are parsed from the
// last ')', so a name holding blanks or parentheses keeps the fields in place. Every path is
// under a root directory ("/proc" by default) that tests point at fixtures.
//
// Thread safety: needs external locking: callers hold lock() for writing from walk_tree()
// through the last collect_job_usage() and freeNodes(). Lock order: the process table lock
// before the starter table's.
#ifndef QV_STARTD_PROCESSTABLE_H
#define QV_STARTD_PROCESSTABLE_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "lib/string.h"
#include "qvapi/model/Usage.h"
#include "qvapi/thread/Semaphore.h"

// One process as its stat file gives it.
struct ProcInfo {
  int pid = 0;
  int ppid = 0;
  int uid = 0;  // not read
  char state = 0;
  unsigned flags = 0;
  int utime = 0, stime = 0, cutime = 0, cstime = 0;  // clock ticks
  uint32_t minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0, nswap = 0, cnswap = 0;
  char name[16] = {};
};

struct ProcessTableEntry {
  int pid = 0;
  int ppid = 0;
  char name[64] = {};
  const ProcInfo* info = nullptr;
  bool hasUsage = false;
  rusage64 own{};       // the process's own usage (after get_usage)
  rusage64 children{};  // its terminated children's usage

  void clear();
  void free_node() { hasUsage = false; }
  int GetStatus(const ProcInfo& p);
  void GetProcName();
  void SetProcName();
  // Converts the reading's ticks into the two usage records.
  void get_usage(int clockTicks);
  int ckptUserTime() const { return 0; }
};

class ProcessTable {
 public:
  static constexpr int kInitialRoom = 2048;
  static constexpr int kExpectedItems = 41;

  explicit ProcessTable(const string& procRoot = "/proc", int clockTicks = 0);

  Semaphore& lock() RETURN_CAPABILITY(lock_) { return lock_; }
  void setProcRoot(const string& root) { procRoot_ = root; }
  // The machine factor applied to each usage record before it is added (none by default).
  void setScale(std::function<void(rusage64&)> scale) { scale_ = std::move(scale); }

  // Re-reads every process. 1 when the table was filled, 0 when the pass failed.
  int walk_tree() REQUIRES(lock_);
  // Fills the readings from the stat files. 1, or 0 when the pass failed.
  int GetProcInfo() REQUIRES(lock_);
  // Parses one stat file's text into p.
  static void setFieldsFromStat(ProcInfo& p, const char* text);

  // Adds the starter's own usage into own, and its terminated children's plus everything
  // below it into children. 0, or -1 when the starter is not in the table.
  int collect_job_usage(pid_t starter, Rusage& own, Rusage& children) REQUIRES(lock_);
  // Adds the live and terminated-children usage of every descendant of pid into children.
  void scan_tree(pid_t pid, Rusage& children) REQUIRES(lock_);
  void freeNodes() REQUIRES(lock_);

  int count() const REQUIRES(lock_) { return count_; }
  int entryRoom() const REQUIRES(lock_) { return static_cast<int>(entries_.size()); }
  int readingRoom() const REQUIRES(lock_) { return static_cast<int>(readings_.size()); }
  const ProcessTableEntry* find(pid_t pid) const REQUIRES(lock_);
  int clockTicks() const { return ticks_; }

 private:
  int readOne(const string& name) REQUIRES(lock_);
  // Adds part into total; logs with the texts given when the data is not valid.
  void add(Rusage& total, const rusage64& part);

  // Set before the first pass (by the constructor, the starter table's constructor, tests) and
  // only read by the passes: not guarded.
  string procRoot_;
  int ticks_;
  std::function<void(rusage64&)> scale_;

  Semaphore lock_{1, 0};
  // The snapshot, written by walk_tree() and read until freeNodes(): under lock_.
  std::vector<ProcessTableEntry> entries_ GUARDED_BY(lock_);
  int first_ GUARDED_BY(lock_) = 0;
  int end_ GUARDED_BY(lock_) = 0;
  int count_ GUARDED_BY(lock_) = 0;
  std::vector<ProcInfo> readings_ GUARDED_BY(lock_);
  bool ready_ GUARDED_BY(lock_) = false;
};

// The tick rate the startd divides /proc's tick counts by.
extern int QV_CLK_TCK;

#endif

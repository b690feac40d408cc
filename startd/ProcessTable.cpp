/*
 * Turns the stat files under the root directory into a flat table of processes and adds up CPU
 * time and faults for a starter and its descendants. walk_tree() has the readings filled first and
 * only then points the entries at them, since growing the readings can move them.
 * collect_job_usage() finds the starter, converts its ticks, applies the scale and adds the
 * results to the caller's totals; scan_tree() then does the same for the processes below it by
 * following parent pids. These steps share the entries and the first_/end_ range, which the next
 * successful pass replaces.
 */
#include "startd/ProcessTable.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

// sysconf() gives -1 on failure; the constructor replaces a rate that is not above 0 with 100.
int QV_CLK_TCK = static_cast<int>(sysconf(_SC_CLK_TCK));

namespace {

constexpr uint64_t kTrace = D_ACCOUNT_DETAIL;

// Splits off the whole seconds, then scales the remainder: 250 ticks at 100 a second are 2 s plus
// 50 * 10000 us, so 2500000. The rate must not be 0, which get_usage() checks beforehand. 1000000
// / rate drops its fraction, so a rate that does not divide a million loses a little on the
// remainder.
int64_t ticksToUsec(int ticks, int rate) {
  int64_t sec = ticks / rate;
  int64_t usec = static_cast<int64_t>(ticks % rate) * (1000000 / rate);
  return sec * 1000000 + usec;
}

int secOf(int64_t usec) { return static_cast<int>(usec / 1000000); }
int usecOf(int64_t usec) { return static_cast<int>(usec % 1000000); }

// Zero passes, so a record that get_usage() left empty counts as valid.
bool validUsage(const rusage64& r) { return r.utime_usec >= 0 && r.stime_usec >= 0; }

}  // namespace

// ---- entries -----------------------------------------------------------------------------------

void ProcessTableEntry::clear() {
  pid = 0;
  ppid = 0;
  memset(name, 0, sizeof name);
  info = nullptr;
  free_node();
}

// Keeps the address of p, not a copy: p must stay in place for as long as the entry's name or
// usage is still to be worked out from it.
int ProcessTableEntry::GetStatus(const ProcInfo& p) {
  info = &p;
  pid = p.pid;
  ppid = p.ppid;
  return 1;
}

void ProcessTableEntry::GetProcName() {
  // The state comes from the reading, so GetStatus() has to run first. A zombie is marked as such
  // even though its stat file still gives a name.
  if (info != nullptr && info->state == 'Z')
    snprintf(name, sizeof name, "*zombie*");
  else if (pid == 0)
    snprintf(name, sizeof name, "*kernel*");
  else
    SetProcName();
}

void ProcessTableEntry::SetProcName() {
  memset(name, 0, sizeof name);
  if (info != nullptr) memcpy(name, info->name, sizeof info->name);
  name[sizeof info->name - 1] = '\0';
}

void ProcessTableEntry::get_usage(int rate) {
  // Both records are zeroed before the early return, so an entry without a reading, or a rate of 0
  // or less, yields zero usage rather than figures from an earlier call.
  own = rusage64{};
  children = rusage64{};
  hasUsage = true;
  if (info == nullptr || rate <= 0) return;
  own.utime_usec = ticksToUsec(info->utime, rate);
  own.stime_usec = ticksToUsec(info->stime, rate);
  own.minflt = info->minflt;
  own.majflt = info->majflt;
  own.nswap = info->nswap;
  children.utime_usec = ticksToUsec(info->cutime, rate);
  children.stime_usec = ticksToUsec(info->cstime, rate);
  children.minflt = info->cminflt;
  children.majflt = info->cmajflt;
  children.nswap = info->cnswap;
}

// ---- the table -----------------------------------------------------------------------------------

ProcessTable::ProcessTable(const string& procRoot, int clockTicks)
    : procRoot_(procRoot), ticks_(clockTicks > 0 ? clockTicks : QV_CLK_TCK) {
  if (ticks_ <= 0) ticks_ = 100;
  entries_.resize(kInitialRoom);
  readings_.resize(kInitialRoom);
  ready_ = true;
}

void ProcessTable::setFieldsFromStat(ProcInfo& p, const char* text) {
  p = ProcInfo{};
  sscanf(text, "%d", &p.pid);
  // The name runs from the first '(' to the last ')': it may hold blanks and parentheses.
  const char* open = strchr(text, '(');
  const char* close = strrchr(text, ')');
  if (open != nullptr && close != nullptr && close > open) {
    size_t n = static_cast<size_t>(close - open - 1);
    // At most 15 characters are kept; p was zeroed above, so the 16th byte already ends the name.
    if (n > sizeof p.name - 1) n = sizeof p.name - 1;
    memcpy(p.name, open + 1, n);
  }
  const char* rest = close != nullptr ? close + 1 : text;
  // Fields 2 onwards, each after one blank.
  int field = 2;
  const char* at = rest;
  // Fields are numbered from 0, with pid as 0 and the name as 1. Each round steps over one blank,
  // reads the field there and runs on to the next blank: after the ')' of "7 (x) R 1", field 2 is
  // 'R' and field 3 is the parent pid 1. Fields the text does not reach stay 0.
  while (*at == ' ' && field <= 35) {
    at++;
    if (*at == '\n' || *at == '\0') break;
    switch (field) {
      case 2: p.state = *at; break;
      case 3: sscanf(at, "%d", &p.ppid); break;
      case 8: sscanf(at, "%u", &p.flags); break;
      case 9: sscanf(at, "%u", &p.minflt); break;
      case 11: sscanf(at, "%u", &p.majflt); break;
      case 13: sscanf(at, "%d", &p.utime); break;
      case 14: sscanf(at, "%d", &p.stime); break;
      case 15: sscanf(at, "%d", &p.cutime); break;
      case 16: sscanf(at, "%d", &p.cstime); break;
      case 35: sscanf(at, "%u", &p.nswap); break;
      default: break;
    }
    while (*at != ' ' && *at != '\n' && *at != '\0') at++;
    field++;
  }
}

// 1 read into the next reading, 0 skipped (the process ended), -1 the pass fails.
int ProcessTable::readOne(const string& name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s/stat", procRoot_.c_str(), name.c_str());
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ESRCH) return 0;  // ended since the listing
    dprintfx(D_FULLDEBUG | kTrace, "Cannot open %s file.\n", path);
    return -1;
  }
  char text[1024];
  ssize_t n = read(fd, text, sizeof text - 1);
  // Saved at once because close() may change errno, and ESRCH here means the process ended after
  // the open, which is a skip and not a failure.
  int err = errno;
  close(fd);
  if (n < 0 && err == ESRCH) return 0;
  if (n <= 0) {
    dprintfx(D_FULLDEBUG | kTrace, "Unable to read the %s file.\n", path);
    return -1;
  }
  text[n] = '\0';
  // pid and name are two items whatever the name holds; the rest are counted after it.
  const char* close = strrchr(text, ')');
  int items = 2;
  // One blank comes before each later item, so "7 (a b) R 1" counts 2 + 2 = 4; the blank inside
  // the name is not counted.
  for (const char* c = close != nullptr ? close + 1 : text; *c != '\0'; c++)
    if (*c == ' ') items++;
  if (close == nullptr) {
    items = 1;
    for (const char* c = text; *c != '\0'; c++)
      if (*c == ' ') items++;
  }
  if (items <= kExpectedItems - 1) {
    dprintfx(D_FULLDEBUG | kTrace, "Error: file %s has only %d item(s) instead of %d.\n", path, items, kExpectedItems);
    return -1;
  }
  if (count_ >= static_cast<int>(readings_.size())) {
    // Grow before writing past the end; the entries keep no pointers into the readings
    // between passes.
    readings_.resize(static_cast<size_t>(count_) + 1 + 100);
  }
  setFieldsFromStat(readings_[count_], text);
  count_++;
  return 1;
}

int ProcessTable::GetProcInfo() {
  count_ = 0;
  DIR* dir = opendir(procRoot_.c_str());
  if (dir == nullptr) {
    dprintfx(D_FULLDEBUG | kTrace, "Cannot open /proc directory.\n");
    return 0;
  }
  int rc = 1;
  while (dirent* e = readdir(dir)) {
    const char* n = e->d_name;
    // Only the leading characters are looked at: "123" and ".123" pass, while ".", ".." and "self"
    // do not.
    bool pidName =
        isdigit(static_cast<unsigned char>(n[0])) || (n[0] == '.' && isdigit(static_cast<unsigned char>(n[1])));
    if (!pidName) continue;
    // One unreadable file fails the whole pass, since a total with a process missing would look
    // complete. The loop is left by break so that the directory is still closed.
    if (readOne(n) < 0) {
      rc = 0;
      break;
    }
  }
  closedir(dir);
  return rc;
}

int ProcessTable::walk_tree() {
  dprintfx(kTrace, "WALK_TREE: (uid, euid) before open kernel files: (%d, %d)\n", static_cast<int>(getuid()),
           static_cast<int>(geteuid()));
  // On 0 the entries have not been filled from the new readings, so collect_job_usage() belongs
  // only after a return of 1.
  if (!ready_ || !GetProcInfo()) return 0;
  for (ProcessTableEntry& e : entries_) e.clear();
  size_t room = entries_.size();
  // Refits the entries when they are too few or more than twice the count. With room for 3001,
  // 1600 processes keep it (3001 is not above 3200), while 1000 bring it down to 1001. Pointers
  // returned by find() do not survive this.
  if (room < static_cast<size_t>(count_) + 1 || room > 2 * static_cast<size_t>(count_))
    entries_.assign(static_cast<size_t>(count_) + 1, ProcessTableEntry{});
  dprintfx(kTrace, "NumProcs = %d,  MAX_PROCS = %d, size = %d\n", count_, kInitialRoom,
           static_cast<int>(entries_.size()));
  first_ = 0;
  for (int i = 0; i < count_; i++) {
    entries_[i].GetStatus(readings_[i]);
    entries_[i].GetProcName();
  }
  end_ = count_;
  dprintfx(kTrace, "WALK_TREE: (uid, euid) after open kernel files: (%d, %d)\n", static_cast<int>(getuid()),
           static_cast<int>(geteuid()));
  return 1;
}

const ProcessTableEntry* ProcessTable::find(pid_t pid) const {
  for (int i = first_; i < end_; i++)
    if (entries_[i].pid == pid) return &entries_[i];
  return nullptr;
}

void ProcessTable::add(Rusage& total, const rusage64& part) {
  Rusage r;
  r.setUsage(part);
  total.accumulate(r);
}

int ProcessTable::collect_job_usage(pid_t starter, Rusage& own, Rusage& children) {
  ProcessTableEntry* e = const_cast<ProcessTableEntry*>(find(starter));
  if (e == nullptr) return -1;
  // The usage is worked out afresh from the ticks on each call, so collecting the same starter
  // again does not apply the scale twice.
  e->get_usage(ticks_);
  dprintfx(kTrace,
           "STARTD: starter usage before scaling: PID %d, NAME %s\n proc stime = %d.%06d, utime = %d.%06d\n term "
           "chldrn stime = %d.%06d, utime = %d.%06d\n",
           e->pid, e->name, secOf(e->own.stime_usec), usecOf(e->own.stime_usec), secOf(e->own.utime_usec),
           usecOf(e->own.utime_usec), secOf(e->children.stime_usec), usecOf(e->children.stime_usec),
           secOf(e->children.utime_usec), usecOf(e->children.utime_usec));
  if (scale_) {
    scale_(e->own);
    scale_(e->children);
  }
  if (!validUsage(e->own)) {
    dprintfx(D_ALWAYS, "STARTD: Invalid starter rusage data found in process tree\n");
    dprintfx(D_ALWAYS, "STARTD: %s%d %s%x\n  %s%d.%06d\n  %s%d.%06d\n", " pid - ", e->pid, " ru ptr -  ",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&e->own)), " ru_utime = ", secOf(e->own.utime_usec),
             usecOf(e->own.utime_usec), " ru_stime = ", secOf(e->own.stime_usec), usecOf(e->own.stime_usec));
  }
  add(own, e->own);
  if (!validUsage(e->children)) {
    dprintfx(D_ALWAYS, "ALWAYS: Invalid starter child rusage data found in process tree\n");
    dprintfx(D_ALWAYS, "ALWAYS: %s%d %s%x\n  %s%d.%06d\n  %s%d.%06d\n", " pid - ", e->pid, " cru ptr -  ",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&e->children)),
             " cru_utime = ", secOf(e->children.utime_usec), usecOf(e->children.utime_usec),
             " cru_stime = ", secOf(e->children.stime_usec), usecOf(e->children.stime_usec));
  }
  add(children, e->children);
  scan_tree(starter, children);
  return 0;
}

void ProcessTable::scan_tree(pid_t pid, Rusage& children) {
  // A breadth-first walk with the table as its queue: j takes the next parent, and the inner loop
  // appends that parent's children at filled. If 100 has children 101 and 102, and 102 has 103,
  // the table grows to 100, 101, 102, 103. The entries may be in any order, as they are searched
  // in full for each parent.
  std::vector<int> table(static_cast<size_t>(count_) + 1, 0);
  table[0] = pid;
  int filled = 1;
  dprintfx(kTrace, "scan_tree() : starter_pid = %d\n", static_cast<int>(pid));
  dprintfx(kTrace, "scan_tree() : sizeof(pid_table) = %d\n", static_cast<int>(table.size() * sizeof(int)));
  dprintfx(kTrace, "scan_tree() : Node    = %u\n", static_cast<unsigned>(first_));
  dprintfx(kTrace, "scan_tree() : EndNode = %u\n", static_cast<unsigned>(end_));
  bool overflow = false;
  for (int j = 0; j < filled && !overflow; j++) {
    for (int i = first_; i < end_; i++) {
      ProcessTableEntry& e = entries_[i];
      // A pid is its own parent only for the kernel's pseudo-process; never walk into it.
      if (e.ppid != table[j] || e.pid == table[j] || e.pid == 0) continue;
      // With pid itself in the table, as collect_job_usage() makes sure, it and its distinct
      // descendants take at most count_ slots. One more child means a pid came up twice, for
      // example through a loop of parents, and stopping here keeps the walk finite. What was added
      // before stays in the total.
      if (filled >= count_) {
        dprintfx(D_ALWAYS, "scan_tree() : Fatal error ... number of processes greater than %d ...\n", count_);
        overflow = true;
        break;
      }
      table[filled++] = e.pid;
      e.get_usage(ticks_);
      dprintfx(kTrace,
               "STARTD: active starter child usage before scaling for PID %d, PPID %d, NAME %s\n proc stime = "
               "%d.%06d, utime = %d.%06d\n term chldrn stime = %d.%06d, utime = %d.%06d\n",
               e.pid, e.ppid, e.name, secOf(e.own.stime_usec), usecOf(e.own.stime_usec), secOf(e.own.utime_usec),
               usecOf(e.own.utime_usec), secOf(e.children.stime_usec), usecOf(e.children.stime_usec),
               secOf(e.children.utime_usec), usecOf(e.children.utime_usec));
      if (scale_) {
        scale_(e.own);
        scale_(e.children);
      }
      if (!validUsage(e.own)) dprintfx(D_ALWAYS, "STARTD: Invalid rusage data found in process tree\n");
      // A zombie still has its own entry, and its time joins the parent's terminated-children
      // figures only once it has been waited for. Adding both records therefore counts a process
      // once within a consistent set of readings.
      add(children, e.own);
      if (!validUsage(e.children)) dprintfx(D_ALWAYS, "STARTD: Invalid child rusage data found in process tree\n");
      add(children, e.children);
    }
  }
  dprintfx(kTrace, "scan_tree() : Content of pid_table[] :\n");
  for (int j = 0; j < filled; j++) dprintfx(kTrace, "  %d\n", table[j]);
}

// Only the usage marks are dropped; the entries can still be found until the next walk_tree().
void ProcessTable::freeNodes() {
  for (int i = first_; i < end_; i++) entries_[i].free_node();
}

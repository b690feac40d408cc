// The master's watch on the file systems that hold this machine's working directories (log,
// save-logs, spool, execute, job and reservation history). Each file system gets one size
// monitor (free bytes) and one inode monitor (free inodes; none on a Reiser file system),
// however many of the directories lie on it. Each monitor carries three threshold pairs, checked
// in this order: terminate, suspend, notify.
//
// A threshold takes its low action once when a check finds the value below its lower value;
// the value must then rise above the upper value for the high action (the undo), and only then
// can the low action be taken again. A value equal to either bound does nothing.
//   notify:    a mail and a log line, on the way down and on the way back up;
//   suspend:   drains the schedd and the startd whose directories lie there and switches off
//              the logs, the saving of logs and the accounting whose directories lie there;
//              the high action undoes all of it;
//   terminate: the orderly shutdown of the master and its daemons.
//
// The file-system facts come from an injectable function (FileSystemMonitor::setStatFunction),
// so tests drive the values, the file-system ids and the file-system type.
//
// Thread safety: a monitor and its thresholds are owned by the FileSystemIntervalTimer that
// checks them; the timer runs one round at a time (its round lock), and a round is the only
// place a threshold changes. The stat function is set before monitoring starts.
#ifndef QV_MASTER_FILESYSTEMMONITOR_H
#define QV_MASTER_FILESYSTEMMONITOR_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/thread/IntervalTimer.h"

// What a check reads of a file system.
struct FsStatus {
  int64_t blockSize = 0;
  uint64_t freeBlocks = 0;  // every free block, those kept for the superuser included
  uint64_t freeInodes = 0;
  int fsid[2] = {0, 0};
  int64_t type = 0;
  bool sameFileSystem(const FsStatus& o) const { return fsid[0] == o.fsid[0] && fsid[1] == o.fsid[1]; }
};

// statfs of path into *out: 0, or -1 with errno set.
using FsStatFunction = std::function<int(const char* path, FsStatus* out)>;
// The system's statfs, from its 64-bit fields.
int systemStatFs(const char* path, FsStatus* out);

constexpr int64_t kReiserMagic = 0x52654973;

// A threshold keyword's value "low high": two 64-bit counts, negative ones included (-1 -1
// never fires); with bytes, each may carry a unit b, w, kb, mb, gb or tb (powers of 1024). An
// empty text gives -1 -1. false (and nothing set) for anything else.
bool parseFsThresholdPair(const char* text, bool bytes, int64_t* low, int64_t* high);
// The directory monitored for a history file: its path up to and including the last "/", "."
// without one, "" for an empty path.
string historyDirectory(const string& path);

// What the thresholds ask of the master (Master implements it; tests give a recorder).
// dest of the drain and resume orders: 1 schedd, 2 startd.
class FsMonitorOwner {
 public:
  virtual ~FsMonitorOwner() = default;
  virtual void mail_to_admin(const char* subject, const char* text, int lines) = 0;
  // Returns 1 when the owner's own printing was on before the call, else 0.
  virtual int enableLogs(int on) = 0;
  virtual void enableSavelogs(int on) = 0;
  virtual void enableAccounting(int on) = 0;
  virtual void enableReservationAccounting(int on) = 0;
  virtual void sendDrainCommand(int dest) = 0;
  virtual void sendResumeCommand(int dest) = 0;
  virtual void sigShutdown(int status = 0) = 0;
};

// One threshold pair of a monitor. The class names keep the system's spelling.
class Threshhold {
 public:
  enum Action { kNotify, kSuspend, kTerminate };

  // name: "File System Size" or "Available Inodes"; units: "B" or "". Starts above (state 1)
  // with previous = low + 1, so a first value below low acts at the first check.
  Threshhold(FsMonitorOwner* master, const char* name, const char* units, int64_t low, int64_t high);
  virtual ~Threshhold() = default;
  Threshhold(const Threshhold&) = delete;
  Threshhold& operator=(const Threshhold&) = delete;

  virtual Action action() const = 0;
  // The roles of the monitor's directories; only a suspend threshold records them.
  virtual void setLogs(int) {}
  virtual void setSavelogs(int) {}
  virtual void setSchedd(int) {}
  virtual void setStartd(int) {}
  virtual void setHistory(int) {}
  virtual void setReservationHistory(int) {}
  virtual void lowAction(const string& /*description*/) {}
  virtual void highAction(const string& /*description*/) {}

  // Hands one measured value to the threshold (see the file comment).
  void check(int64_t value, const string& description);
  void tellAdministrator(const char* subject, const string& text);

  // A threshold that replaces old at a reconfiguration (same file system, kind and action)
  // goes on from old's state: one that is below stays below, so its high action still comes
  // when the value rises above the new upper value.
  void takeStateOf(const Threshhold& old);

  int state() const { return state_; }
  const string& name() const { return name_; }
  int64_t low() const { return low_; }
  int64_t high() const { return high_; }
  int64_t current() const { return current_; }

 protected:
  // description, "\n", name, phrase, the printed bound, "\nit is currently at ", the printed
  // current value.
  string text(const string& description, const char* phrase, int64_t bound) const;
  FsMonitorOwner* master_;

 private:
  string name_;
  string units_;
  int64_t current_ = 0;
  int64_t low_;
  int64_t high_;
  int64_t previous_;
  int state_ = 1;
};

class NotifyThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  Action action() const override { return kNotify; }
  void lowAction(const string& description) override;
  void highAction(const string& description) override;
};

class SuspendThreshhold : public Threshhold {
 public:
  enum Flag : unsigned char {
    kLogs = 1 << 0,
    kSavelogs = 1 << 1,
    kSchedd = 1 << 2,
    kStartd = 1 << 3,
    kHistory = 1 << 4,
    kReservationHistory = 1 << 5,
  };
  using Threshhold::Threshhold;
  Action action() const override { return kSuspend; }
  void setLogs(int v) override { set(kLogs, v); }
  void setSavelogs(int v) override { set(kSavelogs, v); }
  void setSchedd(int v) override { set(kSchedd, v); }
  void setStartd(int v) override { set(kStartd, v); }
  void setHistory(int v) override { set(kHistory, v); }
  void setReservationHistory(int v) override { set(kReservationHistory, v); }
  void lowAction(const string& description) override;
  void highAction(const string& description) override;
  unsigned char flags() const { return flags_; }

 private:
  void set(Flag f, int v) { flags_ = (v & 1) ? (flags_ | f) : (flags_ & ~f); }
  void act(const string& description, bool down);
  unsigned char flags_ = 0;
};

class TerminateThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  Action action() const override { return kTerminate; }
  void lowAction(const string& description) override;
};

class FileSystemMonitor;
using FsMonitorList = std::vector<std::unique_ptr<FileSystemMonitor>>;

// One file system of one kind. directories[0] is the directory measured.
class FileSystemMonitor {
 public:
  enum Kind { kSize, kInode };
  virtual ~FileSystemMonitor() = default;
  FileSystemMonitor(const FileSystemMonitor&) = delete;
  FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

  // Sets the function every monitor reads its file system with; null puts statfs back.
  static void setStatFunction(FsStatFunction fn);
  static int statFs(const char* path, FsStatus* out);

  // The monitor of kind of the file system that holds dir: taken from list (dir added to it)
  // or made and appended. Null when dir cannot be read (logged), or, for inodes, when it lies
  // on a Reiser file system (logged).
  static FileSystemMonitor* create(Kind kind, const string& dir, FsMonitorList& list);

  virtual Kind kind() const = 0;
  // Appends dir unless an equal string is already there.
  void addDir(const string& dir);
  void addThreshhold(std::unique_ptr<Threshhold> t) { thresholds_.push_back(std::move(t)); }
  // Reads the file system of the first directory: 1, or 0 on failure.
  int refresh();
  void setLogs(int v);
  void setSavelogs(int v);
  void setSchedd(int v);
  void setStartd(int v);
  void setHistory(int v);
  void setReservationHistory(int v);
  // Measures and hands the value to every threshold in order; a failed read checks none.
  void check();

  const std::vector<string>& directories() const { return directories_; }
  const std::vector<std::unique_ptr<Threshhold>>& thresholds() const { return thresholds_; }
  const string& description() const { return description_; }
  const FsStatus& fsStatus() const { return fsStatus_; }
  // The threshold of action, or null.
  Threshhold* threshold(Threshhold::Action a) const;

 protected:
  FileSystemMonitor(const string& dir, const FsStatus& st);
  virtual int64_t value() const = 0;
  virtual const char* units() const = 0;
  virtual const char* valueFormat() const = 0;

 private:
  std::vector<string> directories_;
  std::vector<std::unique_ptr<Threshhold>> thresholds_;
  string description_;
  FsStatus fsStatus_;
};

class FileSystemSizeMonitor : public FileSystemMonitor {
 public:
  FileSystemSizeMonitor(const string& dir, const FsStatus& st) : FileSystemMonitor(dir, st) {}
  Kind kind() const override { return kSize; }

 protected:
  // Free blocks times block size, saturated at the 64-bit limit.
  int64_t value() const override;
  const char* units() const override { return "B"; }
  const char* valueFormat() const override { return "%s: FileSystemMonitor for %s is %s bytes\n"; }
};

class FileSystemInodeMonitor : public FileSystemMonitor {
 public:
  FileSystemInodeMonitor(const string& dir, const FsStatus& st) : FileSystemMonitor(dir, st) {}
  Kind kind() const override { return kInode; }

 protected:
  int64_t value() const override;
  const char* units() const override { return ""; }
  const char* valueFormat() const override { return "%s: FileSystemMonitor for %s is %s\n"; }
};

// Checks its monitors every interval on the timer's thread, without thread control. A retired
// timer checks nothing more; it is then deleted by destroy (from a thread of its own, as a
// round may be waiting for the configuration lock its retirer holds).
class FileSystemIntervalTimer : public IntervalTimer {
 public:
  // checkNow: the first round runs here, in the constructing thread; else the owner runs it
  // (work) when it is ready.
  FileSystemIntervalTimer(FsMonitorList monitors, int minutes, bool checkNow);
  ~FileSystemIntervalTimer() override { stop(); }

  void IntervalAction() override { work(); }
  // One round: every monitor in order, unless the timer is retired.
  void work();
  // No round starts after this returns; waits for a round that is running.
  void retire();
  // The thread entry that deletes a timer (given as void*): idles it, waits for a running
  // action, deletes it.
  static void destroy(void* timer);

  int intervalMs() const { return intervalMs_; }
  // Read only while no round runs (at set-up, by the retirer).
  const FsMonitorList& monitors() const { return monitors_; }

 private:
  const int intervalMs_;
  const FsMonitorList monitors_;
  Mutex roundMu_;  // held through a round; the actions it runs take none of the timer's locks
  bool retired_ GUARDED_BY(roundMu_) = false;
};

#endif

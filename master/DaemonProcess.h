// DaemonProcess: one daemon the master keeps running (the negotiator, schedd, startd,
// keyboard daemon or group-services monitor), and the starter, which is only validated on the
// startd's behalf.
//
// Each runnable daemon sits in its slot (one reference) and gets a thread of its own (a
// second reference while it runs). The thread spawns the program as root, waits for its end,
// has the owner mail an obituary for an unexpected death, and starts it again at once while
// its restart count stays within the hourly budget. The (N+1)-th death within the budget
// ends the thread with kExceeded; a spawn that fails ends it with kSpawnFailed; a daemon the
// master no longer wants ends it with kNotWanted.
//
// Thread safety: thread-safe. daemonLock_ is held by the daemon's thread except while it
// waits for the process, so reconfigDaemon(), terminateDaemon() and decrementRestartCount()
// act only between two loop steps or while the process runs, never in the middle of a spawn.
#ifndef QV_MASTER_DAEMONPROCESS_H
#define QV_MASTER_DAEMONPROCESS_H

#include <atomic>
#include <mutex>

#include "lib/string.h"
#include "qvapi/process/Process.h"
#include "qvapi/thread/Event.h"
#include "qvapi/base/Mutex.h"

// The daemon slots of the master, plus the starter (validated only, never in a slot).
enum DaemonIndex { CM_DAEMON = 0, SCHEDD_DAEMON, STARTD_DAEMON, KBDD_DAEMON, GSMONITOR_DAEMON, STARTER_DAEMON };
constexpr int kDaemonSlots = 5;

// How a daemon's thread ended.
enum DaemonTermRC { kNotWanted = 0, kSpawnFailed = 1, kExceeded = 2 };

// What a managed daemon needs from the master. Implemented by Master (and by fakes in tests).
// Thread safety: implementations are called from the daemon threads and must be thread-safe.
class DaemonOwner {
 public:
  virtual ~DaemonOwner() = default;
  virtual string daemonCommDirectory() = 0;
  virtual int daemonRestartsPerHour() = 0;
  virtual bool daemonsSuppressed() = 0;  // -n
  virtual bool startdDebugWanted() = 0;  // -d
  virtual string localHostName() = 0;
  virtual void obituary(int waitStatus, const char* name, const char* log) = 0;
  virtual void mailExceededRestarts(const char* name) = 0;
  // The daemon's thread ended with rc (DaemonTermRC).
  virtual void daemonEnded(int rc, bool gsmonitor) = 0;
  // A daemon thread could not be started: the master ends at once.
  virtual void daemonThreadFailed() = 0;
};

class DaemonProcess : public Process {
 public:
  // A new object for kind (0-5), reference count 0; null for another index.
  static DaemonProcess* allocateDaemonProcess(DaemonOwner* owner, int kind);
  ~DaemonProcess() override;

  // Reads the configuration, then checks it: 1 can be started, -1 cannot (0 for the
  // group-services monitor, whose faults never stop the master).
  virtual int validate();
  // Starts the program once; 0, or < 0 on failure.
  virtual int spawn();
  // Starts the daemon's thread (or, with -n, logs that it is not started).
  void startDaemonThread();
  // SIGHUP to the running process.
  void reconfigDaemon();
  // No longer wanted: SIGTERM to the running process; its thread then ends.
  void terminateDaemon();
  // One death fewer counted against the budget (not below 0).
  void decrementRestartCount();
  // Waits until the daemon's process has ended (or none will be started).
  void waitForEnd() { endEvent_.wait(); }

  // The daemon's thread body: the start, wait and restart loop. Returns a DaemonTermRC.
  int runDaemon();

  int kind() const { return kind_; }
  const string& name() const { return name_; }
  const string& program() const { return program_; }
  const string& logPath() const { return log_; }
  const string& cOptionValue() const { return cValue_; }
  int restartCount() const;
  // The process id of the running daemon, -1 when none runs.
  pid_t runningPid() const;
  // The argument vector the next spawn uses.
  std::vector<string> argv() const;

  // The process ended without having been executed: the child reports it on stderr.
  void exec_failure() override;

 protected:
  DaemonProcess(DaemonOwner* owner, int kind);
  // Fills name, program, log, -C value and the base part from the configuration.
  virtual int configParms();
  // Blocks until the process spawn() started has ended; its raw wait status.
  virtual int awaitEnd();
  // Posted when the process has ended. spawn() hands it to the process manager; a subclass
  // that starts no real process posts it itself.
  Event& endEvent() { return endEvent_; }

  DaemonOwner* owner_;

 private:
  static void startDaemon(void* self);

  const int kind_;
  string name_, program_, log_, cValue_ = "/tmp", commDir_;
  bool startdDebug_ = false;
  int restartLimit_ = 0;
  // The exec failure text, formed before the fork so the child only writes it.
  char execFailText_[256] = {0};

  mutable Mutex daemonLock_;
  bool wanted_ GUARDED_BY(daemonLock_) = true;
  int restartCount_ GUARDED_BY(daemonLock_) = 0;
  bool running_ GUARDED_BY(daemonLock_) = false;
  Event endEvent_{true, 0};
};

// The five daemon slots and the lock over them.
//
// Thread safety: thread-safe; each slot holds one reference of its object.
class DaemonSlots {
 public:
  DaemonSlots();
  ~DaemonSlots();
  // The object in slot i (no reference taken), under the caller's hold of lock().
  DaemonProcess* at(int i) const REQUIRES(mu_) { return slots_[i]; }
  void set(int i, DaemonProcess* p) REQUIRES(mu_) { slots_[i] = p; }
  Mutex& lock() RETURN_CAPABILITY(mu_) { return mu_; }
  // One death fewer on every occupied slot. Takes lock().
  void decrementRestartCounts() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  DaemonProcess* slots_[kDaemonSlots] GUARDED_BY(mu_);
};

#endif

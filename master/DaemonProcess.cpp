/*
 * Runs one daemon per DaemonProcess: validate loads and checks the configuration,
 * startDaemonThread starts a thread, and runDaemon loops there over spawn, wait and restart. The
 * wanted_, running_ and restartCount_ fields, guarded by daemonLock_, are how other threads steer
 * that loop, and endEvent_ carries the end of the process back to it. The thread's result goes to
 * the owner, which decides what follows. validate has to come before the first spawn, since it
 * fills in the program path and restart limit.
 */
#include "master/DaemonProcess.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qvapi/config/param.h"
#include "qvapi/log/ErrorLog.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/NetProcess.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"
#include "master/MasterRules.h"
#include "qvapi/base/Mutex.h"

namespace {

// The configuration keywords of each kind, by DaemonIndex.
struct KindKeys {
  // Points at the name variable rather than at its text, so configParms picks up the value current
  // at the time of each call.
  const char* const* name;
  const char* program;
  const char* log;
  const char* cValue;
};
// Indexed directly by kind, so the rows must stay in the order of DaemonIndex.
const KindKeys kKinds[] = {
    {&cmName, "NEGOTIATOR", "NEGOTIATOR_LOG", "NEGOTIATOR_CONFIG_NAME"},
    {&scheddName, "SCHEDD", "SCHEDD_LOG", "SCHEDD_CONFIG_NAME"},
    {&startdName, "STARTD", "STARTD_LOG", "STARTD_CONFIG_NAME"},
    {&kbddName, "KBDD", "KBDD_LOG", "KBDD_CONFIG_NAME"},
    {&gsmonitorName, "GSMONITOR", "GSMONITOR_LOG", "GSMONITOR_CONFIG_NAME"},
    {&starterName, "STARTER", "STARTER_LOG", "STARTER_CONFIG_NAME"},
};

const char* kErrId = "2512-900";
const char* kSource = "master/DaemonProcess";
const char* kVersion = "1.0";

}  // namespace

DaemonProcess::DaemonProcess(DaemonOwner* owner, int kind) : owner_(owner), kind_(kind) { name_ = *kKinds[kind].name; }

DaemonProcess::~DaemonProcess() = default;

DaemonProcess* DaemonProcess::allocateDaemonProcess(DaemonOwner* owner, int kind) {
  // Keeps the table lookup in the constructor within bounds. The starter, index 5, is accepted
  // here although the slots end at 4.
  if (kind < CM_DAEMON || kind > STARTER_DAEMON) return nullptr;
  return new DaemonProcess(owner, kind);
}

int DaemonProcess::configParms() {
  const KindKeys& k = kKinds[kind_];
  // runDaemon holds the same lock while it spawns, so a reconfiguration never mixes old and new
  // values in one start; new ones apply from the next spawn.
  MutexLock g(daemonLock_);
  commDir_ = owner_->daemonCommDirectory();
  restartLimit_ = owner_->daemonRestartsPerHour();
  name_ = *k.name;
  program_ = param(k.program);
  log_ = param(k.log);
  cValue_ = param(k.cValue);
  startdDebug_ = kind_ == STARTD_DAEMON && owner_->startdDebugWanted();
  return 0;
}

int DaemonProcess::validate() {
  configParms();
  int bad = kind_ == GSMONITOR_DAEMON ? 0 : -1;
  char text[1024];
  if (program_.length() == 0) {
    snprintf(text, sizeof text, "%s not specified in config file.", name_.c_str());
    NorvoErrorLog(kErrId, kSource, __LINE__, kVersion, "%s", text);
    dprintfx(D_ALWAYS, "%s\n", text);
    return bad;
  }
  int rc = access(program_.c_str(), X_OK);
  if (rc != 0) {
    // Saved at once, because the formatting and logging calls below may change errno.
    int e = errno;
    snprintf(text, sizeof text, "%s=%s: cannot execute.", name_.c_str(), program_.c_str());
    NorvoErrorLog(kErrId, kSource, __LINE__, kVersion, "%s", text);
    dprintfx(D_ALWAYS, "%s access rc = %d, errno = %d\n", text, rc, e);
    return bad;
  }
  if (log_.length() == 0) {
    snprintf(text, sizeof text, "%s log not specified in config file.", name_.c_str());
    NorvoErrorLog(kErrId, kSource, __LINE__, kVersion, "%s", text);
    dprintfx(D_ALWAYS, "%s\n", text);
    return bad;
  }
  if (kind_ == STARTD_DAEMON) {
    // The startd is only as good as the starter it will run.
    DaemonProcess* starter = allocateDaemonProcess(owner_, STARTER_DAEMON);
    // The starter's kind is not STARTD_DAEMON, so this goes one level deep. Its result becomes the
    // startd's: a missing starter program makes the startd fail with -1.
    int r = starter->validate();
    delete starter;
    return r;
  }
  return 1;
}

std::vector<string> DaemonProcess::argv() const {
  return daemonArgv(kind_ == STARTD_DAEMON, name_.c_str(), commDir_.c_str(), cValue_.c_str(), startdDebug_);
}

int DaemonProcess::spawn() {
  std::vector<string> words = argv();
  std::vector<char*> av;
  // The pointers refer to the buffers inside words, which therefore must stay unchanged until
  // spawnv returns.
  for (string& w : words) av.push_back(const_cast<char*>(w.c_str()));
  av.push_back(nullptr);
  snprintf(execFailText_, sizeof execFailText_, "Error: exec of %s process failed, errno = ", name_.c_str());
  // The daemons keep the master's standard descriptors (the terminal or /dev/null).
  return spawnv(&endEvent_, -1, nullptr, program_.c_str(), av.data());
}

void DaemonProcess::exec_failure() {
  // In the child between fork and exec: formatting by hand, write(2) only.
  int e = errno;
  char num[16];
  int n = 0;
  char digits[16];
  int v = e;
  // Digits come out lowest first and are reversed below: 13 is stored as '3', '1' and printed as
  // "13". Testing at the end of the loop makes 0 print as "0".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 15);
  for (int i = 0; i < n; i++) num[i] = digits[n - 1 - i];
  ssize_t ignored = ::write(2, execFailText_, strlen(execFailText_));
  ignored = ::write(2, num, static_cast<size_t>(n));
  ignored = ::write(2, ".\n", 2);
  (void)ignored;
}

void DaemonProcess::startDaemonThread() {
  if (owner_->daemonsSuppressed()) {
    dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", program_.c_str());
    return;
  }
  // The thread's reference is taken before the start, since the new thread may finish and release
  // it before start() returns. If the start fails, it is given back here.
  get_ref();
  int rc = Thread::start(ThreadAttrs(), &DaemonProcess::startDaemon, this, 0, name_.c_str());
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", name_.c_str(), rc);
    rel_ref();
    owner_->daemonThreadFailed();
  }
}

void DaemonProcess::startDaemon(void* arg) {
  DaemonProcess* self = static_cast<DaemonProcess*>(arg);
  int rc;
  {
    // A daemon may run for months: it must not hold off reconfiguration meanwhile.
    ConfigHoldReleaser lend;
    rc = self->runDaemon();
  }
  if (rc == kExceeded) self->owner_->mailExceededRestarts(self->name_.c_str());
  self->owner_->daemonEnded(rc, self->kind_ == GSMONITOR_DAEMON);
  // Comes last, because it may destroy the object that the calls above still use.
  self->rel_ref();
}

int DaemonProcess::runDaemon() {
  MutexLock lk(daemonLock_);
  int result = kNotWanted;
  for (;;) {
    if (!wanted_) {
      // No process will end to post the event, so it is posted here; otherwise waitForEnd() would
      // block.
      endEvent_.do_post(0);
      result = kNotWanted;
      break;
    }
    // Clears the post left by the previous process; without this the next wait would return at
    // once.
    endEvent_.reset();
    int rc = spawn();
    if (rc < 0) {
      dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", name_.c_str());
      endEvent_.do_post(0);
      result = kSpawnFailed;
      break;
    }
    pid_t child = pid();
    running_ = true;
    dprintfx(D_ALWAYS, "%s started, pid = %d\n", name_.c_str(), static_cast<int>(child));
    NorvoErrorLog("2512-901", "master/DaemonProcess", __LINE__, "1.0", "Started %s, pid and pgroup = %d", name_.c_str(),
                  static_cast<int>(child));
    // Released for the whole life of the process so that terminateDaemon() and reconfigDaemon()
    // can get in.
    lk.unlock();
    int status = awaitEnd();
    lk.lock();
    running_ = false;
    // Only a death met with a count of 0 is mailed, so a run of crashes sends one obituary until
    // the timer has brought the count back to 0.
    bool obit = wanted_ && deathSignal(status) != SIGKILL && restartCount_ == 0;
    // Copied under the lock, because configParms may replace both strings while the obituary is
    // written without it.
    string nm = name_, lg = log_;
    if (obit) {
      // The obituary reads the log and mails: not under the daemon's lock.
      lk.unlock();
      SemaphoreConfig::process().readLock(QV_FUNC_NAME);
      owner_->obituary(status, nm.c_str(), lg.c_str());
      SemaphoreConfig::process().unlock(QV_FUNC_NAME);
      lk.lock();
    }
    // Looked at again after the unlocked stretches: a stop requested during the wait or the
    // obituary ends the loop without counting as a death.
    if (!wanted_) {
      result = kNotWanted;
      break;
    }
    string host = owner_->localHostName();
    dprintfx(D_ALWAYS, "%s\n", deathText(name_.c_str(), host.c_str(), status, true).c_str());
    NorvoErrorLog("2512-902", "master/DaemonProcess", __LINE__, "1.0", "The %s (process %d) died.", name_.c_str(),
                  static_cast<int>(child));
    restartCount_++;
    // With a limit of 3, deaths one to three are followed by a restart and the fourth makes the
    // count 4 and ends the loop. With a limit of 0 the first death ends it.
    if (restartCount_ > restartLimit_) {
      result = kExceeded;
      break;
    }
  }
  return result;
}

int DaemonProcess::awaitEnd() {
  endEvent_.wait();
  return waitStatus();
}

void DaemonProcess::reconfigDaemon() {
  MutexLock g(daemonLock_);
  // Signals only while a process is known to run; between two runs the pid would belong to a
  // process that has already ended.
  if (running_) kill(SIGHUP);
}

void DaemonProcess::terminateDaemon() {
  MutexLock g(daemonLock_);
  // Cleared under the same lock as the signal, so the loop finds it false when the process ends.
  // With nothing running, the flag alone prevents the next spawn.
  wanted_ = false;
  if (running_) kill(SIGTERM);
}

void DaemonProcess::decrementRestartCount() {
  MutexLock g(daemonLock_);
  if (restartCount_ > 0) restartCount_--;
}

int DaemonProcess::restartCount() const {
  MutexLock g(daemonLock_);
  return restartCount_;
}

pid_t DaemonProcess::runningPid() const {
  MutexLock g(daemonLock_);
  return running_ ? pid() : -1;
}

DaemonSlots::DaemonSlots() {
  for (DaemonProcess*& p : slots_) p = nullptr;
}

DaemonSlots::~DaemonSlots() {
  MutexLock g(mu_);
  for (DaemonProcess*& p : slots_) {
    // Gives back the slot's own reference; a daemon thread still running keeps the object alive
    // through its own.
    if (p != nullptr) p->rel_ref();
    p = nullptr;
  }
}

void DaemonSlots::decrementRestartCounts() {
  // The slots lock is taken first and each daemon's lock inside it. Code that holds a daemon's
  // lock must not wait for the slots lock, or the two could deadlock.
  MutexLock g(mu_);
  for (DaemonProcess* p : slots_)
    if (p != nullptr) p->decrementRestartCount();
}

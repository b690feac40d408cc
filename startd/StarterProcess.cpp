#include "startd/StarterProcess.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/Thread.h"
#include "startd/Startd.h"

extern char** environ;

int StarterProcess::initialize() {
  // Only system calls here: the child of a multi-threaded daemon. The environment was
  // built in the parent.
  if (seteuid(0) != 0) {
    static const char msg[] = "Unable to SET_EFFECTIVE_ID(0)\n";
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
  }
  return 0;
}

int StarterProcess::spawn(const char* const* argv, const char* failFmt, const string& stepId) {
  Startd* sd = Startd::theStartd;
  // The child's environment: the startd's own, plus CHECKPOINT=yes when the step checkpoints.
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++)
    if (strncmp(*e, "CHECKPOINT=", 11) != 0) env.push_back(*e);
  static char checkpointYes[] = "CHECKPOINT=yes";
  if (checkpoint_ == 1) env.push_back(checkpointYes);
  env.push_back(nullptr);

  int rc = -1;
  {
    ExclusiveHold shutdownHold(sd->shutdownLock());
    if (!sd->shuttingDownStartd()) {
      // With the effective id root already, initialize() has nothing to do, so the starter is
      // spawned without a copy of the startd: a fork of this many-threaded daemon, once a job,
      // cost it more than the rest of the job's start (page tables, copy-on-write faults).
      char* const* args = const_cast<char* const*>(argv);
      rc = geteuid() == 0 ? spawnveShared(&terminated_, sd->starterPath().c_str(), args, env.data())
                          : spawnve(&terminated_, -1, nullptr, sd->starterPath().c_str(), args, env.data());
      if (rc < 0) {
        errno = -rc;
        if (stepId.length() > 0)
          dprintfx(D_ALWAYS, failFmt, stepId.c_str(), errno);
        else
          dprintfx(D_ALWAYS, failFmt, errno);
      }
    }
  }
  if (rc < 0) return -1;
  starterWait();
  return pid();
}

int StarterProcess::exec_starter(const string& stepId) {
  Startd* sd = Startd::theStartd;
  string version(kStarterProtocolVersion);
  std::vector<const char*> argv = {
      "Qorva_starter", "-p", version.c_str(), "-s", stepId.c_str(), "-c", sd->commDirectory().c_str()};
  if (sd->starterCoreDir().length() > 0) {
    argv.push_back("-C");
    argv.push_back(sd->starterCoreDir().c_str());
  }
  argv.push_back(nullptr);
  return spawn(argv.data(), "Can't spawn new Starter Process, Step %s errno %d.\n", stepId);
}

int StarterProcess::exec_recover_starter(const string& stepId) {
  Startd* sd = Startd::theStartd;
  string version(kStarterProtocolVersion);
  std::vector<const char*> argv = {
      "Qorva_starter", "-r", "-p", version.c_str(), "-s", stepId.c_str(), "-c", sd->commDirectory().c_str()};
  if (sd->starterCoreDir().length() > 0) {
    argv.push_back("-C");
    argv.push_back(sd->starterCoreDir().c_str());
  }
  argv.push_back(nullptr);
  return spawn(argv.data(), "Can't spawn new Starter Process in recovery mode, Step %s errno %d.\n", stepId);
}

int StarterProcess::exec_starter() {
  Startd* sd = Startd::theStartd;
  checkpoint_ = 1;
  string version(kStarterProtocolVersion);
  std::vector<const char*> argv = {"Qorva_starter", "-p", version.c_str(), "-c", sd->commDirectory().c_str()};
  if (sd->startdCoreDir().length() > 0) {
    argv.push_back("-C");
    argv.push_back(sd->startdCoreDir().c_str());
  }
  argv.push_back(nullptr);
  return spawn(argv.data(), "Can't spawn new Starter Process,  errno %d.\n", string());
}

int StarterProcess::assignJobStep(const string& stepId) {
  Startd* sd = Startd::theStartd;
  stepId_ = stepId;
  ExclusiveHold shutdownHold(sd->shutdownLock());
  return sd->shuttingDownStartd() ? -1 : pid();
}

void StarterProcess::deleteStarterUnixPath() {
  string path = Startd::theStartd->commDirectory() + "/." + string(static_cast<int>(pid())) + "_startd_sun";
  struct stat st;
  if (stat(path.c_str(), &st) == 0) unlink(path.c_str());
}

void StarterProcess::starterWait() {
  int rc = Thread::start(ThreadAttrs(), &StarterProcess::reaper, this, 0, "StarterProcess::reaper");
  if (rc < 0 && rc != Thread::NO_THREAD) {
    dprintfx(D_ALWAYS, "Cannot start new thread to wait for starter. rc = %d\n", rc);
    Startd::theStartd->exit(1);
  }
}

void StarterProcess::reaper(void* self) {
  StarterProcess* p = static_cast<StarterProcess*>(self);
  p->terminated_.wait();
  // A starter that ends before its step has recorded its pid would be found by nobody (and a
  // prestarted one taken from the pool would be deleted under its new step's hands): wait for
  // the hand-over and look again.
  while (!Startd::theStartd->starterTable().reaper(p->pid(), p->waitStatus(), [p] { return p->handingOver_.load(); }))
    p->handedOver_.wait();
  delete p;
}

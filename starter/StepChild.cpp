#include "starter/StepChild.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qvapi/process/ChildFds.h"
#include "qvapi/process/ChildWrite.h"
#include "qvapi/process/Setpenv.h"
#include "qvapi/platform/RSet.h"
#include "starter/JobMgr.h"
#include "starter/StarterTransactions.h"
#include "starter/StepSetup.h"

StepChild::~StepChild() {
  if (captureFd_ >= 0) close(captureFd_);
}

const char* StepChild::name() const {
  switch (stage_) {
    case JobMgr::PROLOG: return "prolog";
    case JobMgr::UE_PROLOG: return "user environment prolog";
    case JobMgr::CHECKPRIV: return "check privilege program";
    case JobMgr::MASTER: return "program";
    case JobMgr::TASK: return "task";
    case JobMgr::EPILOG: return "epilog";
    case JobMgr::UE_EPILOG: return "user environment epilog";
    case JobMgr::CKPT: return "checkpoint process";
    case JobMgr::KX_START: return "start KX exclusive accounting";
    case JobMgr::KX_STOP: return "stop KX exclusive accounting";
    default: return "";
  }
}

int StepChild::initialize() {
  switch (stage_) {
    case JobMgr::PROLOG:
    case JobMgr::EPILOG:
      setpgid(0, getpid());
      if (identity_->applyInChild(ChildIdentity::CREDENTIALS) != 0) return 255;
      if (chdir(home_.c_str()) != 0) return 255;
      return nullStdio(-1);
    case JobMgr::UE_PROLOG:
    case JobMgr::UE_EPILOG:
      setpgid(0, getpid());
      if (identity_->applyInChild(ChildIdentity::CREDENTIALS) != 0) return 1;
      if (stage_ == JobMgr::UE_PROLOG) return nullStdio(captureFd_);
      return 0;
    case JobMgr::CHECKPRIV:
      if (identity_->applyInChild(ChildIdentity::CREDENTIALS) != 0) return 1;
      umask(umask_);
      if (chdir("/") != 0) return 1;
      nullStdio(-1);
      dup2(captureFd_, 2);
      return 0;
    case JobMgr::CKPT:
      // The checkpoint program runs as the user in a group of its own; its report and any
      // text go to the report file.
      setpgid(0, getpid());
      if (identity_->applyInChild(ChildIdentity::CREDENTIALS) != 0) return 1;
      if (chdir("/") != 0) return 1;
      return nullStdio(captureFd_);
    case JobMgr::KX_START:
    case JobMgr::KX_STOP:
      // The accounting programs run as root, in a group of their own, with nothing open.
      setpgid(0, getpid());
      if (geteuid() != 0 && seteuid(0) != 0) return 255;
      if (chdir("/") != 0) return 255;
      return nullStdio(-1);
    case JobMgr::MASTER: return initMasterTask();
    case JobMgr::TASK: return initTask();
    default: return 1;
  }
}

int StepChild::execIt() {
  if (stage_ == JobMgr::TASK) {
    // A launcher's command is a shell text of its own ("a; b"), run whole by /bin/sh -c.
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(programLine_.c_str()),
                    nullptr};
    return qvsetpenv(*identity_, SETPENV_ARGV, env_.argv(), argv);
  }
  if (asUser_ && directArgv_.count() > 0) {
    // Only returns when the program could not be executed: the shell form then runs it, so a
    // missing or unrunnable program fails (message, exit status) as it always did.
    qvsetpenv(*identity_, SETPENV_ARGV, env_.argv(), directArgv_.argv());
  }
  if (asUser_) return qvsetpenv(*identity_, SETPENV_SHELL, env_.argv(), programLine_.c_str());
  return Process::execIt();
}

void StepChild::terminated() { mgr_->childExited(this); }

void StepChild::exec_failure() {
  const int err = errno;
  // The checker's exit status is its report: 4 is a failed exec, and nothing else is sent.
  if (stage_ == JobMgr::CHECKPRIV) _exit(4);
  char buf[8192];
  int n = snprintf(buf, sizeof buf, "Qorva_starter: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s\n",
                   name(), static_cast<long>(err), strerror(err), command_.c_str());
  // The first word of the command, when it cannot be looked at, is the likely cause.
  const char* b = command_.c_str();
  while (*b == ' ' || *b == '\t') b++;
  const char* e = b;
  while (*e && *e != ' ' && *e != '\t') e++;
  string word(b, static_cast<int>(e - b));
  struct stat st;
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && stat(word.c_str(), &st) != 0) {
    int serr = errno;
    snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "stat check of command \"%s\" returned errno=%ld [%s]\n",
             word.c_str(), static_cast<long>(serr), strerror(serr));
  }
  startupFailure(buf);
}

int StepChild::nullStdio(int out) {
  int n = ::open("/dev/null", O_RDWR);
  if (n < 0) return 1;
  dup2(n, 0);
  dup2(out >= 0 ? out : n, 1);
  dup2(out >= 0 ? out : n, 2);
  if (n > 2) close(n);
  return 0;
}

void StepChild::startupFailure(const char* text) {
  if (sendStartupFailure(socketPath_.c_str(), string(text)) != 0 && stage_ == JobMgr::MASTER)
    childWriteAll(captureFd_, text);
  _exit(255);
}

void StepChild::openStd(int fd, const string& name, int flags) {
  string path = stdFilePath(initialDir_, name);
  int got = ::open(path.c_str(), flags, 0600);
  if (got < 0) {
    char buf[4096];
    snprintf(buf, sizeof buf, "Qorva_starter: Cannot open file %s in mode %o. errno=%d [%s]\n", path.c_str(), flags,
             errno, strerror(errno));
    startupFailure(buf);
  }
  if (got != fd) {
    dup2(got, fd);
    close(got);
  }
}

int StepChild::initTask() {
  setpgid(0, getpid());
  // The binding outlives the identity change and the exec; the starter logged the set. A
  // failed bind leaves the task unbound, as a set that could not be made does.
  if (!cpus_.empty()) bindCpus(0, cpus_);
  for (ProcessLimit* l : limits_) {
    string why;
    if (l->set(stepId_.c_str(), "Qorva_starter", why) != 0) {
      char buf[4096];
      snprintf(buf, sizeof buf, "Qorva_starter: Unable to set %s limit for user.\n%s", l->name(), why.c_str());
      startupFailure(buf);
    }
  }
  if (nice_ != 0) nice(nice_);
  if (identity_->applyInChild(ChildIdentity::CREDENTIALS) != 0)
    startupFailure("Qorva_starter: Unable to set uid for user.\n");
  umask(umask_);
  if (chdir(initialDir_.c_str()) != 0 && chdir("/") != 0) startupFailure("Qorva_starter: Cannot chdir.\n");
  // The launcher's connection is the task's standard input, output and error.
  for (int fd = 0; fd < 3; fd++)
    if (connFd_ != fd) dup2(connFd_, fd);
  if (connFd_ > 2) close(connFd_);
  closeChildDescriptors(3, 255, -1);
  return 0;
}

int StepChild::initMasterTask() {
  char buf[4096];
  setpgid(0, getpid());
  if (!cpus_.empty()) bindCpus(0, cpus_);
  for (ProcessLimit* l : limits_) {
    string why;
    if (l->set(stepId_.c_str(), "Qorva_starter", why) != 0) {
      snprintf(buf, sizeof buf, "Qorva_starter: Unable to set %s limit for user.\n%s", l->name(), why.c_str());
      startupFailure(buf);
    }
  }
  if (nice_ != 0) nice(nice_);
  if (identity_->applyInChild(ChildIdentity::CREDENTIALS) != 0)
    startupFailure("Qorva_starter: Unable to set uid for user.\n");
  umask(umask_);
  if (access(initialDir_.c_str(), R_OK | X_OK) != 0 || chdir(initialDir_.c_str()) != 0) {
    snprintf(buf, sizeof buf,
             "Qorva_starter: Cannot chdir to initial working directory, %s, on %s. uid=%d "
             "errno=%d [%s]\n",
             initialDir_.c_str(), host_.c_str(), static_cast<int>(geteuid()), errno, strerror(errno));
    startupFailure(buf);
  }
  // The standard files, opened as the user; the report file stays open (close-on-exec).
  closeChildDescriptors(0, 255, captureFd_);
  if (captureFd_ < 3) {
    int moved = fcntl(captureFd_, F_DUPFD_CLOEXEC, 3);
    captureFd_ = moved;
  }
  openStd(0, in_, O_RDONLY);
  const int keep = appendStd_ ? O_APPEND : O_TRUNC;
  openStd(1, out_, O_WRONLY | O_CREAT | keep);
  if (strcmp(err_.c_str(), out_.c_str()) == 0)
    dup2(1, 2);
  else
    openStd(2, err_, O_WRONLY | O_CREAT | keep);
  return 0;
}

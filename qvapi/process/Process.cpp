/*
 * Starts a program in a child process, follows it until it is reaped, and adds helpers that log a
 * child's output or run a function under another identity. The spawn and open forms record the
 * program with setProgram() and then fork through forkChild(); spawnveShared() turns to it when
 * the manager's shared spawn gives no child. The child works on its own copy of the object, so
 * event, descriptors and program are stored in members before the fork. A set pid_ with reaped_
 * still false blocks another spawn.
 */
#include "qvapi/process/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <vector>

#include "qvapi/base/qvexcept.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/ChildIdentity.h"
#include "qvapi/process/ProcessMgr.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/thread/Thread.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

Process::Process() = default;

Process::~Process() { ProcessMgr::instance().forget(this); }

int Process::get_ref() { return ++refs_; }

int Process::rel_ref() {
  int n = --refs_;
  if (n < 0) qvexcept("Process reference count released below zero", __FILE__, __LINE__);
  if (n == 0) delete this;
  return n;
}

int Process::execIt() {
  if (hasEnv_) return execve(path_.c_str(), args_.argv(), env_.argv());
  return execv(path_.c_str(), args_.argv());
}

int Process::setProgram(const char* path, char* const argv[], char* const envp[]) {
  // Rejected before any member changes. errno is not set here, so callers derive it from the
  // result before they run init_failure().
  if (path == nullptr || argv == nullptr || argv[0] == nullptr) return -EINVAL;
  path_ = path;
  args_.clear();
  args_.addAll(argv);
  env_.clear();
  // Kept apart from env_, because an envp holding just the null pointer asks for an empty
  // environment, while a null envp inherits the daemon's.
  hasEnv_ = envp != nullptr;
  if (hasEnv_) env_.addAll(envp);
  return 0;
}

int Process::spawnv(SynchronizationEvent* event, int fdcount, FileDesc** fds, const char* path, char* const argv[]) {
  return spawnve(event, fdcount, fds, path, argv, nullptr);
}

int Process::spawnve(SynchronizationEvent* event, int fdcount, FileDesc** fds, const char* path, char* const argv[],
                     char* const envp[]) {
  int rc = setProgram(path, argv, envp);
  if (rc < 0) {
    errno = -rc;
    init_failure();
    return rc;
  }
  return forkChild(event, fdcount, fds, &Process::defaultChild, nullptr);
}

int Process::spawnveShared(SynchronizationEvent* event, const char* path, char* const argv[], char* const envp[]) {
  if (pid_.load() >= 0 && !reaped_.load()) {
    errno = EBUSY;
    init_failure();
    return -EBUSY;
  }
  int rc = setProgram(path, argv, envp);
  if (rc < 0) {
    errno = -rc;
    init_failure();
    return rc;
  }
  event_ = event;
  fdcount_ = -1;
  for (int& fd : childFds_) fd = -1;
  status_ = -1;
  reaped_ = false;
  if (ProcessMgr::instance().spawnShared(this) > 0) return 0;
  // posix_spawn reaped a child whose exec failed (or made none): the forked child fails the
  // same way and shows it as every child does.
  return forkChild(event, -1, nullptr, &Process::defaultChild, nullptr);
}

namespace {

// Collects a null-terminated variadic argument list after arg0.
std::vector<char*> collectArgs(const char* arg0, va_list ap) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(arg0));
  if (arg0 != nullptr) {
    while (char* a = va_arg(ap, char*)) argv.push_back(a);
  }
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

int Process::spawnl(Process* process, SynchronizationEvent* event, int fdcount, FileDesc** fds, const char* path,
                    const char* arg0, ...) {
  va_list ap;
  va_start(ap, arg0);
  std::vector<char*> argv = collectArgs(arg0, ap);
  va_end(ap);
  return process->spawnv(event, fdcount, fds, path, argv.data());
}

int Process::spawnle(Process* process, SynchronizationEvent* event, int fdcount, FileDesc** fds, const char* path,
                     const char* arg0, ...) {
  va_list ap;
  va_start(ap, arg0);
  std::vector<char*> argv = collectArgs(arg0, ap);
  char* const* envp = arg0 != nullptr ? va_arg(ap, char* const*) : nullptr;
  va_end(ap);
  if (envp == nullptr) {
    // The execle form always names an environment; an absent one is a caller's mistake
    // that must not silently hand the daemon's environment to the child.
    errno = EINVAL;
    process->init_failure();
    return -EINVAL;
  }
  return process->spawnve(event, fdcount, fds, path, argv.data(), envp);
}

int Process::forkChild(SynchronizationEvent* event, int fdcount, FileDesc** fds, ChildMain body, void* arg) {
  if (pid_.load() >= 0 && !reaped_.load()) {
    // One object drives one child at a time: a second spawn would lose the first's pid.
    errno = EBUSY;
    init_failure();
    return -EBUSY;
  }
  if (fdcount > 3 || fdcount < -1 || (fdcount > 0 && fds == nullptr)) {
    errno = EINVAL;
    init_failure();
    return -EINVAL;
  }
  event_ = event;
  fdcount_ = fdcount;
  for (int i = 0; i < 3; ++i) {
    // The numbers are copied because the child reads them from members. With fdcount 2 and fds[1]
    // null this stores {fds[0]'s number, -1, -1}: the child gets /dev/null as 1 and keeps the
    // daemon's 2.
    childFds_[i] = (i < fdcount && fds[i] != nullptr) ? fds[i]->fd() : -1;
  }
  // Reset before the fork: a short-lived child may be reaped on another thread before this call
  // goes on, and a later reset would wipe its status.
  status_ = -1;
  reaped_ = false;
  pid_t pid = ProcessMgr::instance().fork(this, body, arg);
  if (pid < 0) {
    errno = -pid;
    init_failure();
    return pid;
  }
  return 0;
}

int Process::set_up_fds() {
  if (fdcount_ > 0) {
    // Move every source above the standard range first, so that a source that already is
    // 0, 1 or 2 is not overwritten by an earlier dup2.
    int tmp[3] = {-1, -1, -1};
    for (int i = 0; i < fdcount_; ++i) {
      if (childFds_[i] >= 0) {
        // With sources {1, 0}, a direct dup2(1, 0) would destroy the old 0 before it could become
        // 1; copies at 3 or above stay out of the way.
        tmp[i] = fcntl(childFds_[i], F_DUPFD_CLOEXEC, 3);
      } else {
        tmp[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        // open() takes the lowest free number, which is under 3 if a standard descriptor was
        // closed. Left at 0 for i = 0, dup2(0, 0) would change nothing and the close after it
        // would lose the descriptor.
        if (tmp[i] >= 0 && tmp[i] < 3) {
          int moved = fcntl(tmp[i], F_DUPFD_CLOEXEC, 3);
          ::close(tmp[i]);
          tmp[i] = moved;
        }
      }
      if (tmp[i] < 0) return -errno;
    }
    for (int i = 0; i < fdcount_; ++i) {
      if (dup2(tmp[i], i) < 0) return -errno;  // dup2 leaves the new descriptor inheritable
      ::close(tmp[i]);
    }
  }
  // Nothing but 0, 1 and 2 crosses the exec, whatever a library or a test opened without
  // close-on-exec. Old kernels without close_range keep the per-descriptor flags.
  (void)close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  return 0;
}

void Process::defaultChild(Process* self, void*) {
  int rc = self->set_up_fds();
  if (rc < 0) _exit(rc & 0xff);  // the negated errno, as for a failed exec
  int init = self->initialize();
  if (init != 0) _exit(init & 0xff);
  self->execIt();
  // Saved first, since exec_failure() may make system calls that change errno. ENOENT (2) ends as
  // -2 & 0xff, status 254.
  int err = errno;
  self->exec_failure();
  _exit((-err) & 0xff);
}

int Process::openPipes(SynchronizationEvent* event, int parentFds[3], const char* path, char* const argv[]) {
  FileDesc* readEnd[3] = {nullptr, nullptr, nullptr};
  FileDesc* writeEnd[3] = {nullptr, nullptr, nullptr};
  // Usable at any stage: ends not yet made or already handed over are null, and deleting null does
  // nothing.
  auto cleanup = [&]() {
    for (int i = 0; i < 3; ++i) {
      delete readEnd[i];
      delete writeEnd[i];
      readEnd[i] = writeEnd[i] = nullptr;
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (FileDesc::pipe(&readEnd[i], &writeEnd[i]) < 0) {
      int err = errno;
      cleanup();
      // Closing descriptors can change errno, and init_failure() reads it.
      errno = err;
      init_failure();
      return -err;
    }
  }
  // The child reads its input from pipe 0 and writes its output and error to pipes 1, 2.
  FileDesc* childEnds[3] = {readEnd[0], writeEnd[1], writeEnd[2]};
  int rc = setProgram(path, argv, nullptr);
  if (rc == 0)
    rc = forkChild(event, 3, childEnds, &Process::defaultChild, nullptr);
  else {
    // forkChild() runs init_failure() itself, so here it is called just for a setProgram()
    // failure, and the hook runs once per failed open.
    errno = -rc;
    init_failure();
  }
  if (rc < 0) {
    cleanup();
    errno = -rc;
    return rc;
  }
  parentFds[0] = writeEnd[0]->detach();
  parentFds[1] = readEnd[1]->detach();
  parentFds[2] = readEnd[2]->detach();
  delete writeEnd[0];
  delete readEnd[1];
  delete readEnd[2];
  writeEnd[0] = readEnd[1] = readEnd[2] = nullptr;
  cleanup();  // closes the child's ends in the parent, so end of file reaches the reader
  return 0;
}

int Process::open(SynchronizationEvent* event, int fds[3], const char* path, char* const argv[]) {
  fds[0] = fds[1] = fds[2] = -1;
  return openPipes(event, fds, path, argv);
}

int Process::open(SynchronizationEvent* event, FileDesc* fds[3], const char* path, char* const argv[]) {
  fds[0] = fds[1] = fds[2] = nullptr;
  int raw[3];
  int rc = openPipes(event, raw, path, argv);
  if (rc < 0) return rc;
  for (int i = 0; i < 3; ++i) fds[i] = new FileDesc(raw[i]);
  return 0;
}

int Process::kill(int sig) { return ProcessMgr::instance().signal(this, sig, false); }

int Process::killGroup(int sig) { return ProcessMgr::instance().signal(this, sig, true); }

int Process::wait() {
  // The manager waits for the same pid; whichever call came second would find no child and lose
  // the status.
  if (managed_) return -EINVAL;
  pid_t pid = pid_.load();
  if (pid < 0) return -ECHILD;
  if (!reaped_.load()) {
    int status = 0;
    pid_t rc;
    {
      ThreadControlReleaser released;
      while ((rc = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
    }
    if (rc < 0) return -errno;
    // Status before flag: a thread that sees reaped() true then also reads the final status.
    status_ = status;
    reaped_ = true;
    // Copied out because terminated() may delete this object; from there on the code uses locals.
    SynchronizationEvent* event = event_;
    terminated();
    if (event != nullptr) event->post_ready();
    return status;
  }
  return status_.load();
}

int Process::reportStdErr(FileDesc* fd, const char* label, int flags, string* out, int timeoutMs) {
  (void)flags;
  if (fd == nullptr) return -1;
  // Lives across reads, so text split between two buffers is logged whole: "ab" then "c\n" gives
  // one line "abc". Empty lines are not logged, though out receives their bytes.
  string line;
  int total = 0;
  int result = 0;
  char buf[4096];
  auto flush = [&]() {
    if (!line.empty()) dprintfx(D_ALWAYS, "%s: %s\n", label ? label : "", line.c_str());
    line.clear();
  };
  for (;;) {
    int n = fd->read(buf, sizeof buf, timeoutMs);
    if (n < 0) {
      result = -1;
      break;
    }
    if (n == 0) break;
    total += n;
    if (out != nullptr) *out += string(buf, n);
    for (int i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        flush();
      } else {
        line += buf[i];
      }
    }
  }
  flush();
  return result < 0 ? result : total;
}

int Process::runAsUser(const ChildIdentity& identity, int flags, int (*fn)(void*), void* arg) {
  int report[2];
  // The pipe separates an identity failure from fn's own exit status: an int arrives in the first
  // case, plain end of file in the second.
  if (pipe2(report, O_CLOEXEC) < 0) return -errno;
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -err;
  }
  if (pid == 0) {
    ProcessMgr::resetSignalsInChild();
    ::close(report[0]);
    if (identity.applyInChild(flags) != 0) {
      // Never 0, because the parent returns the negated value and 0 would read as success.
      int err = errno != 0 ? errno : EPERM;
      (void)!::write(report[1], &err, sizeof err);
      _exit(1);
    }
    _exit(fn(arg) & 0xff);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  {
    ThreadControlReleaser released;
    // The parent's write end had to be closed first, or end of file could not arrive. When the
    // identity was applied, the read lasts while fn runs, as the child still holds its write end.
    while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
  }
  ::close(report[0]);
  int status = 0;
  pid_t rc;
  {
    ThreadControlReleaser released;
    while ((rc = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  if (rc < 0) return -errno;
  // Checked after waitpid(), so the child is reaped on the failure path as well.
  if (got == static_cast<ssize_t>(sizeof err)) return -err;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Killed by a signal: the work did not complete.
  return -EINTR;
}

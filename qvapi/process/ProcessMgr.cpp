#include "qvapi/process/ProcessMgr.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qvapi/log/dprintf.h"
#include "qvapi/process/Process.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/thread/Signals.h"

ProcessMgr& ProcessMgr::instance() {
  // Never destroyed: children may be reaped while static objects are torn down at exit.
  static ProcessMgr* mgr = new ProcessMgr;
  return *mgr;
}

void ProcessMgr::onSigchld(int) { instance().reap(); }

void ProcessMgr::install() {
  static std::once_flag once;
  std::call_once(once, [] { Signals::setChildHandler(&ProcessMgr::onSigchld); });
}

void ProcessMgr::resetSignalsInChild() {
  // A daemon blocks the signals it handles in every thread and ignores SIGPIPE; a blocked
  // mask and ignored signals survive exec, so without this a child could not be stopped with
  // SIGTERM and would not see SIGPIPE. Handlers need no reset: exec drops them.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(sig, &dfl, nullptr);
    }
  }
}

pid_t ProcessMgr::fork(Process* p, ChildMain body, void* arg) {
  if (p->managed_) install();
  // Held across the fork: a reap started by this child's SIGCHLD waits until the child is
  // registered, so its exit is never missed. The child never touches the manager.
  MutexLock lock(mu_);
  pid_t pid = ::fork();
  if (pid < 0) return -errno;
  if (pid == 0) {
    // The child's copy of the lock is let go: what the child runs (a start-up failure report
    // over the network, say) must not hold the manager's lock while it waits for thread control.
    lock.unlock();
    resetSignalsInChild();
    body(p, arg);
    _exit(127);
  }
  p->pid_ = pid;
  if (p->managed_) children_.push_back(p);
  return pid;
}

pid_t ProcessMgr::spawnShared(Process* p) {
  if (p->managed_) install();
  // What resetSignalsInChild() leaves after the exec: an empty mask and every signal at its
  // default (a handled one is reset by the exec anyway). The default set has every bit set:
  // sigfillset leaves out the two signals the C library keeps for its threads, which its
  // posix_spawn child then ignores, and an ignored signal survives the exec. The other
  // descriptors are closed in the child, which is what close-on-exec gives the forked child.
  sigset_t none, all;
  sigemptyset(&none);
  memset(&all, 0xff, sizeof all);
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return -rc;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    posix_spawnattr_destroy(&attr);
    return -rc;
  }
  pid_t pid = -1;
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  // Before the closing, which would take the source descriptor with it.
  if (rc == 0 && p->sharedStderr_ >= 0) rc = posix_spawn_file_actions_adddup2(&actions, p->sharedStderr_, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) {
    char* const* envp = p->hasEnv_ ? p->env_.argv() : environ;
    // Held across the spawn for the reason fork() holds it.
    MutexLock lock(mu_);
    rc = posix_spawn(&pid, p->path_.c_str(), &actions, &attr, p->args_.argv(), envp);
    if (rc == 0) {
      p->pid_ = pid;
      if (p->managed_) children_.push_back(p);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The pid from here, not from p: once the lock is released the child may be reaped and p
  // deleted by its terminated().
  return rc == 0 ? pid : -rc;
}

void ProcessMgr::forget(Process* p) {
  MutexLock lock(mu_);
  auto it = std::find(children_.begin(), children_.end(), p);
  if (it != children_.end()) {
    children_.erase(it);
    if (!p->reaped_.load()) orphans_.push_back(p->pid_.load());
  }
  pending_.erase(std::remove(pending_.begin(), pending_.end(), p), pending_.end());
  // Another thread is inside this object's terminated(): wait for it to return. From
  // within terminated() itself (the owner deleting the object there) nothing is waited for.
  callbackDone_.wait([&]() REQUIRES(mu_) { return inCallback_ != p || callbackThread_ == std::this_thread::get_id(); });
}

int ProcessMgr::signal(const Process* p, int sig, bool group) {
  MutexLock lock(mu_);
  // Registered and unreaped: the pid is still ours (a zombie keeps it), so no other
  // process can be hit by a recycled number.
  if (std::find(children_.begin(), children_.end(), p) == children_.end() || p->reaped_.load()) {
    return -ESRCH;
  }
  pid_t pid = p->pid_.load();
  if (::kill(group ? -pid : pid, sig) < 0) return -errno;
  return 0;
}

int ProcessMgr::running() const {
  MutexLock lock(mu_);
  return static_cast<int>(children_.size() + orphans_.size());
}

int ProcessMgr::reap() {
  std::vector<Process*> done;
  int count = 0;
  {
    MutexLock lock(mu_);
    for (auto it = children_.begin(); it != children_.end();) {
      Process* p = *it;
      int status = 0;
      pid_t rc = waitpid(p->pid_.load(), &status, WNOHANG);
      if (rc == 0 || (rc < 0 && errno == EINTR)) {
        ++it;
        continue;
      }
      if (rc < 0) {
        // Someone else reaped our child (a waitpid(-1) elsewhere): its status is lost, but
        // the owner must still hear that it ended rather than wait for ever.
        dprintfx(D_ALWAYS, "ProcessMgr: child %d was reaped elsewhere: errno %d\n", static_cast<int>(p->pid_.load()),
                 errno);
        status = -1;
      }
      p->status_ = status;
      p->reaped_ = true;
      done.push_back(p);
      pending_.push_back(p);
      it = children_.erase(it);
      ++count;
    }
    for (auto it = orphans_.begin(); it != orphans_.end();) {
      int status = 0;
      pid_t rc = waitpid(*it, &status, WNOHANG);
      if (rc == 0 || (rc < 0 && errno == EINTR)) {
        ++it;
      } else {
        it = orphans_.erase(it);
        ++count;
      }
    }
  }

  for (Process* p : done) {
    SynchronizationEvent* event;
    {
      MutexLock lock(mu_);
      auto it = std::find(pending_.begin(), pending_.end(), p);
      if (it == pending_.end()) continue;  // deleted meanwhile: no callbacks
      pending_.erase(it);
      inCallback_ = p;
      callbackThread_ = std::this_thread::get_id();
      event = p->event_;
    }
    // terminated() may delete p (see Process): p is not touched after it returns.
    // The event is posted inside the callback window too: a thread that deletes p (and an
    // event p owns) once woken waits in forget() until the window closes.
    p->terminated();
    if (event != nullptr) event->post_ready();
    {
      MutexLock lock(mu_);
      inCallback_ = nullptr;
      callbackThread_ = std::thread::id();
    }
    callbackDone_.signalAll();
  }
  return count;
}

// ProcessMgr: reaps the children started through Process.
//
// Each managed child is registered at fork, under the manager's lock held across the fork,
// so a child that ends at once is still found by the next reap. reap() (the SIGCHLD handler
// runs it; Signals delivers SIGCHLD on the signal thread or the single-threaded dispatcher)
// calls waitpid(pid, WNOHANG) for each registered pid and never waitpid(-1): a child that
// another part of the program forked and waits for itself keeps its status for its own
// waitpid. For each child reaped it records the wait status, calls terminated() and posts
// the spawn's event, with the manager's lock released, so a callback may start or signal
// other children.
//
// A Process deleted while its child still runs leaves the pid with the manager, which reaps
// it later without callbacks, so no zombie is left behind.
//
// Thread safety: thread-safe.
#ifndef QV_PROCESS_PROCESSMGR_H
#define QV_PROCESS_PROCESSMGR_H

#include <sys/types.h>

#include <thread>
#include <vector>

#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"

class Process;

class ProcessMgr {
 public:
  static ProcessMgr& instance();

  // Makes reap() the child-exit handler of the signal layer. Idempotent; the first managed
  // spawn calls it.
  static void install();

  // Reaps every registered child that has ended and runs its callbacks. Returns how many
  // children (orphaned pids included) were reaped.
  int reap();

  // Children registered and not yet reaped (orphaned pids included).
  int running() const;

  ProcessMgr(const ProcessMgr&) = delete;
  ProcessMgr& operator=(const ProcessMgr&) = delete;

 private:
  friend class Process;
  ProcessMgr() = default;

  using ChildMain = void (*)(Process* self, void* arg);
  // Forks; in the child runs body and exits 127 if it returns. Registers the child when the
  // process is managed. The pid, or -errno.
  pid_t fork(Process* p, ChildMain body, void* arg);
  // Starts p's recorded program by posix_spawn (see Process::spawnveShared) and registers
  // the child as fork() does. The pid, or -errno (nothing is left running then).
  pid_t spawnShared(Process* p);
  // From ~Process: forget p; a running child's pid becomes an orphan. Waits when another
  // thread is calling p back.
  void forget(Process* p);
  int signal(const Process* p, int sig, bool group);
  static void onSigchld(int sig);

 public:
  // In a forked child: an empty signal mask and every ignored signal back to its default.
  // Async-signal-safe. Every child started here gets it before any other set-up.
  static void resetSignalsInChild();

 private:
  mutable Mutex mu_;
  CondVar callbackDone_{&mu_};
  std::vector<Process*> children_ GUARDED_BY(mu_);
  std::vector<pid_t> orphans_ GUARDED_BY(mu_);
  // Reaped children whose callbacks have not run yet; a Process deleted meanwhile is
  // removed from here and gets none.
  std::vector<Process*> pending_ GUARDED_BY(mu_);
  Process* inCallback_ GUARDED_BY(mu_) = nullptr;
  std::thread::id callbackThread_ GUARDED_BY(mu_);
};

#endif

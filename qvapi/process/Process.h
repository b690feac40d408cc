// Process: one child process, started by fork and exec and reaped by the ProcessMgr.
//
// A spawn call records the program, its arguments (copied) and, for the exec-with-
// environment forms, the environment; then forks. In the child, in order:
//   1. set_up_fds(): the given descriptors become 0, 1, 2 (a null entry opens "/dev/null";
//      a count of -1 keeps what the daemon has); every other descriptor is marked
//      close-on-exec, so the child inherits none of the daemon's sockets or files;
//   2. initialize(): the subclass's set-up (identity, process group, ...); a non-zero result
//      ends the child with that exit status;
//   3. execIt(): execv, or execve with the recorded environment;
//   4. if it returns, exec_failure(), then _exit with the negated errno (low byte).
// The daemon may be multi-threaded: everything in the child runs between fork and exec and
// must be async-signal-safe (system calls and write(2); no logging, no library locks, no
// NSS lookups; see ChildIdentity and ChildWrite).
//
// In the parent the child is registered with the ProcessMgr, which reaps it with
// waitpid(pid, WNOHANG) when SIGCHLD arrives, records its wait status, calls terminated() and
// then posts the event handed to the spawn call (either may be absent). An unmanaged child
// (setManaged(false) before the spawn) is not registered: its owner reaps it with wait().
//
// Lifetime: the owner keeps the object until terminated() has run or the event was posted;
// terminated() may delete the object, provided the event is not a member of it. Deleting a
// registered child's object earlier is allowed: the manager still reaps the pid, without
// callbacks.
//
// Thread safety: the spawn calls and the setters belong to the owner's thread; kill(),
// pid(), waitStatus() and reaped() are thread-safe.
#ifndef QV_PROCESS_PROCESS_H
#define QV_PROCESS_PROCESS_H

#include <sys/types.h>

#include <atomic>

#include "lib/string.h"
#include "qvapi/process/ArgList.h"

struct ChildIdentity;
class FileDesc;
class SynchronizationEvent;

class Process {
 public:
  Process();
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // -1 until the child was started; kept after it was reaped (for messages).
  pid_t pid() const { return pid_.load(); }
  // The raw wait status once reaped (exit code * 256 + signal), -1 before.
  int waitStatus() const { return status_.load(); }
  bool reaped() const { return reaped_.load(); }

  // References for owners that share the object; rel_ref deletes it at 0. A release
  // below 0 is a fault (qvexcept). Each returns the new count.
  int get_ref();
  int rel_ref();
  int display_ref() const { return refs_.load(); }

  // The child's program as the spawn call recorded it.
  const char* path() const { return path_.c_str(); }
  char* const* argv() const { return args_.argv(); }
  // The environment for execve, or null: inherit the daemon's.
  char* const* envp() const { return hasEnv_ ? env_.argv() : nullptr; }

  // --- Hooks -----------------------------------------------------------------------------
  // Child: executes path() with argv() (execve with envp() when set). Returns only when the
  // exec failed, with errno set.
  virtual int execIt();
  // Parent: the child could not be started (pipe or fork failed); errno tells why.
  virtual void init_failure() {}
  // Child, before exec: 0 goes on; anything else ends the child with that exit status.
  virtual int initialize() { return 0; }
  // Child, after the exec failed, errno still set: write(2) only.
  virtual void exec_failure() {}
  // Parent, once the child was reaped (on the signal thread or the dispatcher).
  virtual void terminated() {}

  // --- Starting --------------------------------------------------------------------------
  // fds: fdcount descriptors for the child's 0.. (fdcount 0-3, or -1 for none; a null entry
  // is "/dev/null"); the caller keeps them. argv is copied. event may be null. Each returns 0
  // when the child was started, -errno when not (init_failure() has run).
  int spawnv(SynchronizationEvent* event, int fdcount, FileDesc** fds, const char* path, char* const argv[]);
  // The same, executing with exactly the environment envp (null-terminated).
  int spawnve(SynchronizationEvent* event, int fdcount, FileDesc** fds, const char* path, char* const argv[],
              char* const envp[]);
  // The argument list given inline, ending with a null pointer.
  static int spawnl(Process* process, SynchronizationEvent* event, int fdcount, FileDesc** fds, const char* path,
                    const char* arg0, ...) __attribute__((sentinel));
  // execle form: the argument list, a null pointer, then the environment (char* const*).
  static int spawnle(Process* process, SynchronizationEvent* event, int fdcount, FileDesc** fds, const char* path,
                     const char* arg0, ...);

  // spawnve for a large multi-threaded daemon that starts a child per job, where the child's
  // initialize() has nothing to do: it is not run. The child keeps the daemon's 0, 1 and 2
  // (fdcount -1), starts with an empty signal mask and default signals, and inherits no other
  // descriptor. It is started by posix_spawn, which shares the daemon's memory until the
  // exec instead of copying it: no page tables are copied, and the daemon takes no
  // copy-on-write faults (each a TLB flush on every CPU its threads ran on) afterwards. When
  // posix_spawn fails (the exec failed, say), the child is started as spawnve starts it, so
  // the owner sees the failure as before (the child's exit status, exec_failure()). Same
  // results as spawnve.
  int spawnveShared(SynchronizationEvent* event, const char* path, char* const argv[], char* const envp[]);
  // For spawnveShared only: fd becomes the child's 2 (its standard error) instead of the
  // daemon's; -1, the default, keeps the daemon's. The caller keeps fd and closes it after
  // the spawn. The forked fall-back keeps the daemon's 2.
  void setSharedStderr(int fd) { sharedStderr_ = fd; }

  // Starts the child with three pipes. On success fds[0] writes the child's standard input,
  // fds[1] and fds[2] read its standard output and error; the caller owns the three objects.
  // 0, or -errno with errno set (fds then all null).
  int open(SynchronizationEvent* event, FileDesc* fds[3], const char* path, char* const argv[]);
  // The same with plain descriptors (close-on-exec; the caller closes them).
  int open(SynchronizationEvent* event, int fds[3], const char* path, char* const argv[]);

  // Sends sig to the child (or its process group) only while it is registered and not
  // reaped, so a recycled pid is never signalled. 0 sent; -ESRCH not running; -errno.
  int kill(int sig);
  int killGroup(int sig);

  // Unmanaged children: set before the spawn. wait() then blocks (thread control dropped)
  // until the child ends, records its status, calls terminated() and posts the event. It
  // returns the wait status, or -errno. Managed children are reaped by the manager only;
  // wait() on one returns -EINVAL.
  void setManaged(bool managed) { managed_ = managed; }
  bool managed() const { return managed_; }
  int wait();

  // Copies what the child writes on fd into the log, one D_ALWAYS line per line, each
  // prefixed with "<label>: ", and appends it to out when out is given. Reads until end of
  // file or an error (fd's own time-out applies: pass timeoutMs, negative = none). flags is
  // reserved (0). Returns the byte count, or -1 on a read error (what was read is kept).
  static int reportStdErr(FileDesc* fd, const char* label, int flags, string* out, int timeoutMs = -1);

  // File work as a user: forks, applies identity (the ChildIdentity steps of flags) in the
  // child, runs fn(arg) there and exits with its result; the parent waits for it. fn runs in
  // a child of a possibly multi-threaded daemon: system calls only, no logging. Returns fn's
  // result (0-255), -errno when the identity could not be applied (the errno of the failed
  // step) or the fork failed. The child is never registered with the manager.
  static int runAsUser(const ChildIdentity& identity, int flags, int (*fn)(void*), void* arg);

 protected:
  // A child body other than the default sequence (see the class comment). It runs in the
  // child; if it returns, the child exits with 127.
  using ChildMain = void (*)(Process* self, void* arg);
  // Records event and descriptors, then forks and runs body in the child. 0 or -errno.
  int forkChild(SynchronizationEvent* event, int fdcount, FileDesc** fds, ChildMain body, void* arg);
  // Child: the descriptor set-up of step 1. 0, or -errno.
  int set_up_fds();
  // Records the program for execIt().
  int setProgram(const char* path, char* const argv[], char* const envp[]);

 private:
  friend class ProcessMgr;
  static void defaultChild(Process* self, void* arg);
  int openPipes(SynchronizationEvent* event, int parentFds[3], const char* path, char* const argv[]);

  string path_;
  ArgList args_;
  ArgList env_;
  bool hasEnv_ = false;
  bool managed_ = true;

  SynchronizationEvent* event_ = nullptr;
  int fdcount_ = -1;
  int childFds_[3] = {-1, -1, -1};
  int sharedStderr_ = -1;

  std::atomic<pid_t> pid_{-1};
  std::atomic<int> status_{-1};
  std::atomic<bool> reaped_{false};
  std::atomic<int> refs_{0};
};

#endif

// Signal handling without asynchronous handlers.
//
// The signals a daemon handles (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGCONT, SIGUSR1,
// SIGUSR2 and SIGCHLD) are blocked in every thread: blockHandled() runs in main before the
// first thread starts, and every thread inherits its mask. They are then taken synchronously:
//   - a multi-threaded program starts one signal thread (startSignalThread) that waits in
//     sigwaitinfo and delivers each signal;
//   - a single-threaded program reads them from a signalfd (openSignalFd) that the
//     SingleThread dispatcher polls, and delivers them on its own thread.
// Delivery runs the handler as a unit of work: with thread control held and the
// configuration lock held shared. SIGCHLD goes to the child-exit handler (the process
// layer's ProcessMgr registers one to reap its registered children); every other signal goes
// to the handler registered for it. A handled signal with no handler acts as it would by
// default: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1 and SIGUSR2 end the process, SIGTSTP,
// SIGCONT and SIGCHLD are dropped (a daemon is not stopped from a terminal).
//
// SIGPIPE is ignored: sockets send with MSG_NOSIGNAL and a write to a closed pipe returns
// EPIPE instead of killing the process.
//
// Because handlers run in ordinary thread context they may lock, log and allocate freely.
//
// Thread safety: thread-safe. blockHandled() protects only threads made after it.
#ifndef QV_THREAD_SIGNALS_H
#define QV_THREAD_SIGNALS_H

#include <signal.h>

class Signals {
 public:
  // A handler gets the signal number. Runs on the signal thread (or the dispatcher).
  using Handler = void (*)(int sig);

  // The handled set.
  static const sigset_t& handledSet();
  static bool isHandled(int sig);

  // Blocks the handled set in the calling thread and ignores SIGPIPE. Call in main before
  // any thread starts. 0, or -errno.
  static int blockHandled();

  // Sets (fn) or clears (null) the handler of sig. 0; -1 when sig is not in the handled set,
  // or is SIGCHLD (use setChildHandler).
  static int registerSignal(int sig, Handler fn);
  // Sets (or clears, with null) the child-exit handler that SIGCHLD runs. It should reap
  // each child it knows with waitpid(pid, WNOHANG): one SIGCHLD may stand for several exits.
  static void setChildHandler(Handler fn);

  // Starts the signal thread (blocking the handled set in the caller first). 1 started,
  // 0 already running, Thread::NO_THREAD in a single-threaded process (use the dispatcher),
  // < 0 when the thread could not be made.
  static int startSignalThread();
  // Ends the signal thread and waits for it; a handler in progress finishes first. 1
  // stopped, 0 none running. Not from a handler.
  static int stopSignalThread();
  // Whether the caller is the signal thread.
  static bool onSignalThread();

  // A non-blocking, close-on-exec signalfd over the handled set, for a single-threaded
  // program's dispatcher (the set is blocked in the caller first). The caller owns it.
  // >= 0 the descriptor, -errno on failure.
  static int openSignalFd();
  // Reads every signal pending on a signalfd and delivers each. Returns how many, or -errno.
  static int readSignalFd(int fd);

  // Runs what sig is meant to run, as described above. 1 a handler ran, 0 nothing to run
  // (a dropped signal), -1 sig is not handled.
  static int deliver(int sig);
};

#endif

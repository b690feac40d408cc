#include "qvapi/thread/Signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "qvapi/log/dprintf.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"

namespace {

const int kHandled[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGCONT, SIGUSR1, SIGUSR2, SIGCHLD};

// Ends the signal thread's wait. Blocked in the signal thread only and sent to it alone
// (pthread_kill), so it never reaches another thread.
int wakeSignal() { return SIGRTMIN + 3; }

struct Registry {
  Mutex mu;
  Signals::Handler handlers[NSIG] GUARDED_BY(mu) = {};
  Signals::Handler child GUARDED_BY(mu) = nullptr;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives until exit: signals may come during teardown
  return *r;
}

struct SignalThread {
  Mutex mu;  // serialises start and stop
  std::thread thread GUARDED_BY(mu);
  std::atomic<bool> stopping{false};
};

SignalThread& signalThread() {
  static SignalThread* s = new SignalThread;
  return *s;
}

thread_local bool t_onSignalThread = false;

// Does for sig what it would do with no blocking and no handler.
void defaultAction(int sig) {
  switch (sig) {
    case SIGTSTP:
    case SIGCONT:
    case SIGCHLD: return;
    default: break;
  }
  dprintfx(D_ALWAYS, "Signal %d (%s) has no handler; ending the process.\n", sig, strsignal(sig));
  // Let the default action happen in this thread: it ends the whole process.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);  // only if something caught it after all
}

void signalLoop() {
  t_onSignalThread = true;
  sigset_t waitSet = Signals::handledSet();
  sigaddset(&waitSet, wakeSignal());
  SignalThread& st = signalThread();
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&waitSet, &info);
    if (sig < 0) {
      if (errno == EINTR) continue;
      dprintfx(D_ALWAYS, "Signal thread: sigwaitinfo failed: %s\n", strerror(errno));
      break;
    }
    if (sig == wakeSignal()) {
      if (st.stopping.load()) break;
      continue;
    }
    Signals::deliver(sig);
  }
  t_onSignalThread = false;
}

}  // namespace

const sigset_t& Signals::handledSet() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : kHandled) sigaddset(&s, sig);
    return s;
  }();
  return set;
}

bool Signals::isHandled(int sig) {
  if (sig <= 0 || sig >= NSIG) return false;
  return sigismember(&handledSet(), sig) == 1;
}

int Signals::blockHandled() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) return -errno;
  int rc = pthread_sigmask(SIG_BLOCK, &handledSet(), nullptr);
  return rc == 0 ? 0 : -rc;
}

int Signals::registerSignal(int sig, Handler fn) {
  if (!isHandled(sig) || sig == SIGCHLD) return -1;
  Registry& r = registry();
  MutexLock lk(r.mu);
  r.handlers[sig] = fn;
  return 0;
}

void Signals::setChildHandler(Handler fn) {
  Registry& r = registry();
  MutexLock lk(r.mu);
  r.child = fn;
}

int Signals::deliver(int sig) {
  if (!isHandled(sig)) return -1;
  Handler fn;
  {
    Registry& r = registry();
    MutexLock lk(r.mu);
    fn = sig == SIGCHLD ? r.child : r.handlers[sig];
  }
  if (fn == nullptr) {
    defaultAction(sig);
    return 0;
  }
  // A signal is a unit of work: configuration shared, then thread control (the order every
  // unit of work takes them in).
  SemaphoreConfig& config = SemaphoreConfig::process();
  config.readLock(__PRETTY_FUNCTION__);
  int gained = Thread::gainControl();
  fn(sig);
  if (gained == 1) Thread::loseControl();
  config.unlock(__PRETTY_FUNCTION__);
  return 1;
}

int Signals::startSignalThread() {
  if (Thread::singleThreaded()) return Thread::NO_THREAD;
  SignalThread& st = signalThread();
  MutexLock lk(st.mu);
  if (st.thread.joinable()) return 0;
  int rc = blockHandled();
  if (rc < 0) return rc;
  // The new thread inherits our mask: block the wake signal for its creation only, so the
  // signal thread alone has it blocked and a stop sent before it waits is kept pending.
  sigset_t wake, old;
  sigemptyset(&wake);
  sigaddset(&wake, wakeSignal());
  pthread_sigmask(SIG_BLOCK, &wake, &old);
  st.stopping = false;
  try {
    st.thread = std::thread(signalLoop);
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", __PRETTY_FUNCTION__,
             Thread::runningCount(), e.what());
    return -1;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return 1;
}

int Signals::stopSignalThread() {
  SignalThread& st = signalThread();
  MutexLock lk(st.mu);
  if (!st.thread.joinable()) return 0;
  st.stopping = true;
  pthread_kill(st.thread.native_handle(), wakeSignal());
  ThreadControlReleaser control;  // a handler in progress may need control to finish
  st.thread.join();
  return 1;
}

bool Signals::onSignalThread() { return t_onSignalThread; }

int Signals::openSignalFd() {
  int rc = blockHandled();
  if (rc < 0) return rc;
  int fd = signalfd(-1, &handledSet(), SFD_NONBLOCK | SFD_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int Signals::readSignalFd(int fd) {
  int n = 0;
  for (;;) {
    struct signalfd_siginfo info;
    ssize_t got = read(fd, &info, sizeof info);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return n;
      return -errno;
    }
    if (got != static_cast<ssize_t>(sizeof info)) return n;  // signalfd reads whole records
    deliver(static_cast<int>(info.ssi_signo));
    ++n;
  }
}

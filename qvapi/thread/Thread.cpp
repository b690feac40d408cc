#include "qvapi/thread/Thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Signals.h"
#include "qvapi/thread/ThreadIdle.h"

namespace {

// The thread-control lock. A plain mutex: gain and lose always run on the same thread,
// and the per-thread flag below makes gainControl() idempotent rather than recursive.
std::mutex g_control;
thread_local bool t_hasControl = false;

std::atomic<int> g_nextId{1};
std::atomic<int> g_running{0};
std::atomic<int> g_idle{0};  // of g_running, waiting in a ThreadIdleScope

// Signalled when the count of running threads reaches zero. Never destroyed: a thread may
// signal it while the process's static objects are going.
struct RunningEnd {
  std::mutex mu;
  std::condition_variable cv;
};
RunningEnd& runningEnd() {
  static RunningEnd* end = new RunningEnd;
  return *end;
}
// Leaves the count; returns the threads still running.
int leaveRunning() {
  const int left = g_running.fetch_sub(1) - 1;
  if (left != 0) return left;
  RunningEnd& end = runningEnd();
  std::lock_guard<std::mutex> g(end.mu);
  end.cv.notify_all();
  return left;
}
std::atomic<int> g_maxThreads{0};
std::atomic<bool> g_single{false};
std::atomic<Thread*> g_origin{nullptr};

}  // namespace

// Creates and owns the Thread objects of threads that start() did not make.
struct ThreadRegistry {
  static Thread* make(const char* name) {
    int id = g_nextId.fetch_add(1);
    string n;
    if (name != nullptr && name[0] != '\0') {
      n = name;
    } else {
      n.sprintf("TI-%d", id);
    }
    return new Thread(id, n.c_str());
  }
  static thread_local Thread* current;
  static thread_local std::unique_ptr<Thread> adopted;  // frees an adopted Thread at exit
};

thread_local Thread* ThreadRegistry::current = nullptr;
thread_local std::unique_ptr<Thread> ThreadRegistry::adopted;

Thread::Thread(int id, const char* name) : name_(name), id_(id) {}

namespace {

// How long a thread that finds thread control taken waits awake before it sleeps on it, in
// processor pauses (some 50 µs on current x86 processors): a holder keeps it for tens of
// microseconds, and a thread put to sleep and woken again costs a futex call and two context
// switches, which under concurrent arrivals cost more than the work waited for. None when the
// process may run on one processor only, where the holder cannot run while the waiter spins.
int controlSpin() {
  static const int spin = [] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return n > 1 ? 2048 : 0;
  }();
  return spin;
}

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

int Thread::gainControl() {
  if (t_hasControl) return 0;
  if (!g_control.try_lock()) {
    bool got = false;
    const int spin = controlSpin();
    for (int i = 1; i <= spin && !got; i++) {
      cpuPause();
      if (i % 16 == 0) got = g_control.try_lock();
    }
    if (!got) g_control.lock();
  }
  t_hasControl = true;
  return 1;
}

int Thread::loseControl() {
  if (!t_hasControl) return 0;
  t_hasControl = false;
  g_control.unlock();
  return 1;
}

bool Thread::hasControl() { return t_hasControl; }

Thread* Thread::current() {
  if (ThreadRegistry::current == nullptr) {
    ThreadRegistry::adopted.reset(ThreadRegistry::make(nullptr));
    ThreadRegistry::current = ThreadRegistry::adopted.get();
    Thread* expected = nullptr;
    g_origin.compare_exchange_strong(expected, ThreadRegistry::current);
  }
  return ThreadRegistry::current;
}

Thread* Thread::origin_thread() {
  Thread* o = g_origin.load();
  return o != nullptr ? o : current();
}

int Thread::runningCount() { return g_running.load(); }

bool Thread::awaitNoneRunning(int timeoutMs) {
  RunningEnd& end = runningEnd();
  std::unique_lock<std::mutex> l(end.mu);
  Clock& clock = Clock::get();
  return clock.waitUntil(l, end.cv, clock.monotonicMs() + (timeoutMs > 0 ? timeoutMs : 0),
                         [] { return g_running.load() == 0; });
}

int Thread::synchronize() {
  int had = loseControl();
  sched_yield();
  if (had) gainControl();
  return 0;
}

int Thread::register_signal_handler(int sig, void (*fn)(int)) {
  if (sig == SIGCHLD) {
    Signals::setChildHandler(fn);
    return 0;
  }
  return Signals::registerSignal(sig, fn);
}

void Thread::setSingleThreaded(bool single) { g_single = single; }
bool Thread::singleThreaded() { return g_single; }
void Thread::setMaxThreads(int max) { g_maxThreads = max; }
int Thread::maxThreads() { return g_maxThreads.load(); }

ThreadIdleScope::ThreadIdleScope() { g_idle.fetch_add(1); }

ThreadIdleScope::~ThreadIdleScope() { g_idle.fetch_sub(1); }

int ThreadIdleScope::idleCount() { return g_idle.load(); }

namespace {

struct StartBlock {
  Thread::Fn1 fn1 = nullptr;
  Thread::Fn2 fn2 = nullptr;
  void* arg = nullptr;
  void* arg2 = nullptr;
  int flag = 0;
  Thread* self = nullptr;
};

}  // namespace

struct ThreadBody {
  static void* run(void* p) {
    std::unique_ptr<StartBlock> b(static_cast<StartBlock*>(p));
    std::unique_ptr<Thread> self(b->self);
    ThreadRegistry::current = self.get();
    // A started body is a unit of work: it holds the configuration lock shared (its long
    // waits lend it back, see ConfigHoldReleaser).
    SemaphoreConfig& config = SemaphoreConfig::process();
    config.readLock(__PRETTY_FUNCTION__);
    if (b->flag == 1) Thread::gainControl();
    if (b->fn2 != nullptr) {
      b->fn2(b->arg, b->arg2);
    } else {
      b->fn1(b->arg);
    }
    Thread::loseControl();
    config.unlock(__PRETTY_FUNCTION__);
    ThreadRegistry::current = nullptr;
    // Freed before the thread counts as ended: a process that sees no thread running may go
    // on to destroy its static objects.
    self.reset();
    b.reset();
    leaveRunning();
    return nullptr;
  }
};

static int startBlock(const ThreadAttrs& attrs, StartBlock* b, const char* name) {
  if (g_single) {
    delete b;
    return Thread::NO_THREAD;
  }
  int max = g_maxThreads.load();
  int now = g_running.fetch_add(1) + 1;
  if (max > 0 && now - g_idle.load() > max && !attrs.beyondLimit) {
    leaveRunning();
    delete b;
    return Thread::NO_THREAD;
  }
  b->self = ThreadRegistry::make(name);
  int id = b->self->id();
  pthread_attr_t pa;
  pthread_attr_init(&pa);
  pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
  if (attrs.stackSize > 0) pthread_attr_setstacksize(&pa, attrs.stackSize);
  pthread_t tid;
  int rc = pthread_create(&tid, &pa, &ThreadBody::run, b);
  pthread_attr_destroy(&pa);
  if (rc != 0) {
    int running = leaveRunning();
    delete b->self;
    delete b;
    char buf[128];
    const char* why = strerror_r(rc, buf, sizeof buf);  // GNU form: may return a static text
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
             name != nullptr ? name : "", running, why);
    return -rc;
  }
  dprintfx(D_THREAD, "%s: Allocated new thread, running thread count = %d\n", name != nullptr ? name : "", now);
  return id;
}

int Thread::start(const ThreadAttrs& attrs, Fn1 fn, void* arg, int flag, const char* name) {
  if (fn == nullptr) return -1;
  StartBlock* b = new StartBlock;
  b->fn1 = fn;
  b->arg = arg;
  b->flag = flag;
  return startBlock(attrs, b, name);
}

int Thread::start(const ThreadAttrs& attrs, Fn2 fn, void* arg, void* arg2, int flag, const char* name) {
  if (fn == nullptr) return -1;
  StartBlock* b = new StartBlock;
  b->fn2 = fn;
  b->arg = arg;
  b->arg2 = arg2;
  b->flag = flag;
  return startBlock(attrs, b, name);
}

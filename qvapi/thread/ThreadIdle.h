// ThreadIdleScope: marks the calling thread, for its scope, as waiting for work it may never
// get (a pooled connection handler between connections, a machine queue keeping its
// connection for the next transaction). Such a thread does not count against MAX_THREADS
// while it waits: the limit bounds the threads doing work, so threads kept for later never
// refuse a thread someone needs now. Thread::runningCount() still counts it (it exists).
//
// Thread safety: owned by the thread that makes it.
#ifndef QV_THREAD_THREADIDLE_H
#define QV_THREAD_THREADIDLE_H

class ThreadIdleScope {
 public:
  ThreadIdleScope();
  ~ThreadIdleScope();
  ThreadIdleScope(const ThreadIdleScope&) = delete;
  ThreadIdleScope& operator=(const ThreadIdleScope&) = delete;

  // How many threads wait so now.
  static int idleCount();
};

#endif

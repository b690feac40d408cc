// QvSingleNetProcess: the process object of the single-threaded programs (the starter, the user
// proxy) and the base of the commands' ApiProcess. Constructing one makes the whole process
// single-threaded (Thread::start makes no thread from then on): listeners become callbacks of
// the process's SingleThread dispatcher, which serves each connection inline, signals arrive
// through the dispatcher's signalfd, and outbound queues send at once on the caller's thread.
// listen() runs the dispatcher until shutdown().
//
// Thread safety: owned by the one thread of the process (shutdown() may also come from a
// signal handler, which runs on that same thread).
#ifndef QV_PROCESS_QVSINGLENETPROCESS_H
#define QV_PROCESS_QVSINGLENETPROCESS_H

#include "qvapi/process/QvNetProcess.h"

class QvSingleNetProcess : public QvNetProcess {
 public:
  explicit QvSingleNetProcess(int flag = 1);
  ~QvSingleNetProcess() override;

  // The listeners only: there is no signal thread to start.
  int startThreads() override;
  // Runs the dispatcher until shutdown(). Returns at once when shutdown came first.
  void listen() override;
};

#endif

#include "qvapi/log/dprintf.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/thread/Timer.h"

int QvNetProcess::endOfMain(QvNetProcess* process, int status) {
  if (process != nullptr && process->outlivesMain()) exitAtOnce(status);
  if (process != nullptr && process->busyAtEnd()) {
    dprintfx(D_ALWAYS, "%d threads are still running; the process ends at once\n", Thread::runningCount());
    exitAtOnce(status);
  }
  delete process;
  TimerMgr::instance().stop();
  exitAtOnceIfThreadsRun(status);
  return status;
}

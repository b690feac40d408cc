#include "qvapi/log/dprintf.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/thread/Timer.h"

namespace {
// How long a process at its end waits for threads already told to stop to leave.
constexpr int kThreadEndGraceMs = 2000;
}  // namespace

int QvNetProcess::endOfMain(QvNetProcess* process, int status) {
  if (process != nullptr && process->outlivesMain()) exitAtOnce(status);
  if (process != nullptr && process->busyAtEnd()) Thread::awaitNoneRunning(kThreadEndGraceMs);
  if (process != nullptr && process->busyAtEnd()) {
    dprintfx(D_ALWAYS, "%d threads are still running; the process ends at once\n", Thread::runningCount());
    exitAtOnce(status);
  }
  delete process;
  TimerMgr::instance().stop();
  Thread::awaitNoneRunning(kThreadEndGraceMs);
  exitAtOnceIfThreadsRun(status);
  return status;
}

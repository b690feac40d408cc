/*
 * Starts the four listeners in turn, giving up at the first failure, and ends the program if the
 * dispatcher fails.
 */
#include "qvapi/process/QvSingleNetProcess.h"

#include <string.h>

#include "qvapi/log/dprintf.h"
#include "qvapi/thread/SingleThread.h"
#include "qvapi/thread/Thread.h"

QvSingleNetProcess::QvSingleNetProcess(int flag) : QvNetProcess(flag) { Thread::setSingleThreaded(true); }

// Runs before the base destructor, so the listeners stop while the QvNetProcess part still exists.
QvSingleNetProcess::~QvSingleNetProcess() { stopListeners(10000); }

int QvSingleNetProcess::startThreads() {
  if (startStreamConnectionThread() < 0) return -1;
  if (startUnixConnectionThread() < 0) return -1;
  if (startDgramConnectionThread() < 0) return -1;
  if (startUnixDgramConnectThread() < 0) return -1;
  return 0;
}

void QvSingleNetProcess::listen() {
  if (shuttingDown()) return;
  int rc = SingleThread::process().dispatcher();
  // A negative result is a negated errno, hence strerror(-rc).
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: the dispatcher stopped: %s\n", myName(), strerror(-rc));
    exit(1);
  }
}

// Qorva_negotiator: the central manager daemon. The framework runs the start-up in order
// (options and command table, configuration, signals, listeners and the negotiation thread),
// then serves until SIGTERM or SIGINT; see cm.h.
#include "cm/cm.h"
#include "qvapi/thread/Timer.h"

int main(int argc, char** argv) {
  cm* negotiator = new cm();
  int status = negotiator->main(argc, argv);
  delete negotiator;
  // The timer thread outlives every timer; it must end before the process's static objects
  // (the clock it reads among them) are destroyed on the way out.
  TimerMgr::instance().stop();
  // The destructor waited, bounded, for the machine queues' sending threads; one that still
  // runs must not meet the static objects being destroyed (see QvNetProcess).
  QvNetProcess::exitAtOnceIfThreadsRun(status);
  return status;
}

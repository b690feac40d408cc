// Qorva_schedd: the schedd daemon. The framework's main runs the steps in order: options and
// command table (initialize), configuration, queue files and recovery (config), the MUNGE
// check (do_sec_setup), signals, listeners and timers (startThreads), then waits for the
// shutdown, which the signal handlers run in order.
#include "schedd/QmDaemon.h"

int main(int argc, char** argv) {
  auto* daemon = new QmDaemon(1);
  int rc = daemon->main(argc, argv);
  // A worker or sending thread that outlived the shutdown's waits still uses the daemon
  // object and the process's static objects: the process then ends at once.
  QvNetProcess::exitAtOnceIfThreadsRun(rc, daemon->workThreads().running() > 0);
  delete daemon;
  return rc;
}

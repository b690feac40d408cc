// Qorva_schedd: the schedd daemon. The framework's main runs the steps in order: options and
// command table (initialize, initCommandTable), configuration, queue files and recovery
// (config), the MUNGE check (do_sec_setup), signals, listeners and timers (startThreads), then
// waits for the shutdown, which the signal handlers run in order. It ends as every daemon
// does (QvNetProcess: ending a daemon).
#include "schedd/QmDaemon.h"

int main(int argc, char** argv) {
  auto* daemon = new QmDaemon(1);
  return QvNetProcess::endOfMain(daemon, daemon->main(argc, argv));
}

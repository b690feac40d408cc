// Qorva_startd: the execution machine's daemon. The framework runs the start-up in order
// (options and command table, configuration, signals, listeners, timers and the prestarted
// starters), then serves until a signal ends it; see Startd.h.
#include "startd/Startd.h"

int main(int argc, char** argv) {
  // The process object lives as long as the process: starter wait threads may still be
  // blocked when the framework returns, so the process ends at once, without destroying it
  // or the static objects (QvNetProcess: ending a daemon).
  Startd* startd = new Startd();
  int status = startd->main(argc, argv);
  QvNetProcess::exitAtOnce(status);
}

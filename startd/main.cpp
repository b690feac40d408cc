// Qorva_startd: the execution machine's daemon. The framework runs the start-up in order
// (options and command table, configuration, signals, listeners, timers and the prestarted
// starters), then serves until a signal ends it, and ends as every daemon does; see Startd.h
// and QvNetProcess (ending a daemon).
#include "startd/Startd.h"

int main(int argc, char** argv) {
  Startd* startd = new Startd();
  return QvNetProcess::endOfMain(startd, startd->main(argc, argv));
}

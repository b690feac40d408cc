// Qorva_negotiator: the central manager daemon. The framework runs the start-up in order
// (options and command table, configuration, signals, listeners and the negotiation thread),
// then serves until SIGTERM or SIGINT, and ends as every daemon does; see cm.h and
// QvNetProcess (ending a daemon).
#include "cm/CmAssembly.h"
#include "cm/core/cm.h"

int main(int argc, char** argv) {
  cm* negotiator = new cm(negotiatorLayers());
  return QvNetProcess::endOfMain(negotiator, negotiator->main(argc, argv));
}

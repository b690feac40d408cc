// Qorva_starter: the per-step process of an execution machine (see starter/Starter.h). It ends
// as every daemon does (QvNetProcess: ending a daemon).
#include "starter/Starter.h"

int main(int argc, char** argv) {
  Starter* starter = new Starter();
  return QvNetProcess::endOfMain(starter, starter->main(argc, argv));
}

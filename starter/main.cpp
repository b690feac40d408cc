// Qorva_starter: the per-step process of an execution machine (see starter/Starter.h).
#include "starter/Starter.h"

int main(int argc, char** argv) {
  Starter* starter = new Starter();
  int rc = starter->main(argc, argv);
  delete starter;
  return rc;
}

// toyd: see ToyDaemon.h.
#include "tests/toy_daemon/ToyDaemon.h"

int main(int argc, char** argv) {
  ToyDaemon d;
  return d.main(argc, argv);
}

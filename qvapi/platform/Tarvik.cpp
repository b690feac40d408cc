#include "qvapi/platform/Tarvik.h"

#include "qvapi/log/dprintf.h"

int Tarvik::initialize(const Step* /*step*/) {
  dprintfx(D_CKPT, "Tarvik: the Krestline checkpoint product is not installed\n");
  return -1;
}

int Tarvik::setupCkpt(std::vector<string>& argv, string texts[6]) {
  argv.clear();
  for (int i = 0; i < 6; i++) texts[i] = "";
  return -1;
}

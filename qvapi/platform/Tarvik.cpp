/*
 * Reports whether a library file exists, without loading it, and refuses everything else:
 * initialize() logs and returns -1, setupCkpt() empties the caller's outputs and returns -1.
 */
#include "qvapi/platform/Tarvik.h"

#include <unistd.h>

#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"

int Tarvik::checkKrestline() const {
  string lib = param("KRESTLINE_LIBRARY");
  if (lib.length() == 0) lib = "/usr/lib/libkrestline.so";
  return access(lib.c_str(), F_OK) == 0 ? 0 : -1;
}

int Tarvik::initialize(const Step* /*step*/) {
  dprintfx(D_CKPT, "Tarvik: the Krestline checkpoint product is not installed\n");
  return -1;
}

int Tarvik::setupCkpt(std::vector<string>& argv, string texts[6]) {
  argv.clear();
  for (int i = 0; i < 6; i++) texts[i] = "";
  return -1;
}

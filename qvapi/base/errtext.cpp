#include "qvapi/base/errtext.h"

#include <cstdio>
#include <cstring>

char* qv_linux_strerror_r(int err, char* buf, int size) {
  if (!buf || size <= 0) return buf;
  char scratch[256];
  // GNU strerror_r: returns the text, which may or may not be in scratch.
  const char* text = strerror_r(err, scratch, sizeof scratch);
  std::snprintf(buf, static_cast<size_t>(size), "%s", text ? text : "");
  return buf;
}

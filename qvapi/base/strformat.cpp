#include "qvapi/base/strformat.h"

#include <cstdio>
#include <vector>

string vformatText(const char* fmt, va_list ap) {
  if (fmt == nullptr) return string();
  // Measure on a copy, then write on the original: a va_list is good for one pass only.
  va_list measure;
  va_copy(measure, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n <= 0) return string();
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), fmt, ap);
  return string(buf.data(), n);
}

string formatText(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  string out = vformatText(fmt, ap);
  va_end(ap);
  return out;
}

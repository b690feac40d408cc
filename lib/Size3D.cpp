/*
 * Formats a Size3D as text and parses such text back; parseDimension reads each extent through
 * readExtent and fills out only once the whole text has matched.
 */
#include "lib/Size3D.h"

string Size3D::text() const {
  string s;
  s.sprintf("%dx%dx%d", x, y, z);
  return s;
}

namespace {
// One extent at *p: decimal digits up to INT_MAX. Advances p past them.
bool readExtent(const char*& p, int& v) {
  long long n = 0;
  const char* start = p;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p - '0');
    // Tested after each digit, so n never passes 21474836479 and cannot overflow 64 bits, however
    // long the run of digits.
    if (n > 2147483647LL) return false;
    p++;
  }
  if (p == start) return false;
  v = static_cast<int>(n);
  return true;
}
}  // namespace

int Size3D::parseDimension(const char* text, Size3D& out) {
  if (text == nullptr) return -1;
  const char* p = text;
  int v[3];
  for (int i = 0; i < 3; i++) {
    if (i > 0) {
      if (*p != 'x' && *p != 'X') return -1;
      p++;
    }
    if (!readExtent(p, v[i])) return -1;
  }
  if (*p != '\0') return -1;
  out = Size3D{v[0], v[1], v[2]};
  return 0;
}

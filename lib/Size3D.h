// Size3D: three extents x, y, z (Gridframe shapes, locations and machine sizes). Two sizes
// are equal when all three are.
//
// Thread safety: a value type; needs external locking when shared.
#ifndef QV_LIB_SIZE3D_H
#define QV_LIB_SIZE3D_H

#include "lib/string.h"

struct Size3D {
  int x = 0;
  int y = 0;
  int z = 0;

  // x * y * z, as 64 bits so that large shapes do not overflow.
  long long volume() const { return static_cast<long long>(x) * y * z; }
  // "XxYxZ"
  string text() const;
  // Reads "XxYxZ" (three unsigned decimal extents, 'x' or 'X' between them, nothing else)
  // into out. 0 read; -1 for any other text, out unchanged.
  static int parseDimension(const char* text, Size3D& out);

  friend bool operator==(const Size3D& a, const Size3D& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
  friend bool operator!=(const Size3D& a, const Size3D& b) { return !(a == b); }
};

#endif

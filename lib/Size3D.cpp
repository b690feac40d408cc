#include "lib/Size3D.h"

string Size3D::text() const {
  string s;
  s.sprintf("%dx%dx%d", x, y, z);
  return s;
}

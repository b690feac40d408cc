// A number printed in the largest unit that keeps it at least 1: "512 B", "1.5 KB", "2 GB",
// or with an empty unit label "1.25 M". Used for file-system sizes and inode counts in log
// lines and mail, where a raw 64-bit count is hard to read.
//
// Thread safety: immutable after construction.
#ifndef QV_API_SCALEDNUMBER_H
#define QV_API_SCALEDNUMBER_H

#include "lib/string.h"

class ScaledNumber {
 public:
  // Unit types of format(): powers of 1024 (K = 1024) or of 1000 (K = 1000).
  static constexpr int kBinary = 0;
  static constexpr int kDecimal = 1;

  explicit ScaledNumber(double value, const char* units = "") : value_(value), units_(units) {}

  // The value scaled by the unit type (any other type is taken as binary): below one K the
  // whole number ("512 B", "-3"); above it up to two decimals without trailing zeros, then
  // the prefix letter K, M, G, T, P or E and the unit label ("1.5 KB", "2 G"). Not-a-number
  // prints "nan".
  string format(int unitType) const;

  // The value rounded to the nearest whole number (saturating at the 64-bit limits).
  operator long long() const;

  double value() const { return value_; }
  const string& units() const { return units_; }

 private:
  double value_;
  string units_;
};

#endif

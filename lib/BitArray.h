// BitArray: a resizable bit set whose length is always a multiple of 32, with set algebra
// (CPU sets, reservation bitmaps).
//
// Setting a bit past the length grows the array to hold it. Sets of different lengths
// combine as if the shorter were padded with clear bits; results take the longer length.
//
// Ordering (operator<): by the number of set bits, then, for equal counts, by the bits read
// as a binary number (highest bit most significant). It is a strict total order on the set
// bits, used to pick the least or greatest of several sets.
//
// Thread safety: a value type; needs external locking when shared.
#ifndef QV_LIB_BITARRAY_H
#define QV_LIB_BITARRAY_H

#include "lib/BitVector.h"

class BitArray : public BitVector {
 public:
  // length is rounded up to a multiple of 32.
  explicit BitArray(int length = 0) : BitVector(roundUp(length)) {}

  // New length rounded up to a multiple of 32; new bits clear.
  void resize(int length) { setLength(roundUp(length)); }

  // Sets bit i, growing when needed; -1 for a negative i.
  int set(int i);
  BitArray& operator+=(int i) {
    set(i);
    return *this;
  }
  BitArray& operator-=(int i) {
    clear(i);
    return *this;
  }

  BitArray& operator|=(const BitArray& o);
  BitArray& operator+=(const BitArray& o) { return *this |= o; }  // union
  BitArray& operator&=(const BitArray& o);
  BitArray& operator-=(const BitArray& o);  // removes o's bits
  BitArray operator~() const;               // within the length
  friend BitArray operator|(BitArray a, const BitArray& b) { return a |= b; }
  friend BitArray operator&(BitArray a, const BitArray& b) { return a &= b; }

  bool operator==(int i) const { return test(i) != 0; }
  bool operator==(const BitArray& o) const { return equals(o); }
  bool operator!=(const BitArray& o) const { return !equals(o); }
  friend bool operator<(const BitArray& a, const BitArray& b);

 private:
  static int roundUp(int n) { return n <= 0 ? 0 : (n + 31) / 32 * 32; }
  void growTo(const BitArray& o) {
    if (o.length_ > length_) setLength(o.length_);
  }
};

#endif

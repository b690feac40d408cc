/*
 * Works on whole 32-bit words inherited from BitVector. word() reads as zero past the end, so
 * operands of different lengths need no separate case.
 */
#include "lib/BitArray.h"

#include <algorithm>
#include <climits>

int BitArray::set(int i) {
  if (i < 0) return -1;
  if (i >= length_) {
    // Rounding i + 1 up adds 31 more, which reaches exactly INT_MAX for the largest index accepted
    // here.
    if (i > INT_MAX - 32) return -1;
    resize(i + 1);
  }
  return BitVector::set(i);
}

BitArray& BitArray::operator|=(const BitArray& o) {
  growTo(o);
  for (size_t w = 0; w < words_.size(); ++w) words_[w] |= o.word(static_cast<int>(w));
  return *this;
}

BitArray& BitArray::operator&=(const BitArray& o) {
  growTo(o);
  for (size_t w = 0; w < words_.size(); ++w) words_[w] &= o.word(static_cast<int>(w));
  return *this;
}

BitArray& BitArray::operator-=(const BitArray& o) {
  for (size_t w = 0; w < words_.size(); ++w) words_[w] &= ~o.word(static_cast<int>(w));
  return *this;
}

BitArray BitArray::operator~() const {
  BitArray r(*this);
  for (uint32_t& w : r.words_) w = ~w;
  r.clearTail();
  return r;
}

bool operator<(const BitArray& a, const BitArray& b) {
  int na = a.ones(), nb = b.ones();
  if (na != nb) return na < nb;
  int words = static_cast<int>(std::max(a.words_.size(), b.words_.size()));
  // The highest differing word decides: {0,2} reads as 5 and {1,2} as 6, so {0,2} is less.
  for (int w = words - 1; w >= 0; --w) {
    if (a.word(w) != b.word(w)) return a.word(w) < b.word(w);
  }
  return false;
}

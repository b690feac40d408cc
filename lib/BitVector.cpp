/*
 * Stores bit i in word i / 32 at position i % 32. setLength and reset end with clearTail, and set
 * refuses indexes past the length, so unused bits of the last word stay zero. ones, equals and
 * intersects depend on that, since they read whole words without masking.
 */
#include "lib/BitVector.h"

#include <algorithm>
#include <bit>

BitVector::BitVector(int length) { setLength(length); }

void BitVector::setLength(int length) {
  length_ = length > 0 ? length : 0;
  words_.resize(wordsFor(length_), 0);
  clearTail();
}

void BitVector::clearTail() {
  int extra = static_cast<int>(words_.size()) * 32 - length_;
  // At length 40, two words leave 24 extra bits, and the mask 0xFF keeps the low 8 of the last
  // word.
  if (extra > 0 && !words_.empty()) words_.back() &= 0xFFFFFFFFu >> extra;
}

int BitVector::set(int i) {
  if (i < 0 || i >= length_) return -1;
  words_[i / 32] |= 1u << (i % 32);
  return 0;
}

int BitVector::clear(int i) {
  if (i < 0 || i >= length_) return -1;
  words_[i / 32] &= ~(1u << (i % 32));
  return 0;
}

int BitVector::test(int i) const {
  if (i < 0 || i >= length_) return 0;
  return (words_[i / 32] >> (i % 32)) & 1u;
}

int BitVector::ones() const {
  int n = 0;
  for (uint32_t w : words_) n += std::popcount(w);
  return n;
}

void BitVector::reset(int value) {
  for (uint32_t& w : words_) w = value ? 0xFFFFFFFFu : 0;
  clearTail();
}

bool BitVector::equals(const BitVector& other) const {
  int n = static_cast<int>(std::max(words_.size(), other.words_.size()));
  for (int w = 0; w < n; ++w) {
    if (word(w) != other.word(w)) return false;
  }
  return true;
}

bool BitVector::intersects(const BitVector& other) const {
  // Words beyond the shorter vector have no counterpart, so they cannot share a bit.
  const int n = static_cast<int>(std::min(words_.size(), other.words_.size()));
  for (int w = 0; w < n; ++w) {
    if ((words_[w] & other.words_[w]) != 0) return true;
  }
  return false;
}

string BitVector::output_vector() const {
  string out;
  int i = 0;
  while (i < length_) {
    if (!test(i)) {
      ++i;
      continue;
    }
    // i advances to the last bit of the run; if it has not moved, the bit is written alone without
    // a dash.
    int start = i;
    while (i + 1 < length_ && test(i + 1)) ++i;
    if (!out.empty()) out += ',';
    out += start;
    if (i > start) {
      out += '-';
      out += i;
    }
    ++i;
  }
  return out;
}

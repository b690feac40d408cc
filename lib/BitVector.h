// BitVector: a bit set of fixed length (machines, job keys, attribute change bits).
//
// Indexes outside [0, length) are never set and test as clear; setting one is refused
// (set() answers -1), so a wrong machine number cannot write past the words.
//
// Text form: the set bits as ascending ranges, "0-3,7"; "" when none is set.
//
// Thread safety: a value type; needs external locking when shared.
#ifndef QV_LIB_BITVECTOR_H
#define QV_LIB_BITVECTOR_H

#include <cstdint>
#include <vector>

#include "lib/string.h"

class BitVector {
 public:
  explicit BitVector(int length = 0);
  virtual ~BitVector() = default;

  int length() const { return length_; }

  // 0, or -1 when i is out of range (nothing changed).
  int set(int i);
  int clear(int i);
  // 1 when bit i is set; 0 when clear or out of range.
  int test(int i) const;
  // Number of set bits.
  int ones() const;
  int count() const { return ones(); }
  // Every bit set (value non-zero) or clear.
  void reset(int value);

  BitVector& operator+=(int i) {
    set(i);
    return *this;
  }
  BitVector& operator-=(int i) {
    clear(i);
    return *this;
  }
  // Bit i is set / is not set.
  bool operator==(int i) const { return test(i) != 0; }
  bool operator!=(int i) const { return test(i) == 0; }
  // Same set bits (lengths may differ).
  bool equals(const BitVector& other) const;
  // Some bit is set in both (lengths may differ).
  bool intersects(const BitVector& other) const;

  string output_vector() const;
  operator string() const { return output_vector(); }

 protected:
  static int wordsFor(int bits) { return (bits + 31) / 32; }
  // Changes the length; new bits are clear, bits past the new length are dropped.
  void setLength(int length);
  uint32_t word(int w) const { return w < static_cast<int>(words_.size()) ? words_[w] : 0; }
  void clearTail();  // keeps bits past the length clear

  std::vector<uint32_t> words_;
  int length_ = 0;
};

#endif

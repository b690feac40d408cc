// A use counter of the negotiator's records (a machine's running steps and tasks, an owner's
// running steps, a run class's initiators in use, ...).
//
// It is a ResourceAmount that counts use: besides the real amount it keeps the backfill
// scheduler's change per virtual space and the scratch requirement the resource tracker fills.
// Code that books and reads counts works on the real amount as on a plain int; the scheduler
// reads a span of spaces through virt(). Outside a backfill cycle every change is 0, so the
// value in any space is the real amount.
//
// Thread safety: as the record that holds it (its owner's lock).
#ifndef QV_CM_CMUSECOUNT_H
#define QV_CM_CMUSECOUNT_H

#include <type_traits>

#include "lib/ResourceAmount.h"

class UseCount : public ResourceAmount<int> {
 public:
  UseCount(int real = 0) : ResourceAmount<int>(AMOUNT_USED) { real_ = real; }  // NOLINT: reads as an int
  UseCount(const UseCount&) = default;
  // Assigning a count sets the real amount; the changes stay.
  UseCount& operator=(const UseCount&) = default;
  UseCount& operator=(int real) {
    real_ = real;
    return *this;
  }

  operator int() const { return real_; }  // NOLINT: the real amount
  UseCount& operator+=(int d) {
    real_ += d;
    return *this;
  }
  UseCount& operator-=(int d) {
    real_ -= d;
    return *this;
  }
  UseCount& operator++() { return *this += 1; }
  UseCount& operator--() { return *this -= 1; }
  int operator++(int) {
    int was = real_;
    real_++;
    return was;
  }
  int operator--(int) {
    int was = real_;
    real_--;
    return was;
  }

  // The greatest amount over the spaces a change at the current space reaches (current ..
  // last interfering), as the backfill scheduler judges a use there.
  int virt() const {
    const ResourceAmountTime& t = ResourceAmountTime::get();
    return getVirtual(t.currentVirtualSpace, t.lastInterferingVirtualSpace);
  }
  // Every change from space on is 0 again (the spaces from there equal the one before).
  void resetFrom(int space) {
    for (int k = space < 0 ? 0 : space; k < changes_.size(); ++k) changes_[k] = 0;
  }
};

// For a printf-style call: a counter passes its real amount, anything else passes as it is.
template <class T>
decltype(auto) printable(const T& v) {
  if constexpr (std::is_base_of_v<UseCount, T>)
    return static_cast<int>(v);
  else
    return (v);
}

#endif

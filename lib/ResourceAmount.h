// Resource amounts over virtual spaces.
//
// The backfill scheduler looks at a series of hypothetical future states of the cluster,
// the virtual spaces, numbered from 0 (now). A ResourceAmount keeps the real amount and, per
// space, the change that takes effect there: the amount at space k is the real amount plus
// the changes of spaces 0 to k. A reservation over a span of spaces is then two updates, and
// the worst amount over a span is one pass over the changes.
//
// The connotation says how a span is judged: 0 (an availability counter) by its least
// amount, non-zero (a use counter) by its greatest.
//
// Thread safety: ResourceAmountTime's settings are process-wide and written only by the
// scheduling thread between uses; the amounts need external locking (their owner's lock).
#ifndef QV_LIB_RESOURCEAMOUNT_H
#define QV_LIB_RESOURCEAMOUNT_H

#include <ctime>
#include <type_traits>

#include "lib/BitArray.h"
#include "lib/SimpleVector.h"
#include "lib/Vector.h"
#include "lib/string.h"

// The process-wide virtual-space settings. They live in one object reached through a static
// pointer, so a test can reset them between cases.
class ResourceAmountTime {
 public:
  int numberVirtualSpaces = 1;
  int currentVirtualSpace = 0;                          // the space being tested; 0 outside a cycle
  int lastInterferingVirtualSpace = 0;                  // the last space a change at the current one reaches
  SimpleVector<time_t> systemTimeAtVirtualSpace{0, 5};  // wall-clock time of each space

  // The settings in force.
  static ResourceAmountTime& get() { return *current_; }
  // Back to the defaults above.
  static void reset() { *current_ = ResourceAmountTime(); }

 private:
  static ResourceAmountTime* current_;
};

// For a span of code: the current and last interfering spaces set as given, and put back as
// they were when the span ends.
class VirtualSpaceScope {
 public:
  VirtualSpaceScope(int current, int last)
      : t_(ResourceAmountTime::get()), current_(t_.currentVirtualSpace), last_(t_.lastInterferingVirtualSpace) {
    t_.currentVirtualSpace = current;
    t_.lastInterferingVirtualSpace = last;
  }
  ~VirtualSpaceScope() {
    t_.currentVirtualSpace = current_;
    t_.lastInterferingVirtualSpace = last_;
  }
  VirtualSpaceScope(const VirtualSpaceScope&) = delete;
  VirtualSpaceScope& operator=(const VirtualSpaceScope&) = delete;

 private:
  ResourceAmountTime& t_;
  const int current_, last_;
};

// The connotation of an amount: how a span of spaces is judged.
enum _amount_connotation { AMOUNT_AVAILABLE = 0, AMOUNT_USED = 1 };

template <class T>
class ResourceAmount {
 public:
  explicit ResourceAmount(int connotation = AMOUNT_AVAILABLE) : changes_(2, 3), connotation_(connotation) {
    changes_[0] = T();
    changes_[1] = T();
  }
  virtual ~ResourceAmount() = default;

  const T& real() const { return real_; }
  void setReal(const T& amount) { real_ = amount; }
  const T& requirement() const { return requirement_; }
  void setRequirement(const T& amount) { requirement_ = amount; }
  int connotation() const { return connotation_; }
  virtual int marked() const { return marked_; }
  void setMarked(int marked) { marked_ = marked; }

  // The change at space k; spaces the change vector does not reach change nothing.
  T change(int k) const { return k >= 0 && k < changes_.size() ? changes_[k] : T(); }
  void setChange(int k, const T& delta) {
    if (k >= 0) changes_[k] = delta;
  }
  const Vector<T>& changes() const { return changes_; }

  // The amount at space k: real plus the changes of spaces 0 to k.
  T valueAt(int k) const;

  // The amount at from, then at each space up to to; the least of them (connotation 0) or
  // the greatest. from > to gives the amount at from.
  T getVirtual(const int& from, const int& to) const;

  // The amount is taken now and comes back after space: real -= amount, and the change at
  // space + 1 += amount when that space exists.
  virtual void decreaseReal(const T& amount, const int& space);

  // Applying an amount q over the spaces current..last of ResourceAmountTime (for int
  // amounts a negative q counts as 0):
  // q more is available in those spaces; later spaces unchanged.
  void releaseVirtual(const T& q);
  // q less is available in those spaces.
  void claimVirtual(const T& q);
  // The claim holds now and in spaces 0..last, not in later ones.
  void claimReal(const T& q);

  // "Current virtualSpace : n\nAmount Real : r\nVirtual Space : c0 c1 \namountRequirementq\n"
  operator string() const;

 protected:
  static T applied(const T& q) {
    if constexpr (std::is_signed_v<T>) return q < T() ? T() : q;
    return q;
  }
  // d += q at space k, and d -= q at space last + 1 when it exists.
  void spread(int k, const T& q, bool add);

  T real_{};
  Vector<T> changes_;
  T requirement_{};
  int marked_ = 0;
  int connotation_;
};

// An unsigned amount that never falls below zero.
template <class T, class S>
class ResourceAmountUnsigned : public ResourceAmount<T> {
 public:
  explicit ResourceAmountUnsigned(int connotation = AMOUNT_AVAILABLE) : ResourceAmount<T>(connotation) {}
  // As the base, with amount first limited to the real amount.
  void decreaseReal(const T& amount, const int& space) override {
    T limited = amount > this->real_ ? this->real_ : amount;
    ResourceAmount<T>::decreaseReal(limited, space);
  }
};

// A whole set per virtual space (for example the CPUs in use). Each space holds the absolute
// set there, not a change. Sets are compared with operator<.
template <class T>
class ResourceAmountEnh {
 public:
  explicit ResourceAmountEnh(int connotation = AMOUNT_AVAILABLE) : connotation_(connotation) {}
  virtual ~ResourceAmountEnh() = default;

  const T& real() const { return real_; }
  void setReal(const T& set) { real_ = set; }
  const T& requirement() const { return requirement_; }
  void setRequirement(const T& set) { requirement_ = set; }
  int connotation() const { return connotation_; }
  virtual int marked() const { return marked_; }
  void setMarked(int marked) { marked_ = marked; }

  // The set at space k (grows the per-space vector to reach it); negative k gives space 0.
  T& space(int k) { return spaces_[k < 0 ? 0 : k]; }
  // A space never set is empty.
  T spaceValue(int k) const { return k >= 0 && k < spaces_.size() ? spaces_[k] : T(); }

  // The set at from, then folded over the spaces up to to keeping the lesser (connotation 0)
  // or the greater.
  T getVirtual(const int& from, const int& to) const;
  // Copies the set of space - 1 (the real set for space 0) into every space from space to the
  // last virtual space.
  void resetVirtual(const int& space);

  operator string() const;

 private:
  T real_{};
  SimpleVector<T> spaces_{0, 5};
  T requirement_{};
  int marked_ = 0;
  int connotation_;
};

namespace resourceamount_detail {
template <class T>
string text(const T& v) {
  if constexpr (std::is_same_v<T, int>)
    return string(v);
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>)
    return string(static_cast<unsigned long long>(v));
  else if constexpr (std::is_integral_v<T>)
    return string(static_cast<long>(v));
  else
    return string(v);  // a set: its own text form
}

// The debugging text of an amount: the current virtual space, the real amount, the value kept
// for each virtual space (a change or a whole value, by the class), the requirement.
template <class T, class Values>
string dump(const T& real, const Values& spaces, const T& requirement) {
  string s("Current virtualSpace : ");
  s += ResourceAmountTime::get().currentVirtualSpace;
  s += "\nAmount Real : ";
  s += text(real);
  s += "\nVirtual Space : ";
  for (int k = 0; k < spaces.size(); ++k) {
    s += text(spaces[k]);
    s += " ";
  }
  s += "\namountRequirement";
  s += text(requirement);
  s += "\n";
  return s;
}
}  // namespace resourceamount_detail

template <class T>
T ResourceAmount<T>::valueAt(int k) const {
  T v = real_;
  for (int j = 0; j <= k; ++j) v += change(j);
  return v;
}

template <class T>
T ResourceAmount<T>::getVirtual(const int& from, const int& to) const {
  T v = valueAt(from);
  T best = v;
  for (int k = from + 1; k <= to; ++k) {
    v += change(k);
    if (connotation_ ? best < v : v < best) best = v;
  }
  return best;
}

template <class T>
void ResourceAmount<T>::decreaseReal(const T& amount, const int& space) {
  real_ -= amount;
  if (space + 1 >= 0 && space + 1 < ResourceAmountTime::get().numberVirtualSpaces) changes_[space + 1] += amount;
}

template <class T>
void ResourceAmount<T>::spread(int k, const T& q, bool add) {
  const ResourceAmountTime& t = ResourceAmountTime::get();
  if (k >= 0) {
    if (add)
      changes_[k] += q;
    else
      changes_[k] -= q;
  }
  int after = t.lastInterferingVirtualSpace + 1;
  if (after >= 0 && after < t.numberVirtualSpaces) {
    if (add)
      changes_[after] -= q;
    else
      changes_[after] += q;
  }
}

template <class T>
void ResourceAmount<T>::releaseVirtual(const T& q) {
  // A use counter goes down where more becomes available; an availability counter goes up.
  spread(ResourceAmountTime::get().currentVirtualSpace, applied(q), connotation_ == 0);
}

template <class T>
void ResourceAmount<T>::claimVirtual(const T& q) {
  spread(ResourceAmountTime::get().currentVirtualSpace, applied(q), connotation_ != 0);
}

template <class T>
void ResourceAmount<T>::claimReal(const T& q) {
  T a = applied(q);
  const ResourceAmountTime& t = ResourceAmountTime::get();
  if (connotation_) {
    real_ += a;
    spread(-1, a, true);
  } else {
    decreaseReal(a, t.lastInterferingVirtualSpace);
  }
}

template <class T>
ResourceAmount<T>::operator string() const {
  return resourceamount_detail::dump(real_, changes_, requirement_);
}

template <class T>
T ResourceAmountEnh<T>::getVirtual(const int& from, const int& to) const {
  T best = spaceValue(from);
  for (int k = from + 1; k <= to; ++k) {
    T v = spaceValue(k);
    if (connotation_ ? best < v : v < best) best = v;
  }
  return best;
}

template <class T>
void ResourceAmountEnh<T>::resetVirtual(const int& space) {
  if (space < 0) return;
  T source = space == 0 ? real_ : spaceValue(space - 1);
  for (int k = space; k < ResourceAmountTime::get().numberVirtualSpaces; ++k) spaces_[k] = source;
}

template <class T>
ResourceAmountEnh<T>::operator string() const {
  return resourceamount_detail::dump(real_, spaces_, requirement_);
}

#endif

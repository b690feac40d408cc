// SimpleVector<T>: an array of constructed elements that grows linearly, by a fixed increment,
// on demand. Every list of names, numbers and pointers in the data model is held in one.
//
// Rules the callers rely on:
//  - Growth allocates exactly the index asked for plus the increment; an increment of 0 or
//    less means the vector never grows.
//  - Writing through operator[] at or past the count counts every slot up to that index; slots
//    that come into use hold a default value ("" / 0 / null).
//  - A negative index gives element 0; a failed growth gives the last element.
//  - The vector never deletes what pointer elements point at.
//
// Thread safety: none inside; needs external locking when shared.
#ifndef QV_LIB_SIMPLEVECTOR_H
#define QV_LIB_SIMPLEVECTOR_H

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <utility>

#include "lib/GenericVector.h"

template <class T>
class SimpleVector : public GenericVector {
 public:
  // Element comparison: 0 = equal; for sorting, negative / positive as for ordering.
  using Compare = int (*)(const T&, const T&);

  // capacity > 0 allocates that many default elements up front.
  explicit SimpleVector(int capacity = 0, int increment = 5);
  SimpleVector(const SimpleVector& other);
  SimpleVector(SimpleVector&& other) noexcept;
  SimpleVector& operator=(const SimpleVector& other);
  SimpleVector& operator=(SimpleVector&& other) noexcept;
  ~SimpleVector() override { clear(); }

  int size() const override { return count_; }
  int capacity() const { return capacity_; }
  int increment() const { return increment_; }

  // Sets the count to n (n >= 0), growing to n + increment slots when n reaches the capacity.
  // Returns n, or -1 (nothing changed) for a negative n or when the vector cannot grow.
  int resize(int n);

  // Element i, growing and raising the count as needed. Negative i gives element 0 without
  // changing the count; when the vector cannot grow to reach i it gives the last element (and
  // counts every slot). A vector with no storage that cannot grow hands out a scratch slot
  // that is not part of the vector, so such misuse cannot touch memory it does not own.
  T& operator[](int i);
  // Element i for 0 <= i < capacity, else element 0; never grows. A vector with no storage
  // gives a default value.
  const T& operator[](int i) const;

  // Appends value; returns the index it took, or -1 when the vector is full and cannot grow
  // (then nothing is written: an append that did not happen is not reported as one).
  int insert(const T& value);
  // Appends other's elements in order, writing the last first so the vector grows at most
  // once. Elements that do not fit a vector that cannot grow are dropped.
  SimpleVector& insert(const SimpleVector& other);

  // First index >= start whose element compares equal (cmp null: operator==), or -1.
  int locate(const T& value, int start = 0, Compare cmp = nullptr) const;
  // 1 when an element in use compares equal, else 0.
  int find(const T& value, Compare cmp = nullptr) const;
  // 1 when any element of this vector is found in other, else 0.
  int find(const SimpleVector& other, Compare cmp = nullptr) const;

  // Removes element i keeping the order. 0, or -1 when i is not in [0, count).
  int remove(int i);
  // Removes element i by moving the last element into its slot. 0, or -1 as for remove.
  int fast_remove(int i);

  // Frees the storage; capacity and count 0, the increment stays.
  void clear();

  // Moves the storage into target (see GenericVector::assign).
  int assign(GenericVector* target) override;

  // Stable sort by cmp (null: operator<); with unique set, of each run of equal elements
  // (cmp 0) only the first stays. Returns the new count.
  int qsort(int unique, Compare cmp = nullptr);

 protected:
  // Makes index i addressable, growing to i + increment slots. False when it cannot.
  bool grow(int i);
  // Replaces the storage by data (new[]-allocated, capacity slots, the first count in use).
  void adopt(T* data, int capacity, int count);
  // Sets the count to n, giving default values to slots that come into use.
  void setCount(int n);
  void setIncrement(int increment) { increment_ = increment; }

 private:
  T& scratch();

  T* data_ = nullptr;
  int capacity_ = 0;  // constructed slots
  int count_ = 0;     // slots in use
  int increment_ = 5;
  std::unique_ptr<T> scratch_;  // see operator[]; allocated on first misuse only
};

template <class T>
SimpleVector<T>::SimpleVector(int capacity, int increment) : increment_(increment) {
  if (capacity > 0) {
    data_ = new T[capacity]();
    capacity_ = capacity;
  }
}

template <class T>
SimpleVector<T>::SimpleVector(const SimpleVector& other) : increment_(other.increment_) {
  *this = other;
}

template <class T>
SimpleVector<T>::SimpleVector(SimpleVector&& other) noexcept
    : data_(other.data_), capacity_(other.capacity_), count_(other.count_), increment_(other.increment_) {
  other.data_ = nullptr;
  other.capacity_ = other.count_ = 0;
}

template <class T>
SimpleVector<T>& SimpleVector<T>::operator=(const SimpleVector& other) {
  if (this == &other) return *this;
  T* data = other.capacity_ > 0 ? new T[other.capacity_]() : nullptr;
  for (int i = 0; i < other.count_; ++i) data[i] = other.data_[i];
  delete[] data_;
  data_ = data;
  capacity_ = other.capacity_;
  count_ = other.count_;
  increment_ = other.increment_;
  return *this;
}

template <class T>
SimpleVector<T>& SimpleVector<T>::operator=(SimpleVector&& other) noexcept {
  if (this == &other) return *this;
  delete[] data_;
  data_ = other.data_;
  capacity_ = other.capacity_;
  count_ = other.count_;
  increment_ = other.increment_;
  other.data_ = nullptr;
  other.capacity_ = other.count_ = 0;
  return *this;
}

template <class T>
bool SimpleVector<T>::grow(int i) {
  if (i < capacity_) return true;
  if (increment_ <= 0 || i > INT_MAX - increment_) return false;
  int capacity = i + increment_;
  T* data = new T[capacity]();
  for (int k = 0; k < count_; ++k) data[k] = std::move(data_[k]);
  delete[] data_;
  data_ = data;
  capacity_ = capacity;
  return true;
}

template <class T>
void SimpleVector<T>::setCount(int n) {
  // Slots leaving or entering use get a default value, so a slot past the count never shows
  // a stale element (scans that stop at the first empty entry rely on it).
  for (int k = n; k < count_; ++k) data_[k] = T();
  for (int k = count_; k < n; ++k) data_[k] = T();
  count_ = n;
}

template <class T>
void SimpleVector<T>::adopt(T* data, int capacity, int count) {
  delete[] data_;
  data_ = data;
  capacity_ = capacity;
  count_ = count;
}

template <class T>
int SimpleVector<T>::resize(int n) {
  if (n < 0) return -1;
  if (n >= capacity_ && !grow(n)) return -1;
  setCount(n);
  return n;
}

template <class T>
T& SimpleVector<T>::scratch() {
  if (!scratch_) scratch_ = std::make_unique<T>();
  *scratch_ = T();
  return *scratch_;
}

template <class T>
T& SimpleVector<T>::operator[](int i) {
  if (i < 0) return capacity_ > 0 ? data_[0] : scratch();
  if (i >= capacity_ && !grow(i)) {
    if (capacity_ == 0) return scratch();
    // Every slot is counted: the count never passes the capacity, so walks over the count
    // stay inside the array.
    if (count_ < capacity_) setCount(capacity_);
    return data_[capacity_ - 1];
  }
  if (i >= count_) setCount(i + 1);
  return data_[i];
}

template <class T>
const T& SimpleVector<T>::operator[](int i) const {
  static const T kDefault{};
  if (capacity_ == 0) return kDefault;
  if (i < 0 || i >= capacity_) return data_[0];
  return data_[i];
}

template <class T>
int SimpleVector<T>::insert(const T& value) {
  int index = count_;
  T copy(value);  // value may live in our own storage, which grow() replaces
  if (!grow(index)) return -1;
  setCount(index + 1);
  data_[index] = std::move(copy);
  return index;
}

template <class T>
SimpleVector<T>& SimpleVector<T>::insert(const SimpleVector& other) {
  if (&other == this) {
    SimpleVector copy(other);
    return insert(copy);
  }
  int base = count_;
  for (int j = other.count_ - 1; j >= 0; --j) {
    int index = base + j;
    if (!grow(index)) continue;
    if (index >= count_) setCount(index + 1);
    data_[index] = other.data_[j];
  }
  return *this;
}

template <class T>
int SimpleVector<T>::locate(const T& value, int start, Compare cmp) const {
  for (int i = std::max(start, 0); i < count_; ++i) {
    if (cmp) {
      if (cmp(data_[i], value) == 0) return i;
    } else if constexpr (requires { data_[i] == value; }) {
      if (data_[i] == value) return i;
    }
  }
  return -1;
}

template <class T>
int SimpleVector<T>::find(const T& value, Compare cmp) const {
  return locate(value, 0, cmp) >= 0 ? 1 : 0;
}

template <class T>
int SimpleVector<T>::find(const SimpleVector& other, Compare cmp) const {
  for (int i = 0; i < count_; ++i) {
    if (other.find(data_[i], cmp)) return 1;
  }
  return 0;
}

template <class T>
int SimpleVector<T>::remove(int i) {
  if (i < 0 || i >= count_) return -1;
  for (int k = i; k + 1 < count_; ++k) data_[k] = std::move(data_[k + 1]);
  setCount(count_ - 1);
  return 0;
}

template <class T>
int SimpleVector<T>::fast_remove(int i) {
  if (i < 0 || i >= count_) return -1;
  if (i != count_ - 1) data_[i] = std::move(data_[count_ - 1]);
  setCount(count_ - 1);
  return 0;
}

template <class T>
void SimpleVector<T>::clear() {
  delete[] data_;
  data_ = nullptr;
  capacity_ = count_ = 0;
}

template <class T>
int SimpleVector<T>::assign(GenericVector* target) {
  auto* t = dynamic_cast<SimpleVector<T>*>(target);
  if (!t || t == this) return -1;
  t->clear();
  t->data_ = data_;
  t->capacity_ = capacity_;
  t->count_ = count_;
  t->increment_ = increment_;
  data_ = nullptr;
  capacity_ = count_ = 0;
  return 0;
}

template <class T>
int SimpleVector<T>::qsort(int unique, Compare cmp) {
  if (count_ < 2) return count_;
  auto less = [cmp](const T& a, const T& b) {
    if (cmp) return cmp(a, b) < 0;
    if constexpr (requires { a < b; }) return bool(a < b);
    return false;  // no ordering: a null cmp leaves the order as it is
  };
  // Stable, so equal elements keep their order and listings built from them are
  // deterministic.
  std::stable_sort(data_, data_ + count_, less);
  if (!unique) return count_;
  int kept = 1;
  for (int i = 1; i < count_; ++i) {
    bool same = cmp ? cmp(data_[kept - 1], data_[i]) == 0
                    : !less(data_[kept - 1], data_[i]) && !less(data_[i], data_[kept - 1]);
    if (same) continue;
    if (kept != i) data_[kept] = std::move(data_[i]);
    ++kept;
  }
  setCount(kept);
  return kept;
}

#endif

// VectorArray<T>: the growth rules of SimpleVector for plain values (numbers, pointers), with
// no virtual operations. Slots that come into use read as zero.
//
// Thread safety: none inside; needs external locking when shared.
#ifndef QV_LIB_VECTORARRAY_H
#define QV_LIB_VECTORARRAY_H

#include <climits>
#include <cstring>
#include <type_traits>

template <class T>
class VectorArray {
  static_assert(std::is_trivially_copyable_v<T>, "VectorArray holds plain values");

 public:
  explicit VectorArray(int capacity = 0, int increment = 5) : increment_(increment) {
    if (capacity > 0) {
      data_ = new T[capacity]();
      capacity_ = capacity;
    }
  }
  VectorArray(const VectorArray&) = delete;
  VectorArray& operator=(const VectorArray&) = delete;
  ~VectorArray() { clear(); }

  int size() const { return count_; }
  int capacity() const { return capacity_; }

  // As SimpleVector::resize.
  int resize(int n) {
    if (n < 0) return -1;
    if (n >= capacity_ && !grow(n)) return -1;
    setCount(n);
    return n;
  }
  // As SimpleVector::operator[]; a vector with no storage that cannot grow gives a scratch
  // slot.
  T& operator[](int i) {
    if (i < 0) return capacity_ > 0 ? data_[0] : (scratch_ = T());
    if (i >= capacity_ && !grow(i)) {
      if (capacity_ == 0) return scratch_ = T();
      setCount(capacity_);
      return data_[capacity_ - 1];
    }
    if (i >= count_) setCount(i + 1);
    return data_[i];
  }
  // The index taken, or -1 when full and unable to grow.
  int insert(T value) {
    int index = count_;
    if (!grow(index)) return -1;
    setCount(index + 1);
    data_[index] = value;
    return index;
  }
  void clear() {
    delete[] data_;
    data_ = nullptr;
    capacity_ = count_ = 0;
  }

 private:
  bool grow(int i) {
    if (i < capacity_) return true;
    if (increment_ <= 0 || i > INT_MAX - increment_) return false;
    T* data = new T[i + increment_]();
    if (count_ > 0) std::memcpy(static_cast<void*>(data), data_, sizeof(T) * count_);
    delete[] data_;
    data_ = data;
    capacity_ = i + increment_;
    return true;
  }
  void setCount(int n) {
    for (int k = n; k < count_; ++k) data_[k] = T();
    for (int k = count_; k < n; ++k) data_[k] = T();
    count_ = n;
  }

  T* data_ = nullptr;
  int capacity_ = 0;
  int count_ = 0;
  int increment_;
  T scratch_{};
};

#endif

// LazyVector: a vector member that most records leave empty, held as one pointer. The
// elements live in a std::vector made at the first insertion (an assignment, clear() or
// resize of nothing makes none), so a never-filled one costs a word where a std::vector
// costs three. Once made, the vector stays until the record goes, so a reference taken to it
// stays good as a std::vector member's would. It reads and writes as the vector it stands for: the members the daemons use, iteration, comparison, and a reference to the std::vector itself for the calls that
// take one (the non-const form makes the vector).
//
// While empty, begin() and end() are value-initialized iterators (equal; an empty range);
// insert() and erase() at such a position act on the empty vector they stand for.
//
// Thread safety: as the owning record's other members (its lock).
#ifndef QV_MODEL_LAZYVECTOR_H
#define QV_MODEL_LAZYVECTOR_H

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

template <class T>
class LazyVector {
 public:
  using Vector = std::vector<T>;
  using value_type = T;
  using size_type = typename Vector::size_type;
  using reference = typename Vector::reference;
  using const_reference = typename Vector::const_reference;
  using iterator = typename Vector::iterator;
  using const_iterator = typename Vector::const_iterator;

  LazyVector() = default;
  LazyVector(const LazyVector& o) : v_(o.empty() ? nullptr : std::make_unique<Vector>(*o.v_)) {}
  LazyVector(LazyVector&& o) noexcept = default;
  LazyVector& operator=(const LazyVector& o) {
    if (this != &o) *this = o.vec();
    return *this;
  }
  LazyVector& operator=(LazyVector&& o) noexcept = default;
  LazyVector& operator=(const Vector& o) {
    if (v_) {
      *v_ = o;
    } else if (o.empty()) {
      return *this;
    } else {
      v_ = std::make_unique<Vector>(o);
    }
    return *this;
  }
  LazyVector& operator=(Vector&& o) {
    if (v_) {
      *v_ = std::move(o);
    } else if (o.empty()) {
      return *this;
    } else {
      v_ = std::make_unique<Vector>(std::move(o));
    }
    return *this;
  }
  LazyVector& operator=(std::initializer_list<T> l) {
    if (v_) {
      v_->assign(l);
    } else if (l.size() > 0) {
      v_ = std::make_unique<Vector>(l);
    }
    return *this;
  }

  // The vector itself: the shared empty one while none is held (const), or made (non-const).
  const Vector& vec() const { return v_ ? *v_ : empty_vector(); }
  Vector& vec() {
    if (!v_) v_ = std::make_unique<Vector>();
    return *v_;
  }
  operator const Vector&() const { return vec(); }
  operator Vector&() { return vec(); }

  // Whether a vector is held (for the memory tests).
  bool holdsVector() const { return v_ != nullptr; }

  size_type size() const { return v_ ? v_->size() : 0; }
  bool empty() const { return !v_ || v_->empty(); }
  iterator begin() { return v_ ? v_->begin() : iterator(); }
  iterator end() { return v_ ? v_->end() : iterator(); }
  const_iterator begin() const { return v_ ? v_->cbegin() : const_iterator(); }
  const_iterator end() const { return v_ ? v_->cend() : const_iterator(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  reference operator[](size_type i) { return (*v_)[i]; }
  const_reference operator[](size_type i) const { return (*v_)[i]; }
  reference at(size_type i) { return vec().at(i); }
  const_reference at(size_type i) const { return vec().at(i); }
  reference front() { return v_->front(); }
  const_reference front() const { return v_->front(); }
  reference back() { return v_->back(); }
  const_reference back() const { return v_->back(); }

  void push_back(const T& t) { vec().push_back(t); }
  void push_back(T&& t) { vec().push_back(std::move(t)); }
  template <class... A>
  reference emplace_back(A&&... a) {
    return vec().emplace_back(std::forward<A>(a)...);
  }
  iterator insert(const_iterator pos, const T& t) {
    if (!v_) {  // pos is the empty range's only position
      Vector& v = vec();
      return v.insert(v.begin(), t);
    }
    return v_->insert(pos, t);
  }
  iterator insert(const_iterator pos, T&& t) {
    if (!v_) {
      Vector& v = vec();
      return v.insert(v.begin(), std::move(t));
    }
    return v_->insert(pos, std::move(t));
  }
  iterator erase(const_iterator pos) { return v_->erase(pos); }
  iterator erase(const_iterator first, const_iterator last) {
    if (!v_) return iterator();
    return v_->erase(first, last);
  }
  void resize(size_type n) {
    if (n > 0 || v_) vec().resize(n);
  }
  void resize(size_type n, const T& t) {
    if (n > 0 || v_) vec().resize(n, t);
  }
  void assign(size_type n, const T& t) {
    if (n > 0 || v_) vec().assign(n, t);
  }
  template <class It, class = std::enable_if_t<!std::is_integral_v<It>>>
  void assign(It first, It last) {
    if (first != last || v_) vec().assign(first, last);
  }
  void pop_back() { v_->pop_back(); }
  void reserve(size_type n) {
    if (n > 0) vec().reserve(n);
  }
  void clear() {
    if (v_) v_->clear();
  }
  void swap(Vector& o) { vec().swap(o); }

  friend bool operator==(const LazyVector& a, const LazyVector& b) { return a.vec() == b.vec(); }
  friend bool operator==(const LazyVector& a, const Vector& b) { return a.vec() == b; }
  friend bool operator==(const Vector& a, const LazyVector& b) { return a == b.vec(); }
  friend bool operator!=(const LazyVector& a, const LazyVector& b) { return !(a == b); }
  friend bool operator!=(const LazyVector& a, const Vector& b) { return !(a == b); }
  friend bool operator!=(const Vector& a, const LazyVector& b) { return !(a == b); }

 private:
  static const Vector& empty_vector() {
    static const Vector kEmpty;
    return kEmpty;
  }
  std::unique_ptr<Vector> v_;
};

#endif

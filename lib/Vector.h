// Vector<T>: a SimpleVector<T> with a wire form.
//
// Wire form: int count, int increment, then the count elements, each in the stream's own form
// for the element type (integers, strings, routed data-model elements).
//
// The stream is a template parameter so that lib/ needs nothing of the stream layer. A Router
// provides:
//   bool decoding() const;   // true when route() reads into its argument
//   int route(int&);         // non-zero = success
//   int route(T&);           // for the element type, non-zero = success
//
// Thread safety: none inside; needs external locking when shared.
#ifndef QV_LIB_VECTOR_H
#define QV_LIB_VECTOR_H

#include <algorithm>

#include "lib/SimpleVector.h"

template <class T>
class Vector : public SimpleVector<T> {
 public:
  explicit Vector(int capacity = 0, int increment = 5) : SimpleVector<T>(capacity, increment) {}

  // Sends or receives the whole vector. Returns 1 on success, 0 on failure.
  //
  // Decoding: a negative count or a failure before the first element fails and keeps the old
  // contents. Otherwise the old elements are replaced by the count elements on the wire, and
  // the capacity becomes the count. A failure part way leaves the elements read so far (the
  // count is then their number). Storage grows with the elements that actually arrive, so a
  // huge count on a short stream cannot make us allocate it up front.
  template <class Router>
  int route(Router& router);

 private:
  static constexpr int kFirstChunk = 1024;
};

template <class T>
template <class Router>
int Vector<T>::route(Router& router) {
  const bool decoding = router.decoding();
  int count = this->size();
  if (!router.route(count)) return 0;
  if (count < 0) return 0;
  int increment = this->increment();
  if (!router.route(increment)) return 0;

  if (!decoding) {
    for (int i = 0; i < count; ++i) {
      if (!router.route((*this)[i])) return 0;
    }
    return 1;
  }

  int capacity = std::min(count, kFirstChunk);
  T* data = capacity > 0 ? new T[capacity]() : nullptr;
  for (int i = 0; i < count; ++i) {
    if (i == capacity) {
      int bigger = capacity > count / 2 ? count : capacity * 2;
      T* grown = new T[bigger]();
      std::move(data, data + i, grown);
      delete[] data;
      data = grown;
      capacity = bigger;
    }
    if (!router.route(data[i])) {
      this->adopt(data, capacity, i);
      this->setIncrement(increment);
      return 0;
    }
  }
  this->adopt(data, capacity, count);
  this->setIncrement(increment);
  return 1;
}

#endif

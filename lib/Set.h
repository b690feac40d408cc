// Set<T>: a UiList<T> kept in ascending order of the pointed-to values (T needs operator< and
// operator==). find() gives the place where a value is or belongs; insert() keeps the order.
//
// Thread safety: none inside; needs external locking when shared.
#ifndef QV_LIB_SET_H
#define QV_LIB_SET_H

#include "lib/UiList.h"

template <class T>
class Set : public UiList<T> {
 public:
  using typename UiList<T>::cursor_t;

  // Walks from the start past the elements less than value. Returns the first element equal
  // to value with the cursor on it; else null with the cursor on the first greater element
  // (the place before which value belongs), or null at the end.
  T* find(const T& value, cursor_t& cursor) const;
  T* find(const T& value) { return find(value, this->get_cur()); }

  // Inserts e in order unless an equal element is there. 1 = inserted, 0 = already present
  // (nothing changed), -1 = null e. The cursor ends on the element in the set.
  int insert(T* e, cursor_t& cursor);
  int insert(T* e) { return insert(e, this->get_cur()); }
};

template <class T>
T* Set<T>::find(const T& value, cursor_t& cursor) const {
  cursor = nullptr;
  cursor_t walk = nullptr;
  while (T* e = this->next(walk)) {
    if (*e < value) continue;
    cursor = walk;
    return *e == value ? e : nullptr;
  }
  cursor = nullptr;
  return nullptr;
}

template <class T>
int Set<T>::insert(T* e, cursor_t& cursor) {
  if (!e) return -1;
  cursor_t at = nullptr;
  if (find(*e, at)) {
    cursor = at;
    return 0;
  }
  cursor = this->insert_before(at, e);
  return 1;
}

#endif

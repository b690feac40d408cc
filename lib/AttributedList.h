// AttributedList<Object, Attribute>: pairs each object (not owned) with an attribute record
// (owned), searched circularly from a cursor so that a caller who found one object can look
// again from there without going back to the head.
//
// Thread safety: none inside; needs external locking when shared.
#ifndef QV_LIB_ATTRIBUTEDLIST_H
#define QV_LIB_ATTRIBUTEDLIST_H

#include "lib/UiList.h"

template <class Object, class Attribute>
class AttributedList {
 public:
  struct Association {
    Object* object;
    Attribute* attribute;  // owned by the list
  };
  using cursor_t = typename UiList<Association>::cursor_t;

  AttributedList() = default;
  AttributedList(const AttributedList&) = delete;
  AttributedList& operator=(const AttributedList&) = delete;
  virtual ~AttributedList() { destroy(); }

  int count() const { return count_; }

  // Appends obj with attr (the list takes it; null makes a default one). The cursor ends on
  // the new association. Returns the attribute.
  Attribute* insert_last(Object* obj, Attribute* attr, cursor_t& cursor);
  Attribute* insert_last(Object* obj, Attribute* attr = nullptr) { return insert_last(obj, attr, list_.get_cur()); }

  // Looks for obj (identity) from the association under the cursor (the first when null),
  // wrapping from the end to the first, until found or back at the start. 1 with the cursor
  // on the association, else 0 (cursor unchanged).
  int find(const Object& obj, cursor_t& cursor) const;
  int find(const Object& obj) { return find(obj, list_.get_cur()); }

  // The object / attribute under the cursor; null for a null cursor.
  static Object* object(cursor_t cursor) { return cursor ? cursor->elem->object : nullptr; }
  static Attribute* attribute(cursor_t cursor) { return cursor ? cursor->elem->attribute : nullptr; }

  // 1 when the cursor is null or on a link of this list, else 0; for callers that keep a
  // cursor across changes of the list.
  int verify_cursor(cursor_t cursor) const;

  // Removes the association of obj (identity) and frees its attribute. 1 when found, else 0.
  int remove(const Object& obj);

  // The next association after the cursor; null at the end (see UiList::next).
  Association* next(cursor_t& cursor) const { return list_.next(cursor); }

  // Frees every association and attribute; objects are left alone.
  void destroy();

 private:
  UiList<Association> list_;
  int count_ = 0;
};

template <class Object, class Attribute>
Attribute* AttributedList<Object, Attribute>::insert_last(Object* obj, Attribute* attr, cursor_t& cursor) {
  if (!attr) attr = new Attribute();
  list_.insert_last(new Association{obj, attr}, cursor);
  ++count_;
  return attr;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::find(const Object& obj, cursor_t& cursor) const {
  if (count_ == 0) return 0;
  cursor_t start = cursor;
  if (!start) {
    cursor_t walk = nullptr;
    list_.next(walk);
    start = walk;
  }
  cursor_t walk = start;
  do {
    if (walk->elem->object == &obj) {
      cursor = walk;
      return 1;
    }
    if (!list_.next(walk)) {
      walk = nullptr;
      list_.next(walk);
    }
  } while (walk != start);
  return 0;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::verify_cursor(cursor_t cursor) const {
  if (!cursor) return 1;
  cursor_t walk = nullptr;
  while (list_.next(walk)) {
    if (walk == cursor) return 1;
  }
  return 0;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::remove(const Object& obj) {
  cursor_t walk = nullptr;
  while (Association* a = list_.next(walk)) {
    if (a->object != &obj) continue;
    list_.delete_next(walk);
    delete a->attribute;
    delete a;
    --count_;
    return 1;
  }
  return 0;
}

template <class Object, class Attribute>
void AttributedList<Object, Attribute>::destroy() {
  while (Association* a = list_.delete_first()) {
    delete a->attribute;
    delete a;
  }
  count_ = 0;
}

#endif

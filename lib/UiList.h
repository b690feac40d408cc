// UiList<T>: a doubly linked list of pointers to objects it does not own.
//
// Walks use a cursor that the caller keeps (UiLink<T>*), so several walks over one list can be
// interleaved; every operation also exists without the cursor argument, using the list's own
// internal cursor. A null cursor stands before the first element; otherwise it is the link of
// the element last returned or inserted.
//
// The list owns its links, never its elements. Removing the link under the internal cursor
// moves the internal cursor as delete_next would; a caller's own cursor is the caller's to
// keep valid.
//
// Thread safety: none inside; needs external locking when shared. Each walker keeps its own
// cursor.
#ifndef QV_LIB_UILIST_H
#define QV_LIB_UILIST_H

template <class T>
struct UiLink {
  UiLink* next = nullptr;
  UiLink* previous = nullptr;
  T* elem = nullptr;
};

template <class T>
class UiList {
 public:
  using cursor_t = UiLink<T>*;

  UiList() = default;
  UiList(const UiList&) = delete;
  UiList& operator=(const UiList&) = delete;
  virtual ~UiList() { destroy(); }

  // The internal cursor.
  virtual cursor_t& get_cur() { return cur_; }

  int count() const { return count_; }
  T* first() const { return head_ ? head_->elem : nullptr; }
  T* last() const { return tail_ ? tail_->elem : nullptr; }

  // New link at the tail / head; the cursor is set to it.
  void insert_last(T* e, cursor_t& cursor);
  void insert_last(T* e) { insert_last(e, cur_); }
  void insert_first(T* e, cursor_t& cursor);
  void insert_first(T* e) { insert_first(e, cur_); }
  // Moves every link of other to the tail of this list, in order; other is left empty.
  void insert_last(UiList& other);

  // The element after the cursor (the first when the cursor is null), moving the cursor to it;
  // null at the end, leaving the cursor on the tail.
  T* next(cursor_t& cursor) const;
  T* next() { return next(cur_); }

  // Unlinks the head / tail and returns its element; null on an empty list.
  T* delete_first();
  T* delete_last();
  // Removes the link under the cursor (the element last returned by next). The cursor moves
  // back, so the following next() returns the element after the removed one. A null cursor
  // does nothing.
  void delete_next(cursor_t& cursor);
  void delete_next() { delete_next(cur_); }
  // Removes the first link holding e (pointer identity); returns e, or null (cursor and list
  // unchanged) when e is not in the list.
  T* delete_elem(T* e, cursor_t& cursor);
  T* delete_elem(T* e) { return delete_elem(e, cur_); }

  // Frees every link (not the elements); the cursor becomes null.
  void destroy(cursor_t& cursor);
  void destroy() { destroy(cur_); }

  // Drops this list's links and takes over other's links, count and internal cursor; other
  // is left empty.
  void transfer(UiList& other);

 protected:
  // New link holding e before the link at (null: at the tail); returns it.
  UiLink<T>* insert_before(UiLink<T>* at, T* e);

 private:
  void unlink(UiLink<T>* link);

  UiLink<T>* head_ = nullptr;
  UiLink<T>* tail_ = nullptr;
  int count_ = 0;
  UiLink<T>* cur_ = nullptr;
};

template <class T>
UiLink<T>* UiList<T>::insert_before(UiLink<T>* at, T* e) {
  auto* link = new UiLink<T>;
  link->elem = e;
  if (!at) {
    link->previous = tail_;
    if (tail_)
      tail_->next = link;
    else
      head_ = link;
    tail_ = link;
  } else {
    link->next = at;
    link->previous = at->previous;
    if (at->previous)
      at->previous->next = link;
    else
      head_ = link;
    at->previous = link;
  }
  ++count_;
  return link;
}

template <class T>
void UiList<T>::insert_last(T* e, cursor_t& cursor) {
  cursor = insert_before(nullptr, e);
}

template <class T>
void UiList<T>::insert_first(T* e, cursor_t& cursor) {
  cursor = insert_before(head_, e);
}

template <class T>
void UiList<T>::insert_last(UiList& other) {
  if (&other == this || !other.head_) return;
  other.head_->previous = tail_;
  if (tail_)
    tail_->next = other.head_;
  else
    head_ = other.head_;
  tail_ = other.tail_;
  count_ += other.count_;
  other.head_ = other.tail_ = other.cur_ = nullptr;
  other.count_ = 0;
}

template <class T>
T* UiList<T>::next(cursor_t& cursor) const {
  UiLink<T>* n = cursor ? cursor->next : head_;
  if (!n) return nullptr;
  cursor = n;
  return n->elem;
}

template <class T>
void UiList<T>::unlink(UiLink<T>* link) {
  // Keep the internal cursor on a live link: it moves back, as delete_next moves a cursor.
  if (cur_ == link) cur_ = link->previous;
  if (link->previous)
    link->previous->next = link->next;
  else
    head_ = link->next;
  if (link->next)
    link->next->previous = link->previous;
  else
    tail_ = link->previous;
  --count_;
  delete link;
}

template <class T>
T* UiList<T>::delete_first() {
  if (!head_) return nullptr;
  T* e = head_->elem;
  unlink(head_);
  return e;
}

template <class T>
T* UiList<T>::delete_last() {
  if (!tail_) return nullptr;
  T* e = tail_->elem;
  unlink(tail_);
  return e;
}

template <class T>
void UiList<T>::delete_next(cursor_t& cursor) {
  if (!cursor) return;
  UiLink<T>* link = cursor;
  // Read the new position first: unlink() may also move cursor when it is the internal one.
  UiLink<T>* back = link->previous;
  unlink(link);
  cursor = back;
}

template <class T>
T* UiList<T>::delete_elem(T* e, cursor_t& cursor) {
  for (UiLink<T>* link = head_; link; link = link->next) {
    if (link->elem == e) {
      cursor = link;
      delete_next(cursor);
      return e;
    }
  }
  return nullptr;
}

template <class T>
void UiList<T>::destroy(cursor_t& cursor) {
  while (head_) delete_first();
  head_ = tail_ = nullptr;
  count_ = 0;
  cursor = nullptr;
  cur_ = nullptr;
}

template <class T>
void UiList<T>::transfer(UiList& other) {
  if (&other == this) return;
  destroy();
  head_ = other.head_;
  tail_ = other.tail_;
  count_ = other.count_;
  cur_ = other.cur_;
  other.head_ = other.tail_ = other.cur_ = nullptr;
  other.count_ = 0;
}

#endif

// ContextList<Object>: an ordered list of records that is itself a record, so a collection
// (a Gridframe machine's partitions, node cards, wires ...) travels as one attribute.
//
// Ownership: with the owner flag (specification 5003) set, clearing the list deletes its
// elements; otherwise, with the reference flag set, the list holds one reference on each
// element from insert_last until the element leaves. The second flag (5004) only travels.
//
// Ordinary wire form (encode, after the context header):
//   5004 <int element>   left out when the peer's protocol version is below 100
//   5003 <int element>   5002 <int element: merge mode>
//   5001 {<key element> <element>}... <string element ".end of context list.">
// For 5003/5004 the stream's setting decides what goes out: 2 = the list's own flag, any
// other value 1 when non-zero, 0 when zero. A nested list always sends its own flags.
// The receiver with merge mode 1 decodes an element whose key matches() an existing one into
// it; with 0 it clears its list first.
//
// Fast path (routeFastPath, fixed layout, no specification numbers): [int 5004 flag unless the
// peer is below 100], int owner flag, int merge mode, int count of the sent elements, then per
// element its key element, int sub_type and the element's own routeFastPath.
//
// Object must provide (as Context subclasses do): Element* key() (a new element),
// int matches(Element*), int enableRoute(), sub_type(), contextReadLock/contextUnLock, route,
// routeFastPath, get_ref/rel_ref.
//
// Thread safety: needs external locking (the list's owner serialises access); each element is
// routed under its own context read lock.
#ifndef QV_ELEMENT_CONTEXTLIST_H
#define QV_ELEMENT_CONTEXTLIST_H

#include <cstdio>

#include "lib/UiList.h"
#include "lib/string.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/element/Context.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/RouteFilter.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"

// Non-template parts shared by every ContextList.
namespace context_list {
// Peers below this protocol version neither send nor expect the 5004 item.
constexpr int kSecondFlagVersion = 100;
// The catalogued messages of the list, printed always and catalogued.
constexpr uint64_t kListMessageMask = D_ALWAYS | D_NLS;
constexpr uint64_t kRouteMessageMask = D_ALWAYS | D_NOHEADER | D_NLS;
// What a flag setting of the stream sends for a list flag.
inline int flagToSend(int setting, int own) { return setting == 2 ? own : (setting != 0 ? 1 : 0); }
}  // namespace context_list

template <class Object>
class ContextList : public Context {
 public:
  using cursor_t = typename UiList<Object>::cursor_t;

  ContextList() = default;
  ~ContextList() override { clearList(); }

  // Decoding keeps the stream's merge mode as it was before the list (a nested list's mode
  // does not leak into its parent).
  int routeBody(QvStream& s) override;
  int encode(QvStream& s) override;
  int decode(int spec, QvStream& s) override;
  // 5003 / 5004: a new integer element holding the flag; anything else is logged, null.
  Element* fetch(int spec) override;
  using Context::fetch;
  // 5003 / 5004 store the value's integer. 5001 is fatal (elements never come this way).
  // Anything else is reported on stderr and in the log. value is deallocated; returns 1.
  int insert(int spec, Element* value) override;
  bool knowsSpecification(int spec) const override { return spec == QV_SPEC_LIST_OWNER || spec == QV_SPEC_LIST_FLAG; }
  int routeFastPath(QvStream& s) override;

  // Hooks for subclasses: run for each element that enters / leaves the list.
  virtual void actionOnInsert(Object* /*obj*/) {}
  virtual void actionOnDelete(Object* /*obj*/) {}
  virtual int encodeFastPath(QvStream& s);
  virtual int decodeFastPath(QvStream& s);

  // Appends obj, cursor on its link; a non-null obj gets actionOnInsert and, with the
  // reference flag, a reference.
  void insert_last(Object* obj, cursor_t& cursor);
  // Removes every element from the front: actionOnDelete, then delete (owner flag) or
  // rel_ref (reference flag).
  void clearList();
  // Removes every element like clearList but never deletes one.
  void destroy(cursor_t& cursor);

  int ownerFlag() const { return owner_; }
  void setOwnerFlag(int v) { owner_ = v; }
  int secondFlag() const { return second_; }
  void setSecondFlag(int v) { second_ = v; }
  bool referenceFlag() const { return reference_; }
  void setReferenceFlag(bool v) { reference_ = v; }

  UiList<Object>& list() { return list_; }
  int count() const { return list_.count(); }

 private:
  // Routes one element of the list between its context read lock and unlock.
  static int routeLocked(QvStream& s, Object* obj, bool fast);
  // The element of the list whose matches(key) is non-zero, or null.
  Object* findMatch(Element* key);
  void release(Object* obj, const char* label);

  int owner_ = 0;
  int second_ = 0;
  bool reference_ = false;
  UiList<Object> list_;
};

template <class Object>
void ContextList<Object>::insert_last(Object* obj, cursor_t& cursor) {
  list_.insert_last(obj, cursor);
  if (obj != nullptr) {
    actionOnInsert(obj);
    if (reference_) obj->get_ref(__PRETTY_FUNCTION__);
  }
}

template <class Object>
void ContextList<Object>::release(Object* obj, const char* label) {
  if (owner_) {
    delete obj;
  } else if (reference_) {
    obj->rel_ref(label);
  }
}

template <class Object>
void ContextList<Object>::clearList() {
  while (list_.count() > 0) {
    Object* obj = list_.delete_first();
    if (obj == nullptr) continue;
    actionOnDelete(obj);
    release(obj, __PRETTY_FUNCTION__);
  }
}

template <class Object>
void ContextList<Object>::destroy(cursor_t& cursor) {
  cursor_t walk = nullptr;
  while (Object* obj = list_.next(walk)) {
    actionOnDelete(obj);
    if (reference_) obj->rel_ref(__PRETTY_FUNCTION__);
  }
  list_.destroy(cursor);
}

template <class Object>
Element* ContextList<Object>::fetch(int spec) {
  switch (spec) {
    case QV_SPEC_LIST_OWNER: return Element::allocate_int(owner_);
    case QV_SPEC_LIST_FLAG: return Element::allocate_int(second_);
    default:
      dprintfx(context_list::kListMessageMask, 32, 7, "%s: 2539-591 %s (%d) not recognized by fetch()\n",
               qvexcept_program(), specification_name(spec), spec);
      return nullptr;
  }
}

template <class Object>
int ContextList<Object>::insert(int spec, Element* value) {
  int v = 0;
  switch (spec) {
    case QV_SPEC_LIST_OWNER:
      if (value != nullptr && value->to_int(v)) owner_ = v;
      break;
    case QV_SPEC_LIST_FLAG:
      if (value != nullptr && value->to_int(v)) second_ = v;
      break;
    case QV_SPEC_LIST_ELEMENTS:
      if (value != nullptr) value->deallocate();
      qvexcept("context list elements arrived through insert()", __FILE__, __LINE__);
    default:
      std::fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(spec), spec, __PRETTY_FUNCTION__);
      dprintfx(context_list::kListMessageMask, 32, 8, "%s: 2539-592 %s (%d) not recognized by insert()\n",
               qvexcept_program(), specification_name(spec), spec);
      break;
  }
  if (value != nullptr) value->deallocate();
  return 1;
}

template <class Object>
int ContextList<Object>::routeBody(QvStream& s) {
  if (!s.decoding()) return Context::routeBody(s);
  const int merge = s.mergeMode();
  int rc = Context::routeBody(s);
  s.setMergeMode(merge);
  return rc;
}

template <class Object>
int ContextList<Object>::routeLocked(QvStream& s, Object* obj, bool fast) {
  obj->contextReadLock();
  int rc = fast ? obj->routeFastPath(s) : obj->route(s);
  obj->contextUnLock();
  return rc;
}

template <class Object>
Object* ContextList<Object>::findMatch(Element* key) {
  cursor_t walk = nullptr;
  while (Object* obj = list_.next(walk)) {
    if (obj->matches(key)) return obj;
  }
  return nullptr;
}

template <class Object>
int ContextList<Object>::encode(QvStream& s) {
  const int saved5004 = s.secondFlagSetting();
  s.setSecondFlagSetting(2);  // nested lists send their own flag
  int rc = 1;

  // One flag item: route_variable of the list's own flag for setting 2, else the setting.
  auto flagItem = [&](int spec, int setting) -> int {
    if (setting == 2) {
      if (route_variable(s, spec)) return 1;
      dprintfx(context_list::kRouteMessageMask, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
               qvexcept_program(), specification_name(spec), static_cast<long>(spec), __PRETTY_FUNCTION__);
      return 0;
    }
    int number = spec;
    IntegerElement value(setting != 0 ? 1 : 0);
    return s.route(number) && value.route(s);
  };

  if (route_hooks::peerVersion(s) >= context_list::kSecondFlagVersion) {
    rc = flagItem(QV_SPEC_LIST_FLAG, saved5004);
  }
  if (rc) rc = flagItem(QV_SPEC_LIST_OWNER, s.ownerFlagSetting());
  if (rc) {
    int number = QV_SPEC_LIST_MERGE;
    IntegerElement merge(s.mergeMode());
    rc = s.route(number) && merge.route(s);
  }
  if (rc) {
    int number = QV_SPEC_LIST_ELEMENTS;
    rc = s.route(number);
  }
  cursor_t walk = nullptr;
  while (rc) {
    Object* obj = list_.next(walk);
    if (obj == nullptr) break;
    if (!obj->enableRoute()) continue;
    Element* key = obj->key();
    rc = key != nullptr && key->route(s);
    if (key != nullptr) key->deallocate();
    if (rc) rc = routeLocked(s, obj, false);
  }
  if (rc) {
    StringElement end{string(QV_END_OF_CONTEXT_LIST)};
    rc = end.route(s);
  }
  s.setSecondFlagSetting(saved5004);
  return rc ? 1 : 0;
}

template <class Object>
int ContextList<Object>::decode(int spec, QvStream& s) {
  if (spec == QV_SPEC_LIST_MERGE) {
    const ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return 0;
    int merge = 0;
    e->to_int(merge);
    s.setMergeMode(merge);
    if (merge == 0) clearList();
    return 1;
  }
  if (spec != QV_SPEC_LIST_ELEMENTS) return Context::decode(spec, s);

  cursor_t cursor = nullptr;
  for (;;) {
    // A key that cannot be read means the stream failed: the elements already appended
    // stay, and the failure is reported.
    ElementPtr key = Element::route_decode(s);
    if (key == nullptr) return 0;
    if (key->type() == QV_STRING) {
      string text;
      key->to_string(text);
      if (text == QV_END_OF_CONTEXT_LIST) return 1;
    }
    Object* into = s.mergeMode() == 1 ? findMatch(key.get()) : nullptr;
    key.reset();
    if (into != nullptr) {
      Element* e = into;  // an update of the element the list holds
      if (!Element::route_decode(s, e)) return 0;
      continue;
    }
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return 0;
    Object* obj = element_cast<Object>(e).release();
    if (obj == nullptr) {
      dprintfx(D_XDR, "%s: a %s does not belong in this list\n", __PRETTY_FUNCTION__, e->type_name());
      return 0;
    }
    insert_last(obj, cursor);
  }
}

template <class Object>
int ContextList<Object>::routeFastPath(QvStream& s) {
  switch (s.direction()) {
    case QvStream::ENCODE: return encodeFastPath(s);
    case QvStream::DECODE: return decodeFastPath(s);
    default: return 0;
  }
}

template <class Object>
int ContextList<Object>::encodeFastPath(QvStream& s) {
  const int saved5004 = s.secondFlagSetting();
  s.setSecondFlagSetting(2);
  int rc = 1;
  if (route_hooks::peerVersion(s) >= context_list::kSecondFlagVersion) {
    int v = context_list::flagToSend(saved5004, second_);
    rc = s.route(v);
  }
  if (rc) {
    int v = context_list::flagToSend(s.ownerFlagSetting(), owner_);
    rc = s.route(v);
  }
  if (rc) {
    int merge = s.mergeMode();
    rc = s.route(merge);
  }
  // Only the enabled elements go, and the count says how many.
  UiList<Object> sent;
  cursor_t walk = nullptr;
  while (Object* obj = list_.next(walk)) {
    if (obj->enableRoute()) sent.insert_last(obj);
  }
  if (rc) {
    int n = sent.count();
    rc = s.route(n);
  }
  walk = nullptr;
  while (rc) {
    Object* obj = sent.next(walk);
    if (obj == nullptr) break;
    Element* key = obj->key();
    rc = key != nullptr && key->route(s);
    if (key != nullptr) key->deallocate();
    int type = obj->sub_type();
    if (rc) rc = s.route(type);
    if (rc) rc = routeLocked(s, obj, true);
  }
  s.setSecondFlagSetting(saved5004);
  return rc ? 1 : 0;
}

template <class Object>
int ContextList<Object>::decodeFastPath(QvStream& s) {
  if (route_hooks::peerVersion(s) >= context_list::kSecondFlagVersion) {
    if (!s.route(second_)) return 0;
  }
  int merge = 0, n = 0;
  if (!s.route(owner_) || !s.route(merge)) return 0;
  s.setMergeMode(merge);
  if (merge == 0) clearList();
  if (!s.route(n) || n < 0) return 0;
  cursor_t cursor = nullptr;
  for (int i = 0; i < n; i++) {
    int type = 0;
    ElementPtr key = Element::route_decode(s);
    if (key == nullptr || !s.route(type)) return 0;
    Object* obj = merge == 1 ? findMatch(key.get()) : nullptr;
    key.reset();
    const bool fresh = obj == nullptr;
    if (fresh) {
      Context* c = Context::allocate_context(type);
      obj = dynamic_cast<Object*>(c);
      if (obj == nullptr) {
        dprintfx(D_XDR, "%s: cannot build a list element of type %d (%s)\n", __PRETTY_FUNCTION__, type,
                 type_to_string(type));
        discardElement(c);  // nobody holds it yet
        return 0;
      }
    }
    if (!obj->routeFastPath(s)) {
      if (fresh) discardElement(obj);
      return 0;
    }
    if (fresh) insert_last(obj, cursor);
  }
  return 1;
}

#endif

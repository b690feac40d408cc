// Frees an element decoded from a stream whatever its kind: a context (reference counted,
// whose deallocate() does nothing) goes with its last reference, any other element with
// deallocate(). Null is ignored. A decoded element is held in an ElementPtr (Element.h), whose
// deleter calls this; a direct call is for an element held raw by a container of its own.
//
// Thread safety: stateless; the element must be the caller's alone.
#ifndef QV_ELEMENT_DISCARDELEMENT_H
#define QV_ELEMENT_DISCARDELEMENT_H

#include "qvapi/element/Context.h"

inline void discardElement(Element* e) {
  if (e == nullptr) return;
  if (auto* c = dynamic_cast<Context*>(e)) {
    c->get_ref(__func__);
    c->rel_ref(__func__);
    return;
  }
  e->deallocate();
}

#endif

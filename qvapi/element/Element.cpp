/*
 * Gives elements their default behaviour, creates them by kind and decodes them from a stream. An
 * element travels as a type code followed by its body, and a context adds its subtype between the
 * two. The decoder reads those codes, fills the element it was given or creates a matching one,
 * and leaves the body to routeBody(). A router installed at program start connects streams to this
 * logic.
 */
#include "qvapi/element/Element.h"

#include "qvapi/element/Context.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/FreshDecode.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"

Element::~Element() = default;

// Conversions a kind does not override fail softly: the string becomes empty, and the others
// return 0 without touching the output.
string& Element::to_string(string& s) const {
  s = "";
  return s;
}
int Element::to_int(int&) const { return 0; }
int Element::to_int64(int64_t&) const { return 0; }
int Element::to_float(double&) const { return 0; }
int Element::to_vector(GenericVector&) const { return 0; }
int Element::to_ELEM(ELEM*&) const { return 0; }

// Requires an element made with new; the pointer is dead afterwards.
void Element::deallocate() { delete this; }

void ElementDiscard::operator()(Element* e) const { discardElement(e); }

int Element::route(QvStream& s) {
  int t = type();
  if (!s.route(t)) return 0;
  // A decode must find this element's own code, or the body would be read as the wrong kind.
  if (s.decoding() && t != type()) return 0;
  return routeBody(s);
}

Element* Element::arithmetic(Element*, Operator) { return nullptr; }
Element* Element::logical(Element*, Operator) { return nullptr; }
Element* Element::unary_plus() { return nullptr; }
Element* Element::unary_minus() { return nullptr; }
Element* Element::unary_not() { return nullptr; }
Element* Element::eval(GenericVector&) { return nullptr; }
// Returns the same object and no duplicate, so a change through the result also changes the
// source.
Element* Element::copy() { return this; }

Element* Element::allocate_int(int v) { return new IntegerElement(v); }
Element* Element::allocate_int64(int64_t v) { return new Int64Element(v); }
Element* Element::allocate_float(double v) { return new FloatElement(v); }
Element* Element::allocate_string(const char* s) { return new StringElement(string(s)); }
Element* Element::allocate_string(const string& s) { return new StringElement(s); }
Element* Element::allocate_datum(const void* bytes, int len) { return new DatumElement(bytes, len); }

// Datum is not an allowed item type and gives null, like an unknown code.
Element* Element::allocate_array(int itemType) {
  switch (itemType) {
    case QV_INTEGER:
    case QV_INT64:
    case QV_FLOAT:
    case QV_STRING:
    case QV_CONTEXT: return new ArrayElement(itemType);
    default: return nullptr;
  }
}

namespace {

// A new, empty element of a simple type; null for contexts and unknown codes.
Element* allocateSimple(int type) {
  // QV_ARRAY also ends in the default; route_decode creates arrays itself.
  switch (type) {
    case QV_INTEGER: return new IntegerElement();
    case QV_INT64: return new Int64Element();
    case QV_FLOAT: return new FloatElement();
    case QV_STRING: return new StringElement();
    case QV_DATUM: return new DatumElement();
    default: return nullptr;
  }
}

}  // namespace

// With e null a new element is created and stored in e only after its body decoded fully; on
// failure e stays null. With e set, its kind must match and it is filled in place.
int Element::route_decode(QvStream& s, Element*& e) {
  int t = 0;
  if (!s.route(t)) return 0;
  if (t == QV_CONTEXT) {
    int sub = 0;
    if (!s.route(sub)) return 0;
    if (e != nullptr) {
      if (e->type() != QV_CONTEXT || e->sub_type() != sub) {
        dprintfx(D_XDR, "%s: element of type %d/%d cannot be decoded into a %s\n", __PRETTY_FUNCTION__, t, sub,
                 e->type_name());
        return 0;
      }
      return e->routeBody(s);
    }
    Context* c = Context::allocate_context(sub);
    if (c == nullptr) {
      dprintfx(D_XDR, "%s: no class is registered for context type %d (%s)\n", __PRETTY_FUNCTION__, sub,
               type_to_string(sub));
      return 0;
    }
    bool ok = false;
    {
      // The inner block ends this scope before the record is either discarded or handed out.
      FreshDecode fresh(c);
      ok = c->routeBody(s);
    }
    if (!ok) {
      discardElement(c);  // nobody else has seen the half-built record
      return 0;
    }
    e = c;
    return 1;
  }
  if (e != nullptr) {
    if (e->type() != t) {
      dprintfx(D_XDR, "%s: element of type %d cannot be decoded into a %s\n", __PRETTY_FUNCTION__, t, e->type_name());
      return 0;
    }
    return e->routeBody(s);
  }
  // The item type is not known yet, so QV_INTEGER is a placeholder; arrays of strings decode
  // through here as well.
  Element* fresh = (t == QV_ARRAY) ? new ArrayElement(QV_INTEGER) : allocateSimple(t);
  if (fresh == nullptr) {
    dprintfx(D_XDR, "%s: unknown element type %d\n", __PRETTY_FUNCTION__, t);
    return 0;
  }
  if (!fresh->routeBody(s)) {
    fresh->deallocate();
    return 0;
  }
  e = fresh;
  return 1;
}

ElementPtr Element::route_decode(QvStream& s) {
  Element* e = nullptr;
  if (!route_decode(s, e)) return nullptr;
  return ElementPtr(e);
}

// Encoding needs an existing element and fails on null, while decoding may start from null.
int Element::streamRouter(QvStream& s, Element*& e) {
  if (s.decoding()) return route_decode(s, e);
  if (e == nullptr) return 0;
  return e->route(s);
}

namespace {
// Installs the element router as soon as the element layer is linked in.
const bool g_routerInstalled = [] {
  // The constant exists so that this call runs during static initialisation, without any explicit
  // setup call.
  QvStream::setElementRouter(&Element::streamRouter);
  return true;
}();
}  // namespace

// Element: every value and every record of the data model. A simple element holds one value
// (integer, int64, float, string, datum, array); a Context (Context.h) is a record. Every
// element is self-describing on the wire: its XDR int type code comes first, then its body,
// so a reader can skip any element it does not understand.
//
//   29 integer  int            27 int64  int64         19 float  XDR double
//   55 string   XDR string     13 datum  XDR opaque
//   14 array    int item type, int count, the items without their own type codes
//   17 context  int sub_type, then {int spec, payload} pairs ended by int 0
//
// Thread safety: an element is a value owned by whoever holds it; needs external locking
// when shared. The static allocators are thread-safe.
#ifndef QV_ELEMENT_ELEMENT_H
#define QV_ELEMENT_ELEMENT_H

#include <cstdint>
#include <memory>

#include "lib/string.h"
#include "qvapi/element/QvType.h"

class QvStream;
class GenericVector;
struct ELEM;
struct datum;

// The expression layer's operators; defined there with this underlying type.
enum Operator : int;

class Element;

// The one release that is right for an element of every kind: discardElement
// (DiscardElement.h), which lets a context go with its last reference and deallocates any
// other element. Neither delete (wrong for a context others hold) nor deallocate() (which a
// context ignores, so the record leaks) is.
struct ElementDiscard {
  void operator()(Element* e) const;
};

// The owning handle of a decoded element: it frees the element through ElementDiscard when
// it goes. Where the element's ownership passes into a container or a record that frees it
// later, release() it into that at that point. A context in a handle holds no reference yet:
// whoever takes one (get_ref) release()s the handle first and later lets it go by rel_ref.
using ElementPtr = std::unique_ptr<Element, ElementDiscard>;
// The same for an element a caller holds as its own class (element_cast).
template <class T>
using ElementPtrT = std::unique_ptr<T, ElementDiscard>;

class Element {
 public:
  virtual ~Element();

  virtual int type() const = 0;
  virtual int sub_type() const { return type(); }
  virtual const char* type_name() const { return type_to_string(sub_type()); }

  // Conversions: 1 when the element has a value of that kind (stored in the argument), 0
  // when not (the argument is left as it was). to_string gives "" for elements without text.
  virtual string& to_string(string& s) const;
  virtual int to_int(int& v) const;
  virtual int to_int64(int64_t& v) const;
  virtual int to_float(double& v) const;
  virtual int to_vector(GenericVector& v) const;
  virtual int to_ELEM(ELEM*& e) const;

  // Frees the element. Contexts override this to do nothing: they live by reference count.
  virtual void deallocate();

  // Writes the element (type code and body) when the stream encodes; reads it back when the
  // stream decodes, checking that the type code on the wire is this element's own.
  virtual int route(QvStream& s);
  // The body alone, after the type code (and a context's sub_type). Array items and
  // route_decode use it.
  virtual int routeBody(QvStream& s) = 0;

  // Expression hooks: null = the operation does not apply to this element.
  virtual Element* arithmetic(Element* other, Operator op);
  virtual Element* logical(Element* other, Operator op);
  virtual Element* unary_plus();
  virtual Element* unary_minus();
  virtual Element* unary_not();
  // contexts: the records a name is evaluated against (a vector of Context*).
  virtual Element* eval(GenericVector& contexts);
  // Elements are immutable values unless a class says otherwise, so a copy is the element.
  virtual Element* copy();

  // New simple elements, owned by the caller (free with deallocate()).
  static Element* allocate_int(int v);
  static Element* allocate_int64(int64_t v);
  static Element* allocate_float(double v);
  static Element* allocate_string(const char* s);
  static Element* allocate_string(const string& s);
  static Element* allocate_datum(const void* bytes, int len);
  // An empty array of items of itemType (29, 27, 19, 55 or 17); null for another type.
  static Element* allocate_array(int itemType);
  // An array holding copies of the values of a vector of ints (29), int64s (27), doubles
  // (19) or strings (55): anything with size() and operator[]. The array owns its copies;
  // the vector stays the caller's.
  template <class V>
  static Element* allocate_array(int itemType, const V& values);

  // Reads one element. With e null, allocates it by the type code read (a context through
  // Context::allocate_context by its sub_type); with e set, the code on the wire must be
  // e's own and the body is decoded into e. Returns 1, or 0 on a stream failure, an unknown
  // type or a mismatch (an element allocated here is freed again; e is then unchanged).
  //
  // This form stays for a decode into an element the caller already holds (e set: an update
  // of a record some program keeps, a member decoded in place) and for the stream's element
  // router; a decode of a new element takes the handle form below.
  static int route_decode(QvStream& s, Element*& e);
  // Reads one new element, allocated by the type code read as above; null on a stream
  // failure or an unknown type (nothing is left allocated then).
  static ElementPtr route_decode(QvStream& s);

  // The element router QvStream::route(Element*&) uses; installed at start-up.
  static int streamRouter(QvStream& s, Element*& e);
};

// Hands p's element over as a T when it is one (p is left empty); when it is not (or p is
// empty) gives null and leaves p holding what it held, so the caller still frees it.
template <class T>
ElementPtrT<T> element_cast(ElementPtr& p) {
  T* t = dynamic_cast<T*>(p.get());
  if (t == nullptr) return nullptr;
  p.release();
  return ElementPtrT<T>(t);
}

// The simple element classes (and the allocate_array template that needs them).
#include "qvapi/element/SimpleElements.h"

#endif

// The simple elements: one value each. Built by Element::allocate_*; freed by deallocate().
//
// Thread safety: values owned by their holder; need external locking when shared.
#ifndef QV_ELEMENT_SIMPLEELEMENTS_H
#define QV_ELEMENT_SIMPLEELEMENTS_H

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/string.h"
#include "qvapi/element/Element.h"
#include "qvapi/stream/datum.h"

// Small values are made and freed by the hundred thousand when a large queue is listed (one
// per attribute of every record read or sent): their blocks come from a per-thread list of
// freed blocks of the same size before the general allocator is asked.
namespace element_blocks {
void* take(size_t size);
void give(void* block, size_t size) noexcept;
}  // namespace element_blocks

#define QV_ELEMENT_BLOCKS                                                       \
  static void* operator new(size_t size) { return element_blocks::take(size); } \
  static void operator delete(void* block, size_t size) noexcept { element_blocks::give(block, size); }

class IntegerElement : public Element {
 public:
  QV_ELEMENT_BLOCKS
  explicit IntegerElement(int v = 0) : v_(v) {}
  int type() const override { return QV_INTEGER; }
  string& to_string(string& s) const override;
  int to_int(int& v) const override;
  int to_int64(int64_t& v) const override;
  int to_float(double& v) const override;
  int routeBody(QvStream& s) override;
  int value() const { return v_; }

 private:
  int v_;
};

class Int64Element : public Element {
 public:
  QV_ELEMENT_BLOCKS
  explicit Int64Element(int64_t v = 0) : v_(v) {}
  int type() const override { return QV_INT64; }
  string& to_string(string& s) const override;
  // Fails (0) when the value does not fit an int.
  int to_int(int& v) const override;
  int to_int64(int64_t& v) const override;
  int to_float(double& v) const override;
  int routeBody(QvStream& s) override;
  int64_t value() const { return v_; }

 private:
  int64_t v_;
};

class FloatElement : public Element {
 public:
  QV_ELEMENT_BLOCKS
  explicit FloatElement(double v = 0) : v_(v) {}
  int type() const override { return QV_FLOAT; }
  string& to_string(string& s) const override;
  int to_float(double& v) const override;
  int routeBody(QvStream& s) override;
  double value() const { return v_; }

 private:
  double v_;
};

class StringElement : public Element {
 public:
  QV_ELEMENT_BLOCKS
  explicit StringElement(const string& v = string()) : v_(v) {}
  int type() const override { return QV_STRING; }
  string& to_string(string& s) const override;
  int routeBody(QvStream& s) override;
  const string& value() const { return v_; }
  // Moves the text into s, leaving this element empty.
  void takeValue(string& s) { s = std::move(v_); }

 private:
  string v_;
};

class DatumElement : public Element {
 public:
  DatumElement() = default;
  DatumElement(const void* bytes, int len) : d_(bytes, len) {}
  int type() const override { return QV_DATUM; }
  int routeBody(QvStream& s) override;
  const datum& value() const { return d_; }
  datum& value() { return d_; }

 private:
  datum d_;
};

// An array of items of one type: 29, 27 or 19 numbers, 55 strings or 17 contexts. The array
// owns its items; context items are held by one reference each.
class ArrayElement : public Element {
 public:
  explicit ArrayElement(int itemType) : itemType_(itemType) {}
  ~ArrayElement() override;
  int type() const override { return QV_ARRAY; }
  int routeBody(QvStream& s) override;

  int itemType() const { return itemType_; }
  int count() const { return static_cast<int>(items_.size()); }
  // Item i (still the array's), or null out of range.
  Element* item(int i) const;

  // Appends a copy of v when it suits the item type (an int suits 29, 27 and 19; an int64 27
  // and 19; a double 19; a text 55). Returns 0, or -1 when the type does not suit.
  int appendValue(int v);
  int appendValue(int64_t v);
  int appendValue(double v);
  int appendValue(const char* v);
  int appendValue(const string& v) { return appendValue(v.c_str()); }
  // Appends e (of the item type, or a context for 17), taking ownership (a context: one
  // reference). Returns 0, or -1 (e untouched) on a type mismatch or null.
  int append(Element* e);
  void clear();

  // Copies the items into a vector of the matching value type (ints, int64s, doubles or
  // strings): a std::vector or one of the library's vectors. Returns the count, or -1 when
  // an item does not convert.
  template <class V>
  int to_values(V& out) const;

 private:
  int itemType_;
  std::vector<Element*> items_;
};

namespace element_detail {
inline int convert(const Element* e, int& v) { return e->to_int(v); }
inline int convert(const Element* e, int64_t& v) { return e->to_int64(v); }
inline int convert(const Element* e, double& v) { return e->to_float(v); }
inline int convert(const Element* e, string& v) {
  if (e->type() != QV_STRING) return 0;
  e->to_string(v);
  return 1;
}
}  // namespace element_detail

template <class V>
int ArrayElement::to_values(V& out) const {
  out.clear();
  for (int i = 0; i < count(); i++) {
    typename std::decay_t<decltype(out[0])> v{};
    if (!element_detail::convert(items_[i], v)) return -1;
    if constexpr (requires { out.push_back(v); }) {
      out.push_back(v);
    } else {
      out[i] = v;  // the library's vectors grow when indexed one past the end
    }
  }
  return count();
}

// Copies the values of value, an array whose items are of itemType, into out (as to_values
// does). Returns 0, or -1 with out untouched when value is not such an array or an item does
// not convert to out's value type; a record's attribute is thus never left half-read.
template <class V>
int readArray(const Element* value, int itemType, V& out) {
  if (value->type() != QV_ARRAY) return -1;
  const ArrayElement* a = static_cast<const ArrayElement*>(value);
  if (a->itemType() != itemType) return -1;
  V copy;
  if (a->to_values(copy) < 0) return -1;
  out = std::move(copy);
  return 0;
}

template <class V>
Element* Element::allocate_array(int itemType, const V& values) {
  ArrayElement* a = static_cast<ArrayElement*>(allocate_array(itemType));
  if (a == nullptr) return nullptr;
  for (int i = 0; i < static_cast<int>(values.size()); i++) {
    if (a->appendValue(values[i]) < 0) {
      a->deallocate();
      return nullptr;
    }
  }
  return a;
}

#endif

#include "qvapi/element/Element.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

// A record that counts how many of its kind are alive.
class CountedRecord : public Context {
 public:
  CountedRecord() { ++alive; }
  ~CountedRecord() override { --alive; }
  int sub_type() const override { return QV_Step; }
  static Context* make() { return new CountedRecord; }

  static int alive;
};
int CountedRecord::alive = 0;

// The bytes of ints in a row, as a stream writes them.
std::vector<char> ints(std::initializer_list<int> values) {
  MemoryStream out;
  for (int v : values) EXPECT_TRUE(out.route(v));
  return std::vector<char>(out.bytes(), out.bytes() + out.size());
}

ElementPtr decodeNew(const std::vector<char>& bytes) {
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  return Element::route_decode(in);
}

TEST(ElementHandleTest, DecodesANewElementAndFreesItWhateverItsKind) {
  element_test::FactoryScope counted(QV_Step, &CountedRecord::make);
  {
    ElementPtr e = decodeNew(ints({QV_INTEGER, 7}));
    ASSERT_NE(e, nullptr);
    int v = 0;
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 7);
    EXPECT_EQ(element_cast<Context>(e), nullptr);
    EXPECT_NE(e, nullptr) << "a cast that fails leaves the handle holding the element";
  }
  {
    ElementPtr e = decodeNew(ints({QV_CONTEXT, QV_Step, 0}));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(CountedRecord::alive, 1);
    ElementPtrT<Context> c = element_cast<Context>(e);
    EXPECT_EQ(e, nullptr) << "a cast that holds takes the element over";
    ASSERT_NE(c, nullptr);
    c.reset();
    EXPECT_EQ(CountedRecord::alive, 0) << "a record nobody referenced goes with its handle";
  }
  {
    // Whoever takes a reference releases the handle first; the record is then theirs alone.
    ElementPtr e = decodeNew(ints({QV_CONTEXT, QV_Step, 0}));
    ASSERT_NE(e, nullptr);
    Context* c = element_cast<Context>(e).release();
    c->get_ref("test");
    EXPECT_EQ(CountedRecord::alive, 1);
    c->rel_ref("test");
    EXPECT_EQ(CountedRecord::alive, 0);
  }
  // A decode that fails hands back nothing and leaves nothing allocated.
  for (const std::vector<char>& bad : {ints({QV_CONTEXT, QV_Step}), ints({0xFF, 1}), ints({QV_INTEGER})}) {
    EXPECT_EQ(decodeNew(bad), nullptr);
    EXPECT_EQ(CountedRecord::alive, 0);
  }
}

// A named attribute's name must be a string: a record read there is refused and freed (its
// deallocate() frees nothing, so a decoder that used it leaked the record).
TEST(ElementHandleTest, ARecordReadAsAnAttributeNameIsRefusedAndFreed) {
  element_test::FactoryScope counted(QV_Step, &CountedRecord::make);
  EXPECT_EQ(decodeNew(ints({QV_CONTEXT, QV_Step, 4002, QV_CONTEXT, QV_Step, 0, QV_INTEGER, 1, 0})), nullptr);
  EXPECT_EQ(CountedRecord::alive, 0);
  // The same attribute named by a string is stored, and goes with its record.
  std::vector<char> good = ints({QV_CONTEXT, QV_Step, 4002, QV_STRING, 1, 0, QV_INTEGER, 1, 0});
  good[20] = 'n';  // the string "n": length 1, then its byte padded to four
  ElementPtr e = decodeNew(good);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(static_cast<Context*>(e.get())->fetch("n"), nullptr);
  e.reset();
  EXPECT_EQ(CountedRecord::alive, 0);
}

TEST(ElementTest, ConversionsFailAndLeaveTheArgumentUnlessTheKindHasThem) {
  struct Case {
    Element* e;
    bool asInt, asInt64, asFloat;
    const char* text;
  } cases[] = {
      {Element::allocate_int(7), true, true, true, "7"},
      {Element::allocate_int64(int64_t{1} << 40), false, true, true, "1099511627776"},
      {Element::allocate_float(1.5), false, false, true, "1.5"},
      {Element::allocate_string("s"), false, false, false, "s"},
      {Element::allocate_datum("ab", 2), false, false, false, ""},
      {Element::allocate_array(QV_INTEGER), false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e->type_name());
    int i = -1;
    int64_t l = -1;
    double d = -1;
    string s("old");
    EXPECT_EQ(c.e->to_int(i) != 0, c.asInt);
    if (!c.asInt) {
      EXPECT_EQ(i, -1);
    }
    EXPECT_EQ(c.e->to_int64(l) != 0, c.asInt64);
    if (!c.asInt64) {
      EXPECT_EQ(l, -1);
    }
    EXPECT_EQ(c.e->to_float(d) != 0, c.asFloat);
    if (!c.asFloat) {
      EXPECT_EQ(d, -1);
    }
    EXPECT_EQ(c.e->to_string(s), c.text);
    EXPECT_EQ(c.e->copy(), c.e);
    EXPECT_EQ(c.e->unary_minus(), nullptr);
    c.e->deallocate();
  }
}

TEST(ElementTest, DecodeIntoAnElementOfAnotherTypeFailsAndKeepsIt) {
  MemoryStream out;
  Element* s = Element::allocate_string("text");
  ASSERT_TRUE(s->route(out));
  s->deallocate();
  std::vector<char> b(out.bytes(), out.bytes() + out.size());

  MemoryStream in(b.data(), static_cast<int>(b.size()));
  Element* target = Element::allocate_int(3);
  Element* given = target;
  EXPECT_EQ(Element::route_decode(in, given), 0);
  EXPECT_EQ(given, target);
  int v = 0;
  EXPECT_TRUE(given->to_int(v));
  EXPECT_EQ(v, 3);
  target->deallocate();

  // An unknown type code or an array of arrays is refused, not guessed at.
  for (const char* bad : {"000000FF 00000001", "0000000E 0000000E 00000001"}) {
    std::vector<char> bytes = element_test::unhex(bad);
    MemoryStream bin(bytes.data(), static_cast<int>(bytes.size()));
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(bin, e), 0) << bad;
    EXPECT_EQ(e, nullptr);
  }
}

}  // namespace

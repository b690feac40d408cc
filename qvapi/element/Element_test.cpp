#include "qvapi/element/Element.h"

#include <gtest/gtest.h>

#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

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

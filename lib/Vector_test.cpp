/*
 * Tests Vector::route in both directions against an in-memory stream. An encoding FakeRouter fills
 * bytes, and a test hands those bytes, or ones built by ints, to a decoding FakeRouter. The
 * failure tests then check what the vector holds after the stream runs out or carries a bad count.
 */
#include "lib/Vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/string.h"

namespace {

// Records what is encoded as 4-byte big-endian ints (strings as length + bytes) and decodes
// the same bytes back; failAfter makes the stream fail after that many bytes, as a dropped
// connection would.
class FakeRouter {
 public:
  explicit FakeRouter(bool decoding) : decoding_(decoding) {}
  bool decoding() const { return decoding_; }

  int route(int& v) {
    if (!decoding_) {
      for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<unsigned char>(v >> s));
      return 1;
    }
    // Both limits are tested before any byte is taken, so a failed read leaves pos and v as they
    // were.
    if (pos + 4 > bytes.size() || pos + 4 > failAfter) return 0;
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) u = (u << 8) | bytes[pos++];
    v = static_cast<int>(u);
    return 1;
  }
  int route(string& s) {
    // Encoding sends this length; decoding overwrites it with the one on the wire, which is why it
    // is range-checked below.
    int len = s.length();
    if (!route(len)) return 0;
    if (!decoding_) {
      bytes.insert(bytes.end(), s.c_str(), s.c_str() + len);
      return 1;
    }
    if (len < 0 || pos + len > bytes.size() || pos + len > failAfter) return 0;
    s = string(reinterpret_cast<const char*>(bytes.data() + pos), len);
    pos += len;
    return 1;
  }

  std::vector<unsigned char> bytes;
  size_t pos = 0;
  // The default sets no limit beyond the size of bytes.
  size_t failAfter = SIZE_MAX;

 private:
  bool decoding_;
};

std::vector<unsigned char> ints(std::initializer_list<int> values) {
  FakeRouter r(false);
  for (int v : values) r.route(v);
  return r.bytes;
}

TEST(Vector, EncodesCountIncrementThenItems) {
  Vector<int> v(0, 5);
  v.insert(7);
  v.insert(-1);
  FakeRouter enc(false);
  ASSERT_EQ(v.route(enc), 1);
  EXPECT_EQ(enc.bytes, ints({2, 5, 7, -1}));
}

TEST(Vector, StringsRoundTrip) {
  Vector<string> v(0, 3);
  for (const char* s : {"", "node1", "a name longer than the inline buffer"}) v.insert(s);
  FakeRouter r(false);
  ASSERT_EQ(v.route(r), 1);
  FakeRouter dec(true);
  dec.bytes = r.bytes;
  Vector<string> got(0, 5);
  got.insert("stale");
  ASSERT_EQ(got.route(dec), 1);
  ASSERT_EQ(got.size(), 3);
  // The count is below the first chunk of 1024, so exactly 3 slots are allocated and the stale
  // element's storage is replaced.
  EXPECT_EQ(got.capacity(), 3);
  EXPECT_EQ(got.increment(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], v[i]);
  EXPECT_EQ(dec.pos, dec.bytes.size());
}

TEST(Vector, DecodeFailuresBeforeTheItemsKeepTheContents) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"negative count", ints({-1, 5, 1})},
      {"most negative count", ints({INT32_MIN, 5})},
      {"no increment", ints({1})},
      {"empty stream", {}},
  };
  // Each row fails before route() builds new storage, so contents and increment both stay. With no
  // increment on the wire, only a local copy of the count has been read.
  for (const Case& c : cases) {
    Vector<int> v(0, 5);
    v.insert(11);
    v.insert(12);
    FakeRouter dec(true);
    dec.bytes = c.bytes;
    EXPECT_EQ(v.route(dec), 0) << c.what;
    ASSERT_EQ(v.size(), 2) << c.what;
    EXPECT_EQ(v[0], 11);
    EXPECT_EQ(v[1], 12);
    EXPECT_EQ(v.increment(), 5);
  }
}

TEST(Vector, TruncatedItemsLeaveWhatWasRead) {
  Vector<int> v(0, 5);
  v.insert(99);
  FakeRouter dec(true);
  dec.bytes = ints({4, 2, 10, 20, 30, 40});
  // 16 bytes cover four ints, so the read of 30 fails at index 2 and the vector adopts the two
  // items before it.
  dec.failAfter = 4 * 4;  // count, increment and two items
  EXPECT_EQ(v.route(dec), 0);
  ASSERT_EQ(v.size(), 2);
  EXPECT_EQ(v[0], 10);
  EXPECT_EQ(v[1], 20);
  EXPECT_EQ(v.increment(), 2);
}

TEST(Vector, HugeCountOnAShortStreamFailsWithoutAllocatingIt) {
  Vector<int> v;
  FakeRouter dec(true);
  dec.bytes = ints({INT32_MAX, 5, 1, 2, 3});
  EXPECT_EQ(v.route(dec), 0);
  EXPECT_EQ(v.size(), 3);
  // The first chunk is min(count, 1024) slots, and it grows only when a further item is due after
  // it is full.
  EXPECT_LE(v.capacity(), 1024);
}

TEST(Vector, LargeCountGrowsToExactCapacity) {
  Vector<int> v(0, 5);
  for (int i = 0; i < 3000; ++i) v.insert(i);
  FakeRouter r(false);
  ASSERT_EQ(v.route(r), 1);
  FakeRouter dec(true);
  dec.bytes = r.bytes;
  Vector<int> got;
  ASSERT_EQ(got.route(dec), 1);
  EXPECT_EQ(got.size(), 3000);
  // Capacity goes 1024, 2048, 3000: 1024 is not above 3000 / 2 and doubles, while 2048 is, so the
  // last step takes the count itself.
  EXPECT_EQ(got.capacity(), 3000);
  EXPECT_EQ(got[2999], 2999);
}

TEST(Vector, ZeroCountEmptiesTheVector) {
  Vector<int> v(0, 5);
  v.insert(1);
  FakeRouter dec(true);
  dec.bytes = ints({0, 9});
  ASSERT_EQ(v.route(dec), 1);
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(v.increment(), 9);
}

}  // namespace

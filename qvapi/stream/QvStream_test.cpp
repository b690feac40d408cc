// Wire forms of the stream layer: golden bytes of the connection-level records and of the
// simple element forms, encoded byte-exact and decoded back; string and opaque edge cases.
#include "qvapi/stream/QvStream.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "lib/Vector.h"
#include "qvapi/base/RouteWord.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/StreamTestUtil.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/stream/datum.h"

using streamtest::drain;
using streamtest::fromHex;
using streamtest::toHex;

namespace {

// One int in a record of its own: the ack, a control word, the end of a connection.
struct RecordCase {
  const char* name;
  int value;
  // Compared as text with what toHex returns, so it must be upper case in groups of four bytes.
  // The first word is the record mark: its top bit says last fragment and the low 31 bits give the
  // length, so 80000004 announces one final fragment of four bytes.
  const char* hex;
};

// In the W2 word 32000003 the first origin fills the top nibble (3), the second origin the next
// one (2), and the transaction number sits in the low bits (3).
const RecordCase kRecordCases[] = {
    {"W1 ack 1", 1, "80000004 00000001"},
    {"W2 JOB_START control word", routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart), "80000004 32000003"},
    {"W3 end of connection", 0, "80000004 00000000"},
};

// Owns both ends. Each test declares its Pair before the NetStream built on it, so the stream is
// destroyed first, while its socket still exists.
class Pair {
 public:
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
  // used in a constructor.
  Pair() { EXPECT_EQ(UnixSocket::socketpair(&a, &b), 0); }
  ~Pair() {
    delete a;
    delete b;
  }
  UnixSocket* a = nullptr;
  UnixSocket* b = nullptr;
};

TEST(QvStreamWire, OneIntRecordsEncodeExactly) {
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.name);
    Pair p;
    NetStream out(p.a, false, QvStream::ENCODE);
    int v = c.value;
    ASSERT_TRUE(out.route(v));
    // The flush is what puts the record on the socket. With 0 the end would only be marked
    // pending, and drain would wait its two seconds and return nothing.
    ASSERT_TRUE(out.endofrecord(1));
    EXPECT_EQ(toHex(drain(p.b->fd())), c.hex);
  }
}

TEST(QvStreamWire, OneIntRecordsDecodeBack) {
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<char> bytes = fromHex(c.hex);
    // Test and peer share one thread, so the bytes are written first and wait in the socket until
    // the decode reads them.
    ASSERT_EQ(p.b->write(bytes.data(), static_cast<int>(bytes.size()), 1000), static_cast<int>(bytes.size()));
    NetStream in(p.a, false, QvStream::DECODE);
    in.setTimeoutMs(2000);
    // Differs from each expected value, 0 included, so a route that reports success without
    // storing anything is caught.
    int v = -12345;
    ASSERT_TRUE(in.route(v));
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(in.skiprecord());
  }
}

// Simple element forms as the stream writes them: type code, then the value.
TEST(QvStreamWire, ElementFormsEncodeAndDecode) {
  struct Case {
    const char* name;
    int type;
    // Picks the value routed after the type code: text when true, intValue when false.
    bool isString;
    int intValue;
    const char* text;
    // W7 traced: 0x37 is type 55, 0x15 is the 21 characters, and three zero bytes pad the text to
    // 24. In W6 both words are 1D, so only W5 shows that the type comes before the value.
    const char* hex;
  } cases[] = {
      {"W5 integer element 9", 29, false, 9, nullptr, "0000001D 00000009"},
      {"W6 integer element 29", 29, false, 29, nullptr, "0000001D 0000001D"},
      {"W7 end of context list", 55, true, 0, ".end of context list.",
       "00000037 00000015 2E656E64 206F6620 636F6E74 65787420 6C697374 2E000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream out;
    int type = c.type;
    ASSERT_TRUE(out.route(type));
    if (c.isString) {
      string s(c.text);
      ASSERT_TRUE(out.route(s));
    } else {
      int v = c.intValue;
      ASSERT_TRUE(out.route(v));
    }
    EXPECT_EQ(toHex(out.bytes(), out.size()), c.hex);

    std::vector<char> bytes = fromHex(c.hex);
    MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
    int gotType = 0;
    ASSERT_TRUE(in.route(gotType));
    EXPECT_EQ(gotType, c.type);
    if (c.isString) {
      // Starts non-empty to show that decoding replaces the string and does not append to it.
      string s("old");
      ASSERT_TRUE(in.route(s));
      EXPECT_STREQ(s.c_str(), c.text);
    } else {
      int v = -1;
      ASSERT_TRUE(in.route(v));
      EXPECT_EQ(v, c.intValue);
    }
    // Also proves the padding was read: the 21-byte text takes its last character from a whole
    // four-byte unit.
    EXPECT_EQ(in.remaining(), 0);
  }
}

TEST(QvStreamWire, VectorOfIntsW9) {
  // Starts with no items and grows as it is indexed, so the count on the wire is 2. The 5 is the
  // increment, which travels as the second word.
  Vector<int> v(0, 5);
  v[0] = 1;
  v[1] = 2;
  MemoryStream out;
  ASSERT_TRUE(out.route(v));
  EXPECT_EQ(toHex(out.bytes(), out.size()), "00000002 00000005 00000001 00000002");

  std::vector<char> bytes = fromHex("00000002 00000005 00000001 00000002");
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  // Holds three items beforehand, so the decode has to shrink it to two as well as overwrite 7 and
  // 8.
  Vector<int> back(0, 5);
  back[0] = 7;
  back[1] = 8;
  back[2] = 9;
  ASSERT_TRUE(in.route(back));
  ASSERT_EQ(back.size(), 2);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[1], 2);
}

TEST(QvStreamWire, NumbersRoundTripAtTheirLimits) {
  int i = INT_MIN;
  unsigned u = UINT_MAX;
  int64_t l = INT64_MIN;
  uint64_t ul = UINT64_MAX;
  double d = -1.0 / 3.0;
  MemoryStream out;
  ASSERT_TRUE(out.route(i) && out.route(u) && out.route(l) && out.route(ul) && out.route(d));
  EXPECT_EQ(out.size(), 4 + 4 + 8 + 8 + 8);
  // int64 is big-endian, eight bytes.
  EXPECT_EQ(toHex(out.bytes() + 8, 8), "80000000 00000000");

  // Turns the same stream round to read from its first byte, so the values must be routed in the
  // order they were written.
  out.decode();
  int i2 = 0;
  unsigned u2 = 0;
  int64_t l2 = 0;
  uint64_t ul2 = 0;
  double d2 = 0;
  ASSERT_TRUE(out.route(i2) && out.route(u2) && out.route(l2) && out.route(ul2) && out.route(d2));
  EXPECT_EQ(i2, i);
  EXPECT_EQ(u2, u);
  EXPECT_EQ(l2, l);
  EXPECT_EQ(ul2, ul);
  // Exact equality is right here: XDR carries all 64 bits of the double, so nothing is rounded.
  EXPECT_EQ(d2, d);
}

TEST(QvStreamStrings, PaddingAndEmbeddedBytes) {
  struct Case {
    std::string text;
    // Four bytes of length plus the text rounded up to a multiple of 4: "abcde" gives 4 + 8 = 12,
    // and the empty string is its length word alone.
    int wireSize;
  } cases[] = {
      {"", 4}, {"a", 8}, {"abcd", 8}, {"abcde", 12}, {std::string("a\0b", 3), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    MemoryStream out;
    // The length is passed explicitly, since a plain C string would end at the zero byte inside
    // "a\0b".
    string s(c.text.data(), static_cast<int>(c.text.size()));
    ASSERT_TRUE(out.route(s));
    EXPECT_EQ(out.size(), c.wireSize);
    // Padding bytes are zero.
    for (int k = 4 + static_cast<int>(c.text.size()); k < out.size(); ++k) EXPECT_EQ(out.bytes()[k], 0);
    out.decode();
    string back("x");
    ASSERT_TRUE(out.route(back));
    EXPECT_EQ(std::string(back.c_str(), back.length()), c.text);
  }
}

TEST(QvStreamStrings, LongStringGrowsTheMemoryBuffer) {
  std::string big(200000, 'q');
  // One odd byte makes a shifted or repeated stretch visible, which a run of equal characters
  // would hide.
  big[12345] = 'Z';
  MemoryStream out;
  int before = 7;
  string s(big.c_str());
  // Written first to show that growing rewrites only the value that ran out of room and keeps what
  // precedes it.
  ASSERT_TRUE(out.route(before));
  ASSERT_TRUE(out.route(s));
  EXPECT_EQ(out.size(), 4 + 4 + 200000);
  out.decode();
  int b = 0;
  string back;
  ASSERT_TRUE(out.route(b));
  ASSERT_TRUE(out.route(back));
  EXPECT_EQ(b, 7);
  EXPECT_EQ(std::string(back.c_str(), back.length()), big);
}

// The string is assigned only after the whole body has arrived in a local buffer. The first case
// promises 8 bytes and has 4; the second exceeds kMaxOpaque (67108864) and is refused before any
// body is read; the third ends inside the length word.
TEST(QvStreamStrings, BadLengthsFailWithoutTouchingTheValue) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"length beyond the bytes present", "00000008 41424344"},
      {"length beyond the limit", "7FFFFFFF 41424344"},
      {"no length at all", "0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> bytes = fromHex(c.hex);
    MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
    string s("kept");
    EXPECT_FALSE(in.route(s));
    EXPECT_STREQ(s.c_str(), "kept");
  }
}

TEST(QvStreamDatum, TravelsAsOneOpaqueAndKeepsThePeer) {
  datum d("hello", 5);
  MemoryStream out;
  ASSERT_TRUE(out.route(d));
  EXPECT_EQ(toHex(out.bytes(), out.size()), "00000005 68656C6C 6F000000");

  MemoryStream in(out.bytes(), out.size());
  // Must come before the route, because the datum is stamped while it is decoded. 99 differs from
  // the default 131, so an unstamped datum would fail.
  in.setPeerVersion(99);
  datum got;
  ASSERT_TRUE(in.route(got));
  ASSERT_EQ(got.dsize, 5);
  EXPECT_EQ(std::string(got.dptr, 5), "hello");
  EXPECT_EQ(got.peerVersion, 99);

  // A stream decoding the datum later sees the peer the datum came from.
  MemoryStream later(&got, QvStream::DECODE);
  EXPECT_EQ(later.peerVersion(), 99);

  // The free direction releases the bytes.
  in.setDirection(QvStream::FREE);
  // Only clears the datum; the stream's own bytes are not read, so its position does not matter.
  ASSERT_TRUE(in.route(got));
  EXPECT_EQ(got.dptr, nullptr);
  EXPECT_EQ(got.dsize, 0);
}

TEST(QvStreamDatum, MemoryStreamOverADatumFillsItAtEndOfRecord) {
  datum target;
  target.assign("stale", 5);
  MemoryStream enc(&target, QvStream::ENCODE);
  enc.setPeerVersion(120);
  int v = routeWord(kOriginStartd, kOriginNegotiator, tx::SendAllAdapters);
  ASSERT_TRUE(enc.route(v));
  ASSERT_TRUE(enc.endofrecord(1));
  ASSERT_EQ(target.dsize, 4);
  // 4 and 3 are the two origins and 0x78 the transaction. The peer version, also 120, is kept
  // beside the bytes and not in them, hence a size of 4.
  EXPECT_EQ(toHex(target.dptr, 4), "43000078");
  EXPECT_EQ(target.peerVersion, 120);
}

TEST(QvStreamRouteWord, ScopeResetsToZero) {
  MemoryStream s;
  {
    // The destructor writes 0 and does not restore an earlier word, so an inner scope on the same
    // stream would also clear the outer one's.
    RouteWordScope scope(s, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
    EXPECT_EQ(s.routeWord(), routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
  }
  EXPECT_EQ(s.routeWord(), 0u);
}

}  // namespace

/*
 * Feeds marked records from memory to the two readers and checks the joined bytes, the error texts
 * and how much input was consumed. marked() builds the wire form from a body and a list of
 * fragment sizes, and MemorySource hands it out in steps while counting bytes and reads. The limit
 * tests use the byte count to show that reading stopped at the mark or fragment where a limit was
 * hit.
 */
#include "qvapi/security/RecordMarks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Bytes held in memory, handed out at most `step` at a time (1: byte by byte). It counts what
// was taken, so a test sees that the reader stopped at the record's end.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(Bytes data, size_t step = 1) : data_(std::move(data)), step_(step) {}
  int readExactly(unsigned char* buf, size_t len, string& err) override {
    size_t got = 0;
    while (got < len) {
      // With a step of at least 1 this comes to 0 only when the data has run out, so a short read
      // is reported as a closed connection.
      size_t n = std::min({step_, len - got, data_.size() - at_});
      if (n == 0) {
        err = "connection closed before the authentication record";
        return -1;
      }
      std::copy_n(data_.begin() + at_, n, buf + got);
      at_ += n;
      got += n;
      // Counts steps, not calls: a 10-byte fragment read with step 3 adds 4.
      ++reads_;
    }
    return 0;
  }
  bool expired() const override { return expireAfterReads_ >= 0 && reads_ >= expireAfterReads_; }

  size_t taken() const { return at_; }
  int expireAfterReads_ = -1;

 private:
  Bytes data_;
  size_t step_;
  size_t at_ = 0;
  int reads_ = 0;
};

void putMark(Bytes& out, uint32_t len, bool last) {
  // A last fragment of 5 bytes gives 0x80000005, sent as 80 00 00 05.
  uint32_t m = len | (last ? 0x80000000u : 0);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(m >> shift));
}

// body split into fragments of the given sizes (the rest in the last), each with its mark.
Bytes marked(const Bytes& body, const std::vector<size_t>& sizes) {
  Bytes out;
  size_t at = 0;
  // Runs once more than there are sizes: the extra round writes the remaining bytes, possibly
  // none, under the mark with the last bit. The sizes must not add up to more than the body.
  for (size_t i = 0; i <= sizes.size(); ++i) {
    size_t n = i < sizes.size() ? sizes[i] : body.size() - at;
    putMark(out, static_cast<uint32_t>(n), i == sizes.size());
    out.insert(out.end(), body.begin() + at, body.begin() + at + n);
    at += n;
  }
  return out;
}

Bytes recordBody() {
  AuthRecord r;
  r.senderCode = 2;
  r.senderHost = "h1.example";
  r.credential = "TEST-credential";
  Bytes body;
  EXPECT_EQ(r.encode(body), 0);
  return body;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  // Multiplying by 7 makes the values repeat only after 256 bytes, so misplaced or repeated
  // fragments show up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
  return b;
}

TEST(RecordMarks, JoinsFragmentsByteByByteAndTakesNothingPastTheRecord) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const Bytes body = pattern(40);
  // Each row splits the same 40 bytes: {17} leaves 23 for the last fragment, and 39 single bytes
  // leave 1, which makes 40 fragments and stays under the limit of 64.
  const Case cases[] = {
      {"one fragment", {}},
      {"two fragments", {17}},
      {"empty fragments between", {0, 5, 0, 0, 30}},
      {"one byte each", std::vector<size_t>(39, 1)},
      {"empty last fragment", {40}},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t(1), size_t(3), size_t(1000)}) {
      Bytes wire = marked(body, c.sizes);
      const size_t recordEnd = wire.size();
      wire.insert(wire.end(), {0xde, 0xad, 0xbe, 0xef});  // what the next reader gets
      MemorySource src(wire, step);
      Bytes got;
      string err;
      ASSERT_EQ(readMarkedRecord(src, kAuthRecordLimits, got, err), 0) << c.name << " " << err.c_str();
      EXPECT_EQ(got, body) << c.name;
      EXPECT_EQ(src.taken(), recordEnd) << c.name << ", step " << step;
    }
  }
}

TEST(RecordMarks, EveryTruncationIsRefused) {
  // 25 bytes in fragments of 4, 0, 9 and 12 with four marks make 41 bytes on the wire, so cuts
  // fall inside marks, inside data and on the borders between them.
  const Bytes wire = marked(pattern(25), {4, 0, 9});
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    MemorySource src(Bytes(wire.begin(), wire.begin() + cut));
    Bytes got;
    string err;
    EXPECT_LT(readMarkedRecord(src, kAuthRecordLimits, got, err), 0) << "cut at " << cut;
    EXPECT_STREQ(err.c_str(), "connection closed before the authentication record") << "cut at " << cut;
  }
}

TEST(RecordMarks, OversizedRecordsAreRefusedBeforeTheirBytesAreRead) {
  const size_t max = kAuthRecordLimits.maxBytes;
  struct Case {
    const char* name;
    Bytes wire;
    bool ok;
    size_t takenAtMost;  // refused ones stop right after the mark that overflows
  };
  Bytes atLimit = marked(pattern(max), {max / 2});
  Bytes overInOne;
  putMark(overInOne, static_cast<uint32_t>(max + 1), true);
  Bytes huge;
  putMark(huge, 0x7fffffffu, true);
  // The first mark announces exactly the limit and passes; the second asks for 1 byte more and is
  // refused with its byte unread, hence 4 + max + 4 bytes taken.
  Bytes overAcross = marked(pattern(max + 1), {max});
  const Case cases[] = {
      {"exactly the limit", atLimit, true, atLimit.size()},
      {"one byte over in one fragment", overInOne, false, 4},
      {"the largest mark", huge, false, 4},
      {"one byte over across two", overAcross, false, 4 + max + 4},
  };
  for (const Case& c : cases) {
    MemorySource src(c.wire, 4096);
    Bytes got;
    string err;
    int rc = readMarkedRecord(src, kAuthRecordLimits, got, err);
    EXPECT_EQ(rc == 0, c.ok) << c.name << " " << err.c_str();
    if (!c.ok) {
      EXPECT_STREQ(err.c_str(), "authentication record too long") << c.name;
    }
    EXPECT_LE(src.taken(), c.takenAtMost) << c.name;
  }
}

TEST(RecordMarks, FragmentCountAndTimeAreLimitedForTheWholeRecord) {
  const int maxFragments = kAuthRecordLimits.maxFragments;
  {
    // The final fragment added by marked() brings the count to exactly the limit.
    MemorySource src(marked(Bytes(), std::vector<size_t>(maxFragments - 1, 0)));
    Bytes got;
    string err;
    EXPECT_EQ(readMarkedRecord(src, kAuthRecordLimits, got, err), 0) << err.c_str();
  }
  {
    MemorySource src(marked(Bytes(), std::vector<size_t>(maxFragments, 0)));
    Bytes got;
    string err;
    EXPECT_LT(readMarkedRecord(src, kAuthRecordLimits, got, err), 0);
    EXPECT_STREQ(err.c_str(), "authentication record in too many fragments");
    // Each empty fragment is a bare mark of 4 bytes, so 64 of them make 256, and the mark of the
    // 65th is not read.
    EXPECT_EQ(src.taken(), size_t(4 * maxFragments));
  }
  {
    // Time runs out after the first fragment: the second is not waited for.
    MemorySource src(marked(pattern(10), {5}), 100);
    // With a step of 100 the mark and its 5 bytes take one read each, so time is up just as the
    // second fragment is due, with 4 + 5 = 9 bytes taken.
    src.expireAfterReads_ = 2;
    Bytes got;
    string err;
    EXPECT_LT(readMarkedRecord(src, kAuthRecordLimits, got, err), 0);
    EXPECT_STREQ(err.c_str(), "timed out waiting for the authentication record");
    EXPECT_EQ(src.taken(), size_t(9));
  }
  {
    // A record in one fragment is read even when its time ran out meanwhile.
    MemorySource src(marked(pattern(10), {}), 100);
    // Expired from the outset, but expired() is not asked before the first fragment.
    src.expireAfterReads_ = 0;
    Bytes got;
    string err;
    EXPECT_EQ(readMarkedRecord(src, kAuthRecordLimits, got, err), 0) << err.c_str();
  }
}

TEST(RecordMarks, AuthRecordIsDecodedAndMustFillItsBody) {
  const Bytes body = recordBody();
  {
    MemorySource src(marked(body, {3, 11}));
    AuthRecord r;
    string err;
    ASSERT_EQ(readAuthRecord(src, r, err), 0) << err.c_str();
    EXPECT_EQ(r.magic, AuthRecord::kMagic);
    EXPECT_EQ(r.senderCode, 2);
    EXPECT_STREQ(r.senderHost.c_str(), "h1.example");
    EXPECT_STREQ(r.credential.c_str(), "TEST-credential");
  }
  struct Case {
    const char* name;
    Bytes body;
  };
  Bytes longer = body;
  longer.insert(longer.end(), {0, 0, 0, 0});
  const Case bad[] = {
      {"bytes after the record", longer},
      {"a record cut short", Bytes(body.begin(), body.end() - 4)},
      {"an empty record", Bytes()},
      {"garbage", Bytes(body.size(), 0xff)},
  };
  for (const Case& c : bad) {
    MemorySource src(marked(c.body, {}));
    AuthRecord r;
    r.senderHost = "untouched";
    string err;
    EXPECT_LT(readAuthRecord(src, r, err), 0) << c.name;
    EXPECT_STREQ(err.c_str(), "malformed authentication record") << c.name;
    EXPECT_STREQ(r.senderHost.c_str(), "untouched") << c.name;
  }
}

}  // namespace

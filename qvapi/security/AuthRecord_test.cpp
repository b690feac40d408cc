/*
 * Pins down the record's bytes and the rules of its decoder. One golden record, written as hex
 * text, is checked in both directions, then followed by extra bytes as in a datagram, and damaged
 * in several ways. The payload tests show that decoding undoes encoding and that the target given
 * to make comes back out of the credential. TestAuthenticator stands in for the real service, so
 * the results are the same on each run.
 */
#include "qvapi/security/AuthRecord.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "qvapi/security/testing/TestAuthenticator.h"

namespace {

// A space after every four bytes lines the text up with XDR's 4-byte units.
std::string hex(const Bytes& b) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0 && i % 4 == 0) s += ' ';
    std::snprintf(buf, sizeof buf, "%02X", b[i]);
    s += buf;
  }
  return s;
}

// Digits must come in pairs within a group, because p moves on by two after each byte.
Bytes fromHex(const char* text) {
  Bytes b;
  unsigned v;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    std::sscanf(p, "%2x", &v);
    b.push_back(static_cast<unsigned char>(v));
    p += 2;
  }
  return b;
}

// The mark 8000001C is the last-fragment bit plus length 28, the seven words behind it. They are
// the magic, version 131 (0x83), the sender code, length 2 with "h1" padded by two zero bytes, and
// length 4 with "TEST".
const char kW4[] = "8000001C 51565831 00000083 00000001 00000002 68310000 00000004 54455354";

TEST(AuthRecord, EncodesTheGoldenRecordByteExact) {
  TestAuthenticator auth;
  AuthRecord r;
  r.senderCode = kSenderClient;
  r.senderHost = "h1";
  string err;
  ASSERT_EQ(auth.credential(Bytes{}, r.credential, err), 0);
  Bytes out;
  ASSERT_EQ(r.encodeMarked(out), 0);
  EXPECT_EQ(hex(out), kW4);
}

TEST(AuthRecord, DecodesTheGoldenRecord) {
  Bytes marked = fromHex(kW4);
  // decode expects the body alone, so the four bytes of the mark are dropped.
  Bytes body(marked.begin() + 4, marked.end());
  AuthRecord r;
  unsigned used = 0;
  ASSERT_EQ(r.decode(body, &used), 0);
  EXPECT_EQ(used, body.size());
  EXPECT_EQ(r.magic, AuthRecord::kMagic);
  EXPECT_EQ(r.version, 131);
  EXPECT_EQ(r.senderCode, kSenderClient);
  EXPECT_EQ(r.senderHost, "h1");
  EXPECT_EQ(r.credential, "TEST");
}

TEST(AuthRecord, DatagramHeadLeavesTheRestForTheCaller) {
  Bytes marked = fromHex(kW4);
  Bytes datagram(marked.begin() + 4, marked.end());
  const Bytes control = {0x32, 0x00, 0x00, 0x44};  // the control word that follows
  datagram.insert(datagram.end(), control.begin(), control.end());
  AuthRecord r;
  unsigned used = 0;
  ASSERT_EQ(r.decode(datagram, &used), 0);
  // Of the 32 bytes 28 are used, which tells the caller where the control word starts.
  EXPECT_EQ(used, datagram.size() - control.size());
  EXPECT_EQ(r.credential, "TEST");
}

TEST(AuthRecord, RefusesMalformedBodiesAndKeepsItsFields) {
  // A host cut after "h1" fails because its two padding bytes are required. Length 7FFFFFFF is
  // over the limit of 1024 and is refused before any allocation. Credential length 0x10 is within
  // its limit, but only 4 of the 16 bytes are there.
  struct Case {
    const char* what;
    const char* bytes;
  } cases[] = {
      {"empty", ""},
      {"cut inside the ints", "51565831 00000083"},
      {"cut inside the host", "51565831 00000083 00000001 00000002 6831"},
      {"no credential", "51565831 00000083 00000001 00000002 68310000"},
      {"host longer than allowed", "51565831 00000083 00000001 7FFFFFFF 68310000"},
      {"credential length past the end", "51565831 00000083 00000001 00000002 68310000 00000010 54455354"},
  };
  for (const Case& c : cases) {
    AuthRecord r;
    r.senderHost = "kept";
    EXPECT_LT(r.decode(fromHex(c.bytes)), 0) << c.what;
    // decode fills a separate record and assigns it only on success, so a failure leaves the old
    // value.
    EXPECT_EQ(r.senderHost, "kept") << c.what;
  }
}

TEST(AuthPayload, RoundTripsAndRefusesTrailingBytes) {
  AuthPayload p;
  p.magic = AuthRecord::kMagic;
  p.target.host = "node7.example.com";
  p.target.port = 9605;
  p.target.unixPath = "";
  p.senderCode = kSenderSchedd;
  p.version = 131;
  Bytes b;
  ASSERT_EQ(p.encode(b), 0);
  AuthPayload q;
  ASSERT_EQ(q.decode(b), 0);
  EXPECT_EQ(q.target.host, p.target.host);
  EXPECT_EQ(q.target.port, 9605);
  EXPECT_EQ(q.senderCode, kSenderSchedd);
  EXPECT_EQ(q.version, 131);

  // One extra byte is enough: the payload's decode demands that the bytes used equal the size,
  // unlike the record's, which allows more to follow.
  b.push_back(0);
  AuthPayload r;
  EXPECT_LT(r.decode(b), 0);
}

TEST(AuthRecord, MakeBindsTheTargetIntoTheCredential) {
  TestAuthenticator auth(42, 43);
  AuthTarget t;
  t.host = "cm1";
  t.port = 9614;
  AuthRecord r;
  string err;
  ASSERT_EQ(AuthRecord::make(auth, t, kSenderNegotiator, "me", r, err), 0);
  EXPECT_EQ(r.senderCode, kSenderNegotiator);
  AuthVerified v;
  // verify returns the payload that make passed to credential, so the target can be read back from
  // it.
  ASSERT_EQ(auth.verify(r.credential, v, err), 0);
  AuthPayload p;
  ASSERT_EQ(p.decode(v.payload), 0);
  EXPECT_EQ(p.magic, AuthRecord::kMagic);
  EXPECT_EQ(p.target.host, "cm1");
  EXPECT_EQ(p.target.port, 9614);
  EXPECT_EQ(p.senderCode, kSenderNegotiator);
  EXPECT_EQ(p.version, AuthRecord::kVersion);
}

}  // namespace

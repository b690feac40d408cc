/*
 * Joins the fragments of one marked record into a single body and decodes an authentication record
 * from it. Each length is checked before its bytes are read, so the body never grows past
 * maxBytes. readAuthRecord() decodes into a local record and fills out only when the decoding used
 * the whole body.
 */
#include "qvapi/security/RecordMarks.h"

#include <cstdint>

namespace {

constexpr uint32_t kLastFragment = 0x80000000u;

uint32_t bigEndian(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

int readMarkedRecord(ByteSource& src, const RecordMarkLimits& limits, Bytes& body, string& err) {
  body.clear();
  for (int fragments = 0;; ++fragments) {
    if (fragments == limits.maxFragments) {
      err = "authentication record in too many fragments";
      return -1;
    }
    if (fragments > 0 && src.expired()) {
      err = "timed out waiting for the authentication record";
      return -1;
    }
    unsigned char head[4];
    if (src.readExactly(head, sizeof head, err) < 0) return -1;
    const uint32_t mark = bigEndian(head);
    // Clearing the top bit leaves the length: 0x80000005 is a last fragment of 5 bytes.
    const size_t len = mark & ~kLastFragment;
    // The body never exceeds maxBytes, so the subtraction cannot wrap; with 10 bytes held and a
    // limit of 16, a mark of 7 is refused.
    if (len > limits.maxBytes - body.size()) {
      err = "authentication record too long";
      return -1;
    }
    const size_t at = body.size();
    body.resize(at + len);
    if (len > 0 && src.readExactly(body.data() + at, len, err) < 0) return -1;
    if (mark & kLastFragment) return 0;
  }
}

int readAuthRecord(ByteSource& src, AuthRecord& out, string& err) {
  Bytes body;
  if (readMarkedRecord(src, kAuthRecordLimits, body, err) < 0) return -1;
  unsigned used = 0;
  AuthRecord r;
  if (r.decode(body, &used) < 0 || used != body.size()) {
    err = "malformed authentication record";
    return -1;
  }
  out = r;
  return 0;
}

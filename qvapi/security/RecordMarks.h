// Reading one record-marked record, as a connection's authentication record arrives: a run of
// fragments, each a 4-byte big-endian mark (top bit: the last fragment; the other 31 bits: the
// fragment's length) followed by that many bytes. The one reader serves every transport: each
// gives it a ByteSource, and the limits (total length, number of fragments, the whole record's
// time) hold the same way for all of them, so a peer can neither stall a listener nor make it
// buffer without bound.
//
// Thread safety: stateless functions; a ByteSource is used by one thread at a time.
#ifndef QV_SECURITY_RECORDMARKS_H
#define QV_SECURITY_RECORDMARKS_H

#include <cstddef>

#include "lib/string.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/Authenticator.h"

// Where the reader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Exactly len bytes into buf: 0, or <0 with err set (time-out, end of input, failure).
  virtual int readExactly(unsigned char* buf, size_t len, string& err) = 0;
  // True once the time for the whole record is up; asked before each fragment after the
  // first, so fragments that each come in time cannot stretch the record past it.
  virtual bool expired() const { return false; }
};

struct RecordMarkLimits {
  size_t maxBytes;   // the joined fragments may hold at most this many bytes
  int maxFragments;  // and come in at most this many fragments
};

// The limits of a connection's authentication record: one datagram's worth of bytes.
constexpr RecordMarkLimits kAuthRecordLimits{AuthRecord::kMaxRecord, 64};

// Reads one record from src into body (the fragments joined) and nothing past its last
// fragment, so another reader can take the source over. 0, or <0 with err set:
// "authentication record too long" (checked on each mark, before its bytes are read),
// "authentication record in too many fragments", "timed out waiting for the authentication
// record", or what src said.
int readMarkedRecord(ByteSource& src, const RecordMarkLimits& limits, Bytes& body, string& err);

// readMarkedRecord under kAuthRecordLimits, then the record decoded from the body, which it
// must fill exactly ("malformed authentication record" otherwise). 0 with out set, or <0.
int readAuthRecord(ByteSource& src, AuthRecord& out, string& err);

#endif

// Test helpers that look at what the schedd puts on the wire as bytes rather than through the
// element decoder: one record read off a socket with its record marks checked, one record
// read word by word from a record stream, and a walk over the XDR of routed elements that
// names the attribute numbers of each record and where it lies in the bytes.
//
// The walk reads a context as the generic wire form has it (int 17, int sub type, one
// {int spec, payload} pair per attribute, int 0) and passes over each payload with the
// library's generic skip, so it sees exactly the numbers that were sent, whatever the
// decoder would keep.
//
// Test-only. Thread safety: stateless; streams and descriptors are the caller's.
#ifndef QV_SCHEDD_TESTING_SCHEDDWIREWALK_H
#define QV_SCHEDD_TESTING_SCHEDDWIREWALK_H

#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvapi/element/QvType.h"
#include "qvapi/element/Skip.h"
#include "qvapi/element/Spec.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"

namespace schedd_test {

// Reads exactly len bytes; false when the peer closed, failed or stayed silent for timeoutMs.
inline bool readFully(FileDesc* fd, char* buf, int len, int timeoutMs) {
  for (int got = 0; got < len;) {
    int n = fd->read(buf + got, len - got, timeoutMs);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

// One record as it arrives on a record-marked socket: fragments (a 4-byte header, the top bit
// marking the last fragment, the rest the length) are joined until the last one. False when
// the connection ended or failed before the last fragment, or a fragment is absurdly long.
inline bool readSocketRecord(FileDesc* fd, std::string& out, int timeoutMs = 20000) {
  out.clear();
  for (;;) {
    uint32_t net = 0;
    if (!readFully(fd, reinterpret_cast<char*>(&net), 4, timeoutMs)) return false;
    const uint32_t header = ntohl(net);
    const uint32_t len = header & 0x7FFFFFFFu;
    if (len > (64u << 20)) return false;
    const size_t at = out.size();
    out.resize(at + len);
    if (len > 0 && !readFully(fd, out.data() + at, static_cast<int>(len), timeoutMs)) return false;
    if (header & 0x80000000u) return true;
  }
}

// The rest of the current record of a record stream, 4-byte unit by unit (XDR data always
// fills whole units). The record stream stops at the end of the record, so the bytes are
// exactly what the sender put in it.
inline std::string readStreamRecord(QvStream& s) {
  std::string out;
  for (;;) {
    u_int word = 0;
    if (!xdr_u_int(s.xdrs(), &word)) return out;
    uint32_t net = htonl(word);
    out.append(reinterpret_cast<const char*>(&net), 4);
  }
}

// One routed context found by the walk.
struct WireContext {
  int subType = -1;
  std::vector<int> specs;  // the attribute numbers, in wire order
  size_t begin = 0;        // its bytes: [begin, end) of the walked buffer
  size_t end = 0;
  bool has(int spec) const {
    for (int s : specs)
      if (s == spec) return true;
    return false;
  }
};

// Reads elements from bytes as a walk: every context in a row from the start (sub type,
// attribute numbers, extent), then whatever follows as plain XDR ints.
struct WireWalk {
  bool ok = false;  // the contexts were well formed
  std::vector<WireContext> contexts;
  std::vector<int> tail;  // the ints after the last context, to the end of the bytes
};

inline size_t readOffset(MemoryStream& m) { return static_cast<size_t>(m.size() - m.remaining()); }

inline WireWalk walkWire(const std::string& bytes) {
  WireWalk w;
  if (bytes.size() % 4 != 0) return w;
  MemoryStream m(bytes.data(), static_cast<int>(bytes.size()));
  m.decode();
  while (m.remaining() > 0) {
    const size_t at = readOffset(m);
    int type = 0;
    if (!m.route(type)) return w;
    if (type != QV_CONTEXT) {
      w.tail.push_back(type);
      break;
    }
    WireContext c;
    c.begin = at;
    if (!m.route(c.subType)) return w;
    for (;;) {
      int spec = 0;
      if (!m.route(spec)) return w;
      if (spec == QV_SPEC_END) break;
      c.specs.push_back(spec);
      if (!Skip::payload(m, spec)) return w;
    }
    c.end = readOffset(m);
    w.contexts.push_back(c);
  }
  while (m.remaining() > 0) {
    int v = 0;
    if (!m.route(v)) return w;
    w.tail.push_back(v);
  }
  w.ok = true;
  return w;
}

}  // namespace schedd_test

#endif

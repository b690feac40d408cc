#include "qvapi/security/AuthRecord.h"

#include <string>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

// XDR string to and from our string; a decode longer than maxLen fails without allocating.
bool_t routeString(XDR* xdrs, string& s, unsigned maxLen) {
  switch (xdrs->x_op) {
    case XDR_ENCODE: {
      if (static_cast<unsigned>(s.length()) > maxLen) return FALSE;
      char* p = const_cast<char*>(s.c_str());
      return xdr_string(xdrs, &p, maxLen);
    }
    case XDR_DECODE: {
      // Length first, then the bytes into our own buffer: the length is checked before any
      // allocation, and no buffer of the XDR library's own is handed between threads.
      u_int n = 0;
      if (!xdr_u_int(xdrs, &n) || n > maxLen) return FALSE;
      // The padding too: xdr_opaque would read it into one static buffer shared by all threads.
      const u_int padded = (n + 3u) & ~3u;
      std::string buf(padded, '\0');
      if (padded > 0 && !XDR_GETBYTES(xdrs, buf.data(), padded)) return FALSE;
      s = string(buf.data(), static_cast<int>(n));
      return TRUE;
    }
    case XDR_FREE: return TRUE;
  }
  return FALSE;
}

// Runs fn on an XDR memory handle over a buffer of cap bytes in direction op; returns the
// bytes used, or -1 when fn fails.
template <class F>
int withMemory(char* buf, unsigned cap, xdr_op op, F&& fn) {
  XDR x;
  xdrmem_create(&x, buf, cap, op);
  int used = fn(&x) ? static_cast<int>(xdr_getpos(&x)) : -1;
  xdr_destroy(&x);
  return used;
}

}  // namespace

int AuthPayload::encode(Bytes& out) const {
  Bytes buf(AuthRecord::kMaxRecord);
  AuthPayload copy = *this;
  int used = withMemory(reinterpret_cast<char*>(buf.data()), buf.size(), XDR_ENCODE, [&](XDR* x) {
    return xdr_int(x, &copy.magic) && routeString(x, copy.target.host, AuthRecord::kMaxHost) &&
           xdr_int(x, &copy.target.port) && routeString(x, copy.target.unixPath, AuthRecord::kMaxHost) &&
           xdr_int(x, &copy.senderCode) && xdr_int(x, &copy.version);
  });
  if (used < 0) return -1;
  buf.resize(used);
  out = std::move(buf);
  return 0;
}

int AuthPayload::decode(const Bytes& in) {
  if (in.empty() || in.size() > AuthRecord::kMaxRecord) return -1;
  Bytes buf(in);
  AuthPayload got;
  int used = withMemory(reinterpret_cast<char*>(buf.data()), buf.size(), XDR_DECODE, [&](XDR* x) {
    return xdr_int(x, &got.magic) && routeString(x, got.target.host, AuthRecord::kMaxHost) &&
           xdr_int(x, &got.target.port) && routeString(x, got.target.unixPath, AuthRecord::kMaxHost) &&
           xdr_int(x, &got.senderCode) && xdr_int(x, &got.version);
  });
  // Trailing bytes mean the payload is not one we made.
  if (used < 0 || static_cast<size_t>(used) != in.size()) return -1;
  *this = got;
  return 0;
}

int AuthRecord::make(Authenticator& auth, const AuthTarget& target, int senderCode, const char* senderHost,
                     AuthRecord& out, string& err) {
  AuthPayload p;
  p.magic = kMagic;
  p.target = target;
  p.senderCode = senderCode;
  p.version = kVersion;
  Bytes bytes;
  if (p.encode(bytes) < 0) {
    err = "destination name too long";
    return -1;
  }
  AuthRecord r;
  r.senderCode = senderCode;
  r.senderHost = senderHost;
  if (auth.credential(bytes, r.credential, err) < 0) return -1;
  out = r;
  return 0;
}

bool_t AuthRecord::route(XDR* xdrs) {
  return xdr_int(xdrs, &magic) && xdr_int(xdrs, &version) && xdr_int(xdrs, &senderCode) &&
         routeString(xdrs, senderHost, kMaxHost) && routeString(xdrs, credential, kMaxCredential);
}

int AuthRecord::encode(Bytes& out) const {
  Bytes buf(kMaxRecord);
  AuthRecord copy = *this;
  int used =
      withMemory(reinterpret_cast<char*>(buf.data()), buf.size(), XDR_ENCODE, [&](XDR* x) { return copy.route(x); });
  if (used < 0) return -1;
  buf.resize(used);
  out = std::move(buf);
  return 0;
}

int AuthRecord::encodeMarked(Bytes& out) const {
  Bytes body;
  if (encode(body) < 0) return -1;
  uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(body.size()));
  out.resize(4);
  std::memcpy(out.data(), &mark, 4);
  out.insert(out.end(), body.begin(), body.end());
  return 0;
}

int AuthRecord::decode(const Bytes& in, unsigned* consumed) {
  if (in.empty()) return -1;
  Bytes buf(in.begin(), in.begin() + std::min<size_t>(in.size(), kMaxRecord));
  AuthRecord got;
  got.magic = 0;
  got.version = 0;
  int used =
      withMemory(reinterpret_cast<char*>(buf.data()), buf.size(), XDR_DECODE, [&](XDR* x) { return got.route(x); });
  if (used < 0) return -1;
  *this = got;
  if (consumed != nullptr) *consumed = static_cast<unsigned>(used);
  return 0;
}

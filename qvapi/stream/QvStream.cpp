#include "qvapi/stream/QvStream.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvapi/stream/datum.h"

namespace {

std::atomic<QvStream::ElementRouter> g_elementRouter{nullptr};

// Large opaques are read in pieces of this size (a multiple of 4, so only the last piece is
// padded), so a length word claims memory only as fast as bytes really arrive.
constexpr unsigned kReadPiece = 65536;

}  // namespace

QvStream::QvStream(int dir) { xdr_.x_op = static_cast<xdr_op>(dir); }

QvStream::~QvStream() = default;

void QvStream::setDirection(int dir) { xdr_.x_op = static_cast<xdr_op>(dir); }

template <class F>
int QvStream::primitive(F&& op) {
  if (xdr_.x_op == XDR_DECODE) consumed_ = true;
  if (xdr_.x_op == XDR_ENCODE) {
    if (pendingEnd_ && !finishPendingRecord()) return 0;
    wrote_ = true;
  }
  if (!growable_ || xdr_.x_op != XDR_ENCODE) return op() ? 1 : 0;
  // A memory stream that ran out of room grows and writes the value again from its start.
  u_int pos = xdr_getpos(&xdr_);
  while (!op()) {
    if (!grow() || !xdr_setpos(&xdr_, pos)) return 0;
  }
  return 1;
}

int QvStream::route(int& v) {
  return primitive([&] { return xdr_int(&xdr_, &v); });
}

int QvStream::route(unsigned& v) {
  return primitive([&] { return xdr_u_int(&xdr_, &v); });
}

int QvStream::route(int64_t& v) {
  return primitive([&] { return xdr_int64_t(&xdr_, &v); });
}

int QvStream::route(uint64_t& v) {
  return primitive([&] {
    u_int64_t w = v;
    bool_t ok = xdr_u_int64_t(&xdr_, &w);
    v = w;
    return ok;
  });
}

int QvStream::route(double& v) {
  return primitive([&] { return xdr_double(&xdr_, &v); });
}

int QvStream::routeOpaque(char* buf, unsigned len) {
  if (xdr_.x_op == XDR_FREE) return 1;
  if (xdr_.x_op != XDR_DECODE || len % 4 == 0) return primitive([&] { return xdr_opaque(&xdr_, buf, len); });
  // Decoding a body that ends in padding: the XDR library would read the padding into one
  // static buffer shared by every thread, so the last unit is read whole into our own.
  return primitive([&] {
    const unsigned whole = len & ~3u;
    char last[4];
    if (whole > 0 && !xdr_opaque(&xdr_, buf, whole)) return static_cast<bool_t>(FALSE);
    if (!xdr_opaque(&xdr_, last, 4)) return static_cast<bool_t>(FALSE);
    memcpy(buf + whole, last, len - whole);
    return static_cast<bool_t>(TRUE);
  });
}

namespace {

// Reads len bytes (plus padding) of one opaque body into out.
bool readOpaqueBody(QvStream& s, unsigned len, std::vector<char>& out) {
  out.clear();
  while (out.size() < len) {
    unsigned piece = std::min<unsigned>(kReadPiece, len - static_cast<unsigned>(out.size()));
    size_t at = out.size();
    out.resize(at + piece);
    if (!s.routeOpaque(out.data() + at, piece)) return false;
  }
  return true;
}

}  // namespace

int QvStream::route(string& s) {
  switch (xdr_.x_op) {
    case XDR_ENCODE: {
      unsigned len = static_cast<unsigned>(s.length());
      if (!route(len)) return 0;
      return routeOpaque(const_cast<char*>(s.c_str()), len);
    }
    case XDR_DECODE: {
      unsigned len = 0;
      if (!route(len) || len > kMaxOpaque) return 0;
      std::vector<char> bytes;
      if (!readOpaqueBody(*this, len, bytes)) return 0;
      s = string(bytes.data(), static_cast<int>(len));
      return 1;
    }
    default: return 1;
  }
}

int QvStream::route(datum& d) {
  switch (xdr_.x_op) {
    case XDR_ENCODE: {
      if (d.dsize < 0) return 0;
      unsigned len = static_cast<unsigned>(d.dsize);
      if (!route(len)) return 0;
      return routeOpaque(d.dptr, len);
    }
    case XDR_DECODE: {
      unsigned len = 0;
      if (!route(len) || len > kMaxOpaque) return 0;
      std::vector<char> bytes;
      if (!readOpaqueBody(*this, len, bytes)) return 0;
      if (d.assign(bytes.data(), static_cast<int>(len)) < 0) return 0;
      d.peerVersion = peerVersion_;
      d.identity = identity_;
      d.peerMachine = peerMachine_;
      return 1;
    }
    default: d.clear(); return 1;
  }
}

void QvStream::setElementRouter(ElementRouter r) { g_elementRouter.store(r); }

int QvStream::route(Element*& e) {
  ElementRouter r = g_elementRouter.load();
  if (r == nullptr) return 0;
  return r(*this, e) ? 1 : 0;
}

int QvStream::route(Element* const& e) {
  if (xdr_.x_op == XDR_DECODE) return 0;  // a decode needs somewhere to put the element
  Element* copy = e;
  return route(copy);
}

int QvStream::endofrecord(int /*flush*/) { return 1; }

int QvStream::skiprecord() {
  consumed_ = false;
  return 1;
}

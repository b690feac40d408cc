/*
 * Runs the XDR memory routines over a vector, which startOver() binds to the XDR handle for one
 * direction at a time. The handle keeps a raw pointer into the vector, so each resize here is
 * followed by a new xdrmem_create. While encoding, the vector's size is capacity and the XDR
 * position is the length written; while decoding, its size is the length of the input.
 */
#include "qvapi/stream/MemoryStream.h"

#include <cstring>

#include "qvapi/stream/datum.h"

namespace {
constexpr size_t kInitialSize = 1024;
}

MemoryStream::MemoryStream() : QvStream(ENCODE) { startOver(ENCODE); }

MemoryStream::MemoryStream(datum* target, int dir) : QvStream(dir), target_(target) {
  if (dir == DECODE && target != nullptr) {
    buf_.assign(target->dptr, target->dptr + target->dsize);
    setPeerVersion(target->peerVersion);
    setIdentity(target->identity);
    setPeerMachine(target->peerMachine);
  }
  startOver(dir);
}

MemoryStream::MemoryStream(const void* bytes, int len) : QvStream(DECODE) {
  const char* p = static_cast<const char*>(bytes);
  if (p != nullptr && len > 0) buf_.assign(p, p + len);
  startOver(DECODE);
}

MemoryStream::~MemoryStream() { xdr_destroy(&xdr_); }

void MemoryStream::startOver(int dir) {
  if (dir == ENCODE) {
    // grow() doubles the size, so an empty buffer would stay at 0.
    if (buf_.size() < kInitialSize) buf_.resize(kInitialSize);
    xdrmem_create(&xdr_, buf_.data(), static_cast<u_int>(buf_.size()), XDR_ENCODE);
    growable_ = true;
  } else {
    xdrmem_create(&xdr_, buf_.data(), static_cast<u_int>(buf_.size()), dir == DECODE ? XDR_DECODE : XDR_FREE);
    growable_ = false;
  }
}

// Switching to decode reads back what was written; switching to encode starts writing again
// from the beginning.
void MemoryStream::setDirection(int dir) {
  if (dir == direction()) return;
  // Trims to the bytes written, so decoding ends there: 12 bytes written into 1024 give
  // remaining() 12, not 1024.
  if (dir == DECODE && encoding()) buf_.resize(static_cast<size_t>(size()));
  if (dir == FREE) {
    xdr_.x_op = XDR_FREE;
    return;
  }
  startOver(dir);
}

int MemoryStream::size() const {
  if (xdr_.x_op == XDR_ENCODE) return static_cast<int>(xdr_getpos(const_cast<XDR*>(&xdr_)));
  return static_cast<int>(buf_.size());
}

int MemoryStream::remaining() const {
  if (xdr_.x_op != XDR_DECODE) return 0;
  return static_cast<int>(buf_.size()) - static_cast<int>(xdr_getpos(const_cast<XDR*>(&xdr_)));
}

bool MemoryStream::grow() {
  u_int pos = xdr_getpos(&xdr_);
  size_t bigger = buf_.size() * 2;
  if (bigger > (1u << 31)) return false;
  buf_.resize(bigger);
  xdrmem_create(&xdr_, buf_.data(), static_cast<u_int>(buf_.size()), XDR_ENCODE);
  // Encoding resumes where it stopped, say at 1020 of now 2048 bytes.
  return xdr_setpos(&xdr_, pos);
}

int MemoryStream::toDatum(datum& d) const {
  int n = xdr_.x_op == XDR_ENCODE ? size() : static_cast<int>(buf_.size());
  if (d.assign(buf_.data(), n) < 0) return 0;
  d.peerVersion = peerVersion();
  d.identity = identity();
  d.peerMachine = peerMachine();
  return 1;
}

int MemoryStream::flush() {
  if (target_ == nullptr || xdr_.x_op != XDR_ENCODE) return 1;
  return toDatum(*target_);
}

// The position is not reset, so a second record is appended and the target then holds both.
int MemoryStream::endofrecord(int /*flush*/) { return flush(); }

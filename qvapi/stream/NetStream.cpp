#include "qvapi/stream/NetStream.h"

#include <algorithm>

#include <atomic>
#include <cerrno>

#include "qvapi/log/dprintf.h"
#include "qvapi/stream/FileDesc.h"

namespace {
std::atomic<int> g_defaultTimeoutSec{NetStream::kDefaultTimeoutSec};
}

void NetStream::setDefaultTimeoutSec(int sec) { g_defaultTimeoutSec.store(sec > 0 ? sec : kDefaultTimeoutSec); }

int NetStream::defaultTimeoutSec() { return g_defaultTimeoutSec.load(); }

NetStream::NetStream(FileDesc* fd, bool own, int dir, int bufferSize)
    : QvStream(dir), fd_(fd), own_(own), timeoutMs_(g_defaultTimeoutSec.load() * 1000) {
  xdrrec_create(&xdr_, bufferSize, bufferSize, this, &NetStream::readIt, &NetStream::writeIt);
  xdr_.x_op = static_cast<xdr_op>(dir);
  // A fresh record stream must be told that the next read starts a record; on a stream that
  // has read nothing this reads nothing.
  xdrrec_skiprecord(&xdr_);
  consumed_ = false;
}

NetStream::~NetStream() {
  xdr_destroy(&xdr_);
  if (own_) delete fd_;
}

void NetStream::closeSocket() {
  if (own_) delete fd_;
  fd_ = nullptr;
}

// Turning round to read the answer sends what was written first; otherwise both sides would
// wait for each other.
void NetStream::setDirection(int dir) {
  if (dir != ENCODE && xdr_.x_op == XDR_ENCODE && pendingEnd_) flush();
  xdr_.x_op = static_cast<xdr_op>(dir);
}

bool NetStream::finishPendingRecord() {
  pendingEnd_ = false;
  return xdrrec_endofrecord(&xdr_, FALSE) != 0;
}

int NetStream::readIt(void* self, void* buf, int len) {
  NetStream* s = static_cast<NetStream*>(self);
  if (s->fd_ == nullptr) return -1;
  if (s->boundedReads_) {
    // Never past the end of the current fragment's header or payload, so that at a record's
    // end nothing of the next one sits in the buffer.
    const int most =
        s->fragLeft_ > 0 ? static_cast<int>(std::min<uint32_t>(s->fragLeft_, 0x7fffffff)) : 4 - s->headerGot_;
    len = std::min(len, most);
  }
  int n = s->fd_->read(buf, len, s->timeoutMs_);
  if (n > 0 && s->boundedReads_) s->followRecordMarks(static_cast<const unsigned char*>(buf), n);
  if (n > 0) return n;
  // libtirpc retries a zero-byte read for ever, so the end of the input is an error here.
  if (n == 0) {
    s->eof_ = true;
    dprintfx(D_STREAM, "%s: end of input, fd = %d.\n", QV_FUNC, s->fd_->fd());
  } else {
    dprintfx(D_STREAM, "%s: read failed, fd = %d, errno = %d.\n", QV_FUNC, s->fd_->fd(), errno);
  }
  return -1;
}

int NetStream::writeIt(void* self, void* buf, int len) {
  NetStream* s = static_cast<NetStream*>(self);
  if (s->fd_ == nullptr) return -1;
  int n = s->fd_->write(buf, len, s->timeoutMs_);
  if (n == len) return n;
  dprintfx(D_STREAM, "%s: write failed, fd = %d, errno = %d.\n", QV_FUNC, s->fd_->fd(), errno);
  return -1;
}

int NetStream::endofrecord(int flush) {
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", get_fd());
  if (xdr_.x_op == XDR_DECODE) return skiprecord();
  if (xdr_.x_op != XDR_ENCODE) return 1;
  if (!flush) {
    // An endofrecord(0) with nothing written since the last one ends an empty record.
    if (pendingEnd_ && !finishPendingRecord()) return 0;
    pendingEnd_ = true;
    wrote_ = false;
    return 1;
  }
  pendingEnd_ = false;
  wrote_ = false;
  return xdrrec_endofrecord(&xdr_, TRUE) ? 1 : 0;
}

int NetStream::skiprecord() {
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
  // Nothing of the current record read: the next read starts it, so there is nothing to skip
  // (skipping now would throw away the whole next record).
  if (!consumed_) return 1;
  consumed_ = false;
  return xdrrec_skiprecord(&xdr_) ? 1 : 0;
}

void NetStream::followRecordMarks(const unsigned char* p, int n) {
  if (fragLeft_ > 0) {
    fragLeft_ -= static_cast<uint32_t>(n);
    return;
  }
  // Header bytes: a read of them never goes past the header.
  for (int i = 0; i < n; i++) header_[headerGot_++] = p[i];
  if (headerGot_ < 4) return;
  const uint32_t mark = (static_cast<uint32_t>(header_[0]) << 24) | (static_cast<uint32_t>(header_[1]) << 16) |
                        (static_cast<uint32_t>(header_[2]) << 8) | header_[3];
  headerGot_ = 0;
  fragLeft_ = mark & 0x7fffffffu;
  inRecord_ = (mark & 0x80000000u) == 0;  // more fragments follow this one
}

bool NetStream::hasBufferedInput() {
  // Only reads that stop at record ends can tell; otherwise the cautious answer.
  if (!boundedReads_ || xdr_.x_op != XDR_DECODE) return true;
  return consumed_ || fragLeft_ > 0 || headerGot_ > 0 || inRecord_;
}

int NetStream::flush() {
  if (xdr_.x_op != XDR_ENCODE || (!pendingEnd_ && !wrote_)) return 1;
  pendingEnd_ = false;
  wrote_ = false;
  return xdrrec_endofrecord(&xdr_, TRUE) ? 1 : 0;
}

int NetStream::get_fd() { return fd_ ? fd_->fd() : -1; }

int NetStream::read(void* buf, int len) { return fd_ ? fd_->read(buf, len, -1) : -1; }

int NetStream::write(const void* buf, int len) { return fd_ ? fd_->write(buf, len, -1) : -1; }

int NetStream::send(const void* buf, int len) { return fd_ ? fd_->send(buf, len, 0) : -1; }

int NetStream::recvfrom(void* buf, int len) {
  if (fd_ == nullptr) return -1;
  peerAddrLen_ = sizeof peerAddr_;
  return fd_->recvfrom(buf, len, 0, reinterpret_cast<sockaddr*>(&peerAddr_), &peerAddrLen_);
}

int NetStream::sendto(const void* buf, int len) {
  if (fd_ == nullptr) return -1;
  return fd_->sendto(buf, len, 0, reinterpret_cast<const sockaddr*>(&peerAddr_), peerAddrLen_);
}

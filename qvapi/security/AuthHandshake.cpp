#include "qvapi/security/AuthHandshake.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvapi/base/Clock.h"

namespace {

// Reads exactly len bytes before deadlineMs (monotonic). A poll that times out ends the wait
// even under a clock that stands still, so a silent peer is always given up on.
int readFully(int fd, unsigned char* buf, size_t len, int64_t deadlineMs, string& err) {
  size_t got = 0;
  while (got < len) {
    int64_t left = deadlineMs - Clock::get().monotonicMs();
    if (left < 0) left = 0;
    struct pollfd p {
      fd, POLLIN, 0
    };
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      err.sprintf("poll failed: %s", std::strerror(errno));
      return -1;
    }
    if (rc == 0) {
      err = "timed out waiting for the authentication record";
      return -1;
    }
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      err.sprintf("read failed: %s", std::strerror(errno));
      return -1;
    }
    if (n == 0) {
      err = "connection closed before the authentication record";
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

int writeFully(int fd, const unsigned char* buf, size_t len, string& err) {
  size_t put = 0;
  while (put < len) {
    ssize_t n = ::send(fd, buf + put, len - put, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, buf + put, len - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err.sprintf("write failed: %s", std::strerror(errno));
      return -1;
    }
    put += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

namespace AuthHandshake {

int sendRecord(int fd, const AuthRecord& record, string& err) {
  Bytes bytes;
  if (record.encodeMarked(bytes) < 0) {
    err = "authentication record too long";
    return -1;
  }
  return writeFully(fd, bytes.data(), bytes.size(), err);
}

int send(int fd, Authenticator& auth, const AuthTarget& target, int senderCode, const char* senderHost, string& err) {
  AuthRecord r;
  if (AuthRecord::make(auth, target, senderCode, senderHost, r, err) < 0) return -1;
  return sendRecord(fd, r, err);
}

int receiveRecord(int fd, int timeoutMs, AuthRecord& out, string& err) {
  const int64_t deadline = Clock::get().monotonicMs() + timeoutMs;
  Bytes body;
  // A peer could otherwise hold the listener forever with empty fragments that each arrive in
  // time: the fragments are counted, and the deadline is for the whole record.
  constexpr int kMaxFragments = 64;
  for (int fragments = 0;; ++fragments) {
    if (fragments == kMaxFragments) {
      err = "authentication record in too many fragments";
      return -1;
    }
    if (fragments > 0 && Clock::get().monotonicMs() > deadline) {
      err = "timed out waiting for the authentication record";
      return -1;
    }
    unsigned char head[4];
    if (readFully(fd, head, 4, deadline, err) < 0) return -1;
    uint32_t mark;
    std::memcpy(&mark, head, 4);
    mark = ntohl(mark);
    const uint32_t len = mark & 0x7fffffffu;
    if (body.size() + len > AuthRecord::kMaxRecord) {
      err = "authentication record too long";
      return -1;
    }
    size_t at = body.size();
    body.resize(at + len);
    if (len > 0 && readFully(fd, body.data() + at, len, deadline, err) < 0) return -1;
    if (mark & 0x80000000u) break;
  }
  unsigned used = 0;
  AuthRecord r;
  if (r.decode(body, &used) < 0 || used != body.size()) {
    err = "malformed authentication record";
    return -1;
  }
  out = r;
  return 0;
}

int accept(int fd, const AuthVerifier& verifier, int timeoutMs, Identity& out, string& why) {
  PeerFacts peer;
  const bool unixSocket = verifier.endpoint().transport == Transport::Unix;
  if (unixSocket) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peer.peerCredUid = cred.uid;
  } else {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0)
      peer.address = PeerBinding::addressText(reinterpret_cast<struct sockaddr*>(&ss), len);
  }
  AuthRecord record;
  string err;
  if (receiveRecord(fd, timeoutMs, record, err) < 0) {
    why = err;
    verifier.refuse(peer, "", why);
    return -1;
  }
  return verifier.verify(record, peer, out, why);
}

void attachIdentity(NetRecordStream& stream, std::shared_ptr<const Identity> id) {
  if (id == nullptr) return;
  stream.setAuthenticated(id->uid(), id->userName(), id->isQorvaneAdministrator(), id->getIdentity());
  if (id->peerVersion() > 0) stream.setPeerVersion(id->peerVersion());
  stream.setIdentity(std::move(id));
}

}  // namespace AuthHandshake

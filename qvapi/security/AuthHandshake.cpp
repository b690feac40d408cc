/*
 * Carries the authentication record over a connected descriptor and turns it into an identity. The
 * sending side makes a record, encodes it with its mark and writes it out in a loop until nothing
 * is left. The accepting side collects what the kernel knows of the peer, reads the record under
 * one deadline and gives both to the verifier. It has to run before a record stream reads from the
 * descriptor, because the record is the first thing on the connection; attachIdentity then passes
 * the result to that stream.
 */
#include "qvapi/security/AuthHandshake.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvapi/base/Clock.h"
#include "qvapi/security/RecordMarks.h"

namespace {

// Reads exactly len bytes before deadlineMs (monotonic). A poll that times out ends the wait
// even under a clock that stands still, so a silent peer is always given up on.
int readFully(int fd, unsigned char* buf, size_t len, int64_t deadlineMs, string& err) {
  size_t got = 0;
  while (got < len) {
    // The deadline is absolute, so bytes that trickle in do not restart the wait: with 200 ms
    // allowed and 150 gone, poll waits at most 50. With nothing left, poll still reports bytes
    // that have already arrived.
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
    // Asks for no more than is missing, so bytes behind the record stay in the socket for the next
    // reader.
    ssize_t n = ::read(fd, buf + got, len - got);
    // EAGAIN goes back to poll, which lets a non-blocking descriptor work without spinning.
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

// The connected descriptor as the record reader's source, with the whole record's deadline.
class DescriptorSource : public ByteSource {
 public:
  DescriptorSource(int fd, int64_t deadlineMs) : fd_(fd), deadlineMs_(deadlineMs) {}
  int readExactly(unsigned char* buf, size_t len, string& err) override {
    return readFully(fd_, buf, len, deadlineMs_, err);
  }
  // Needed besides readExactly, which still returns bytes already queued once the time is up.
  bool expired() const override { return Clock::get().monotonicMs() > deadlineMs_; }

 private:
  int fd_;
  int64_t deadlineMs_;
};

int writeFully(int fd, const unsigned char* buf, size_t len, string& err) {
  size_t put = 0;
  while (put < len) {
    // A peer that has closed gives EPIPE here instead of a SIGPIPE, whose default action ends the
    // process.
    ssize_t n = ::send(fd, buf + put, len - put, MSG_NOSIGNAL);
    // send works on sockets only; a pipe or file descriptor falls back to write.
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
  // The deadline is fixed once here and shared by all reads of the record, mark and body alike.
  DescriptorSource src(fd, Clock::get().monotonicMs() + timeoutMs);
  return readAuthRecord(src, out, err);
}

int accept(int fd, const AuthVerifier& verifier, int timeoutMs, Identity& out, string& why) {
  PeerFacts peer;
  const bool unixSocket = verifier.endpoint().transport == Transport::Unix;
  if (unixSocket) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    // This is the uid the kernel noted when the peer connected, not one the peer states in its
    // record.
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
    // An unreadable record never gets to verify, so the refusal is reported from here.
    verifier.refuse(peer, "", why);
    return -1;
  }
  return verifier.verify(record, peer, out, why);
}

void attachIdentity(NetRecordStream& stream, std::shared_ptr<const Identity> id) {
  if (id == nullptr) return;
  stream.setAuthenticated(id->uid(), id->userName(), id->isQorvaneAdministrator(), id->getIdentity());
  // Without a positive version the stream keeps the one it has.
  if (id->peerVersion() > 0) stream.setPeerVersion(id->peerVersion());
  // The move comes last because the lines above still read through id.
  stream.setIdentity(std::move(id));
}

}  // namespace AuthHandshake

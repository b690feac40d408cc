/*
 * Makes connected and listening Unix-domain sockets and passes an open descriptor across them
 * together with an int. Each raw descriptor is wrapped in a UnixSocket, whose constructor turns on
 * credential passing. sendFd and recvFd mirror one another: the word travels as plain stream
 * bytes, then sendDescriptor and recvDescriptor handle a single message with control data. The
 * receiving side judges that message by its data bytes, its descriptor count and the sender's uid,
 * which it compares with a setting shared by the whole process.
 */
#include "qvapi/stream/UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "qvapi/log/dprintf.h"

namespace {

// Negative means that root alone is accepted. Atomic, since sockets on several threads may read it
// while it is being set.
std::atomic<long> g_adminUid{-1};

void askForCredentials(int fd) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
}

bool makeAddress(const char* path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // A null path counts as length 0 and fails like an empty one. The last byte of sun_path is kept
  // for the terminator left by memset: with Linux's 108 bytes, a path of 107 characters passes and
  // one of 108 fails.
  size_t len = path ? std::strlen(path) : 0;
  if (len == 0 || len >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr->sun_path, path, len);
  return true;
}

void setWhy(string* why, const char* text) {
  if (why) *why = text;
}

}  // namespace

UnixSocket::UnixSocket(int fd) : FileDesc(fd) {
  if (fd_ >= 0) askForCredentials(fd_);
}

UnixSocket* UnixSocket::connect(const char* path, int timeoutMs) {
  sockaddr_un addr;
  if (!makeAddress(path, &addr)) return nullptr;
  // Non-blocking, so that ::connect returns at once and the waiting is left to waitReady, which
  // honours the timeout.
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return nullptr;
  UnixSocket* out = new UnixSocket(s);
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc < 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
    rc = out->waitReady(POLLOUT, timeoutMs) == 1 ? 0 : -1;
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (rc == 0) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
        errno = err;
        rc = -1;
      }
    }
  }
  if (rc < 0) {
    // Closing the socket may change errno, so the reason for the failure is kept across the
    // delete.
    int saved = errno;
    delete out;
    errno = saved;
    return nullptr;
  }
  // Only the connect needed the flag; the caller gets a blocking socket.
  int f = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, f & ~O_NONBLOCK);
  return out;
}

UnixSocket* UnixSocket::listen(const char* path, int backlog) {
  sockaddr_un addr;
  if (!makeAddress(path, &addr)) return nullptr;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return nullptr;
  ::unlink(path);
  // The mode is set before listen(): until then nobody can connect, so there is no moment
  // when the socket is open to others (and the process umask stays untouched).
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::chmod(path, 0600) < 0 ||
      ::listen(s, backlog) < 0) {
    int saved = errno;
    ::close(s);
    errno = saved;
    return nullptr;
  }
  return new UnixSocket(s);
}

int UnixSocket::socketpair(UnixSocket** a, UnixSocket** b) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return -1;
  *a = new UnixSocket(sv[0]);
  *b = new UnixSocket(sv[1]);
  return 0;
}

UnixSocket* UnixSocket::accept(int timeoutMs) {
  if (fd_ < 0 || waitReady(POLLIN, timeoutMs) != 1) return nullptr;
  int s;
  do {
    // An accepted descriptor does not inherit close-on-exec from the listener, so it is asked for
    // again.
    s = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return nullptr;
  return new UnixSocket(s);
}

int UnixSocket::peerCred(uid_t* uid, gid_t* gid, pid_t* pid) const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return -1;
  // Each output pointer may be null, and none is written when the lookup fails.
  if (uid) *uid = cred.uid;
  if (gid) *gid = cred.gid;
  if (pid) *pid = cred.pid;
  return 0;
}

void UnixSocket::setAdministrativeUid(uid_t uid) { g_adminUid.store(static_cast<long>(uid)); }

int UnixSocket::sendFd(int word, int fd) {
  if (write(&word, sizeof word, -1) != static_cast<int>(sizeof word)) return -1;
  return sendDescriptor(fd);
}

int UnixSocket::sendDescriptor(int fd) {
  // On a stream socket Linux carries control data only along with at least one byte of ordinary
  // data; these two bytes also serve as the receiver's check.
  char data[2] = {0, 0};
  iovec iov{data, sizeof data};
  // The control buffer is sized by CMSG_SPACE for one int: a fixed 16 bytes has no room for
  // the descriptor where the control header alone is 16 bytes.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: on 64-bit Linux the length is
  // 20 while the buffer has 24 bytes.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);

  ssize_t n;
  do {
    // With MSG_NOSIGNAL a closed peer gives an error return instead of a SIGPIPE that could end
    // the process.
    n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof data) ? 0 : -1;
}

int UnixSocket::recvFd(int* word, int* fd, int timeoutMs, string* why) {
  *fd = -1;
  int w = 0;
  char* wp = reinterpret_cast<char*>(&w);
  int got = 0;
  // A stream may deliver the word in pieces: after a first read of 1 byte, the next asks for 3 at
  // wp + 1. Each read gets the full timeoutMs again.
  while (got < static_cast<int>(sizeof w)) {
    int n = read(wp + got, static_cast<int>(sizeof w) - got, timeoutMs);
    if (n <= 0) {
      setWhy(why, n == 0 ? "connection closed before the order word" : "cannot read the order word");
      return -1;
    }
    got += n;
  }
  // The word is handed out only after the descriptor was accepted, so a failure leaves *word
  // untouched.
  if (recvDescriptor(fd, timeoutMs, why) != 0) return -1;
  *word = w;
  return 0;
}

int UnixSocket::recvDescriptor(int* fd, int timeoutMs, string* why) {
  *fd = -1;
  if (waitReady(POLLIN, timeoutMs) != 1) {
    setWhy(why, "no descriptor arrived");
    return -1;
  }
  char data[32];
  // Bytes that never arrive keep this non-zero fill and cannot pass for the expected zeros.
  std::memset(data, 0x61, sizeof data);
  iovec iov{data, sizeof data};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // The flag sets close-on-exec as the descriptor is received, leaving no gap in which another
    // thread's fork and exec could inherit it.
    n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    setWhy(why, "cannot receive the descriptor");
    return -1;
  }

  // Collect everything the message carried before judging it, so that a refused message
  // leaves no descriptor open.
  int passed = -1;
  int extra = 0;
  bool haveCred = false;
  ucred cred{};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      // cmsg_len includes the header, which is taken off first: 8 bytes of payload give a count of
      // 2, so the first descriptor is kept and the second closed.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int d;
        std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
        if (passed < 0) {
          passed = d;
        } else {
          ::close(d);
          ++extra;
        }
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      haveCred = true;
    }
  }
  // The refusals below go through here to close the kept descriptor; any extra ones were closed in
  // the loop.
  auto refuse = [&](const char* text) {
    if (passed >= 0) ::close(passed);
    setWhy(why, text);
    return -1;
  };
  // A connection closed before the message gives n == 0 and is refused here too.
  if (n < 2 || data[0] != 0 || data[1] != 0) return refuse("check data is invalid");
  if (msg.msg_flags & MSG_CTRUNC) return refuse("control data truncated");
  if (extra > 0) return refuse("more than one descriptor sent");
  if (passed < 0) return refuse("no descriptor in the message");
  if (!haveCred) {
    // The socket was made without credential passing: fall back to who connected.
    uid_t uid;
    if (peerCred(&uid, nullptr, nullptr) < 0) return refuse("sender credentials unknown");
    cred.uid = uid;
  }
  long admin = g_adminUid.load();
  // The sign is tested before the cast, which would turn -1 into the largest uid. With admin 500,
  // uids 0 and 500 pass and 501 is refused.
  if (cred.uid != 0 && (admin < 0 || cred.uid != static_cast<uid_t>(admin))) {
    dprintfx(D_ALWAYS, "%s: refused a descriptor from uid %d\n", QV_FUNC, static_cast<int>(cred.uid));
    return refuse("sender is not root or the administrative account");
  }
  *fd = passed;
  return 0;
}

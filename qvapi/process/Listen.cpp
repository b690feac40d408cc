#include "qvapi/process/Listen.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/DatagramSocket.h"

ListenInfo::~ListenInfo() { delete socket_; }

void ListenInfo::close() {
  if (socket_ == nullptr) return;
  socket_->close();
  delete socket_;
  socket_ = nullptr;
}

const string& ListenInfo::identity() { return identity_; }

void ListenInfo::setSocket(FileDesc* s) {
  if (s != socket_) delete socket_;
  socket_ = s;
}

int ListenInfo::stop() {
  int expected = LISTENING;
  if (!state_.compare_exchange_strong(expected, STOPPING)) return 0;
  // The descriptor stays open (and its number reserved) until close(), so the listener's
  // poll never looks at a recycled descriptor; shutdown makes that poll report a hang-up.
  if (socket_ != nullptr && socket_->fd() >= 0) ::shutdown(socket_->fd(), SHUT_RDWR);
  return 1;
}

const string& InetListenInfo::identity() {
  if (identity_.length() == 0) identity_ = string("port ") + port_;
  return identity_;
}

const string& UnixListenInfo::identity() {
  if (identity_.length() == 0) identity_ = path_;
  return identity_;
}

void UnixListenInfo::close() {
  bool had = socket_ != nullptr;
  ListenInfo::close();
  if (had && path_.length() > 0) ::unlink(path_.c_str());
}

int checkCommDirectory(const char* dir, uid_t adminUid, string& why) {
  struct stat st;
  if (dir == nullptr || *dir == '\0') {
    why = "no communication directory is configured";
    return -1;
  }
  if (::lstat(dir, &st) < 0) {
    why = string("cannot examine ") + dir + ": " + strerror(errno);
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = string(dir) + " is not a directory";
    return -1;
  }
  if (st.st_uid != 0 && st.st_uid != adminUid) {
    why =
        string(dir) + " is owned by uid " + static_cast<int>(st.st_uid) + ", not by root or the administrative account";
    return -1;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = string(dir) + " is writable by group or others";
    return -1;
  }
  return 0;
}

static int setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return -errno;
  return 0;
}

int openStreamListener(InetListenInfo& info, const char* host) {
  int port = info.port() < 0 ? 0 : info.port();
  FileDesc* s = FileDesc::listen(host, port);
  if (s == nullptr) return errno ? -errno : -EINVAL;
  int rc = setNonBlocking(s->fd());
  if (rc < 0) {
    delete s;
    return rc;
  }
  info.setSocket(s);
  info.setPort(s->localPort());
  info.rearm();
  return 0;
}

int openDgramListener(InetListenInfo& info, const char* host) {
  int port = info.port() < 0 ? 0 : info.port();
  errno = 0;
  FileDesc* s = DatagramSocket::listen(host, port);
  if (s == nullptr) return errno ? -errno : -EINVAL;
  int rc = setNonBlocking(s->fd());
  if (rc < 0) {
    delete s;
    return rc;
  }
  info.setSocket(s);
  info.setPort(s->localPort());
  info.rearm();
  return 0;
}

namespace {

// The directory part of a socket path ("." for a bare name).
string directoryOf(const string& path) {
  const char* p = path.c_str();
  const char* slash = strrchr(p, '/');
  if (slash == nullptr) return string(".");
  if (slash == p) return string("/");
  return path.substr(0, static_cast<int>(slash - p));
}

// Non-blocking and owned as info says; on failure the socket is deleted and its file removed.
int prepareUnixSocket(UnixListenInfo& info, FileDesc* s, string& why) {
  const char* p = info.path().c_str();
  int rc = setNonBlocking(s->fd());
  if (rc == 0 && (info.uid() != static_cast<uid_t>(-1) || info.gid() != static_cast<gid_t>(-1)) &&
      ::fchownat(AT_FDCWD, p, info.uid(), info.gid(), AT_SYMLINK_NOFOLLOW) < 0)
    rc = -errno;
  if (rc < 0) {
    why = string("cannot prepare ") + p + ": " + strerror(-rc);
    delete s;
    ::unlink(p);
    return rc;
  }
  info.setSocket(s);
  info.rearm();
  return 0;
}

}  // namespace

int openUnixListener(UnixListenInfo& info, uid_t adminUid, string& why) {
  const char* p = info.path().c_str();
  if (checkCommDirectory(directoryOf(info.path()).c_str(), adminUid, why) < 0) return -EPERM;
  UnixSocket* s = UnixSocket::listen(p);
  if (s == nullptr) {
    int err = errno ? errno : EINVAL;
    why = string("cannot listen on ") + p + ": " + strerror(err);
    return -err;
  }
  return prepareUnixSocket(info, s, why);
}

int openUnixDgramListener(UnixListenInfo& info, uid_t adminUid, string& why) {
  const char* p = info.path().c_str();
  if (checkCommDirectory(directoryOf(info.path()).c_str(), adminUid, why) < 0) return -EPERM;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (info.path().length() == 0 || static_cast<size_t>(info.path().length()) >= sizeof addr.sun_path) {
    why = string("socket path \"") + p + "\" is empty or too long";
    return -ENAMETOOLONG;
  }
  memcpy(addr.sun_path, p, static_cast<size_t>(info.path().length()) + 1);
  FileDesc* s = FileDesc::socket(AF_UNIX, SOCK_DGRAM);
  if (s == nullptr) {
    int err = errno ? errno : EINVAL;
    why = string("cannot make a socket for ") + p + ": " + strerror(err);
    return -err;
  }
  int on = 1;
  ::unlink(p);
  // Unlike a stream socket, a datagram socket takes messages from the moment it is bound, so
  // its mode must be 0600 at the bind itself: the new file takes the socket's own mode
  // (less the umask), set here first. The chmod afterwards only covers an unusual umask.
  int rc = 0;
  if (::fchmod(s->fd(), 0600) < 0 || ::setsockopt(s->fd(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0 ||
      ::bind(s->fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::chmod(p, 0600) < 0)
    rc = -errno;
  if (rc < 0) {
    why = string("cannot listen on ") + p + ": " + strerror(-rc);
    delete s;
    ::unlink(p);
    return rc;
  }
  return prepareUnixSocket(info, s, why);
}

int waitListenReady(ListenInfo& info) {
  FileDesc* l = info.socket();
  if (l == nullptr) return -1;
  for (;;) {
    if (info.state() != ListenInfo::LISTENING) return 0;
    struct pollfd p = {l->fd(), POLLIN, 0};
    int rc;
    {
      // An idle listener must hold off neither the daemon's logic nor reconfiguration.
      ThreadControlReleaser control;
      ConfigHoldReleaser config;
      rc = ::poll(&p, 1, -1);
    }
    if (info.state() != ListenInfo::LISTENING) return 0;
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (p.revents & (POLLERR | POLLNVAL)) return -1;
    if (p.revents & POLLIN) return 1;
    // A hang-up without a stop is a failed socket.
    if (p.revents & POLLHUP) return -1;
  }
}

FileDesc* acceptReady(ListenInfo& info, bool unixSocket) {
  FileDesc* l = info.socket();
  if (l == nullptr || info.state() != ListenInfo::LISTENING) return nullptr;
  int fd;
  do {
    fd = ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // The accepted socket must block: the streams above wait with poll and then read whole
  // records.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (unixSocket) return new UnixSocket(fd);
  FileDesc::setNoDelay(fd);
  return new FileDesc(fd);
}

FileDesc* acceptConnection(ListenInfo& info, bool unixSocket) {
  FileDesc* l = info.socket();
  if (l == nullptr) return nullptr;
  for (;;) {
    if (waitListenReady(info) != 1) return nullptr;
    FileDesc* c = acceptReady(info, unixSocket);
    if (c != nullptr) return c;
    // EAGAIN: another waiter took it, or the peer gave up; ECONNABORTED likewise.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR && errno != EPROTO &&
        errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
      return nullptr;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: give the handlers a moment to close theirs rather than spin.
      ThreadControlReleaser control;
      ConfigHoldReleaser config;
      struct pollfd none = {-1, 0, 0};
      ::poll(&none, 0, 100);
    }
  }
}

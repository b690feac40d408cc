#include "qvapi/stream/FileDesc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Thread.h"

namespace {

Mutex g_bindMu;
string g_bindHost GUARDED_BY(g_bindMu);

void setCloexec(int fd) {
  int f = fcntl(fd, F_GETFD);
  if (f >= 0 && !(f & FD_CLOEXEC)) fcntl(fd, F_SETFD, f | FD_CLOEXEC);
}

int setNonBlocking(int fd, bool on) {
  int f = fcntl(fd, F_GETFL);
  if (f < 0) return -1;
  f = on ? (f | O_NONBLOCK) : (f & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, f);
}

// Polls one descriptor with thread control dropped. EINTR restarts the wait.
int pollOne(int fd, short events, int timeoutMs) {
  ThreadControlReleaser released;
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc > 0) return 1;
    if (rc == 0) {
      errno = ETIMEDOUT;
      return 0;
    }
    if (errno != EINTR) return -1;
  }
}

std::atomic<bool> g_numericOnly{false};

// Resolves host as getaddrinfo does, unless the test switch refuses a name that would need
// the resolver.
int resolve(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
  if (g_numericOnly.load() && host != nullptr && strcmp(host, "localhost") != 0) {
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(host, service, &numeric, res);
  }
  return getaddrinfo(host, service, hints, res);
}

// Binds s to the first address of host with port 0, keeping family. The local port is left
// to connect(), which may share it among connections to different peers and reuse one whose
// earlier connection waits out TIME_WAIT; a port taken at bind() time is the port's alone, so a
// daemon or submitter opening many short connections from its address runs out of ports.
int bindLocal(int s, int family, const char* host) {
  int one = 1;
  setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (resolve(host, "0", &hints, &res) != 0 || res == nullptr) return -1;
  int rc = ::bind(s, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return rc;
}

}  // namespace

FileDesc::FileDesc(int fd) : fd_(fd) {
  if (fd_ >= 0) setCloexec(fd_);
}

FileDesc::~FileDesc() {
  if (fd_ >= 0) ::close(fd_);
}

FileDesc* FileDesc::open(const char* path, int flags, int mode) {
  int fd = ::open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  return new FileDesc(fd);
}

FileDesc* FileDesc::socket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return nullptr;
  return new FileDesc(fd);
}

void FileDesc::setBindHost(const char* host) {
  MutexLock g(g_bindMu);
  g_bindHost = host ? host : "";
}

void FileDesc::TEST_resolveNumericOnly(bool on) { g_numericOnly.store(on); }

string FileDesc::bindHost() {
  MutexLock g(g_bindMu);
  return g_bindHost;
}

FileDesc* FileDesc::connect(const char* host, int port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  string service(port);
  addrinfo* res = nullptr;
  {
    ThreadControlReleaser released;  // name resolution may block
    if (resolve(host, service.c_str(), &hints, &res) != 0 || res == nullptr) {
      errno = EHOSTUNREACH;
      return nullptr;
    }
  }
  string local = bindHost();
  int lastErr = ECONNREFUSED;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      lastErr = errno;
      continue;
    }
    if (!local.empty() && bindLocal(s, a->ai_family, local.c_str()) < 0) {
      lastErr = errno;
      ::close(s);
      continue;
    }
    setNonBlocking(s, true);
    int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      rc = pollOne(s, POLLOUT, timeoutMs) == 1 ? 0 : -1;
      if (rc == 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
          errno = err ? err : errno;
          rc = -1;
        }
      }
    }
    if (rc == 0) {
      setNonBlocking(s, false);
      setNoDelay(s);
      freeaddrinfo(res);
      return new FileDesc(s);
    }
    lastErr = errno;
    ::close(s);
  }
  freeaddrinfo(res);
  errno = lastErr;
  return nullptr;
}

FileDesc* FileDesc::listen(const char* host, int port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  string service(port);
  addrinfo* res = nullptr;
  if (getaddrinfo(host && *host ? host : nullptr, service.c_str(), &hints, &res) != 0 || res == nullptr) return nullptr;
  FileDesc* out = nullptr;
  for (addrinfo* a = res; a != nullptr && out == nullptr; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, backlog) == 0)
      out = new FileDesc(s);
    else
      ::close(s);
  }
  freeaddrinfo(res);
  return out;
}

int FileDesc::pipe(FileDesc** readEnd, FileDesc** writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return -1;
  *readEnd = new FileDesc(p[0]);
  *writeEnd = new FileDesc(p[1]);
  return 0;
}

FileDesc* FileDesc::accept(int timeoutMs) {
  if (fd_ < 0) return nullptr;
  if (pollOne(fd_, POLLIN, timeoutMs) != 1) return nullptr;
  int s;
  do {
    s = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return nullptr;
  setNoDelay(s);
  return new FileDesc(s);
}

namespace {

// 1 when fd is a TCP socket (IPv4 or IPv6), 0 a socket of another family, -1 no socket.
int isTcp(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return -1;
  return ss.ss_family == AF_INET || ss.ss_family == AF_INET6 ? 1 : 0;
}

}  // namespace

int FileDesc::setNoDelay(int fd) {
  const int tcp = isTcp(fd);
  if (tcp <= 0) return tcp;
  int one = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int FileDesc::setCork(int fd, bool on) {
  if (isTcp(fd) != 1) return -1;
  int v = on ? 1 : 0;
  return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

int FileDesc::localPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

int FileDesc::waitReady(short events, int timeoutMs) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return pollOne(fd_, events, timeoutMs);
}

int FileDesc::read(void* buf, int len, int timeoutMs) {
  // What has already arrived is taken at once, keeping thread control: a poll would give it
  // up and wait to take it back, though nothing needs waiting for.
  ssize_t first;
  do {
    first = ::recv(fd_, buf, static_cast<size_t>(len), MSG_DONTWAIT);
  } while (first < 0 && errno == EINTR);
  if (first >= 0) return static_cast<int>(first);
  // An error the socket had (a reset) is reported now: recv has taken it, and a read after
  // the poll would see only the end of the connection. So is a closed descriptor (EBADF).
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK) return -1;
  if (waitReady(POLLIN, timeoutMs) != 1) return -1;
  for (;;) {
    ssize_t n = ::read(fd_, buf, static_cast<size_t>(len));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

int FileDesc::write(const void* buf, int len, int timeoutMs) {
  const char* p = static_cast<const char*>(buf);
  int left = len;
  // A socket with room takes the data at once, as read() takes what has arrived; the wait
  // (without thread control) only once it has none. A socket error (a reset peer, a closed
  // descriptor) is reported at once, as the send after a poll would report it.
  bool mustWait = false;
  while (left > 0) {
    if (!mustWait) {
      ssize_t n = ::send(fd_, p, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        p += n;
        left -= static_cast<int>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTSOCK) return -1;
      mustWait = true;  // full or not a socket: the usual way from here
    }
    if (waitReady(POLLOUT, timeoutMs) != 1) return -1;
    // send() keeps a closed peer from raising SIGPIPE; descriptors that are not sockets take
    // write().
    ssize_t n = ::send(fd_, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    p += n;
    left -= static_cast<int>(n);
  }
  return len;
}

int FileDesc::send(const void* buf, int len, int flags) {
  return static_cast<int>(::send(fd_, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL));
}

int FileDesc::recvfrom(void* buf, int len, int flags, sockaddr* from, socklen_t* fromLen) {
  return static_cast<int>(::recvfrom(fd_, buf, static_cast<size_t>(len), flags, from, fromLen));
}

int FileDesc::sendto(const void* buf, int len, int flags, const sockaddr* to, socklen_t toLen) {
  return static_cast<int>(::sendto(fd_, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL, to, toLen));
}

int FileDesc::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

int FileDesc::sync() { return fd_ >= 0 ? ::fsync(fd_) : -1; }

int FileDesc::detach() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

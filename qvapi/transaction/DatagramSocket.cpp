/*
 * Resolves a host and port to a list of addresses and tries them in turn until one works, either
 * sending a single datagram from a short-lived socket or returning a bound socket for a listener.
 * IPv4 and IPv6 results are handled alike.
 */
#include "qvapi/transaction/DatagramSocket.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "qvapi/stream/FileDesc.h"
#include "qvapi/thread/Thread.h"

namespace {

// Owns the list from getaddrinfo, so each return path frees it. Addresses taken from it are valid
// only while this object lives.
struct AddrInfo {
  addrinfo* res = nullptr;
  ~AddrInfo() {
    if (res != nullptr) freeaddrinfo(res);
  }
};

int resolve(const char* host, int port, bool passive, AddrInfo& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  string service(port);
  ThreadControlReleaser released;  // name resolution may block
  // An empty host is passed as null, which together with AI_PASSIVE yields the wildcard address
  // for a listener.
  const char* h = host != nullptr && *host != '\0' ? host : nullptr;
  return getaddrinfo(h, service.c_str(), &hints, &out.res) == 0 && out.res != nullptr ? 0 : -1;
}

}  // namespace

int DatagramSocket::sendTo(const char* host, int port, const void* buf, int len, string& err) {
  AddrInfo to;
  if (host == nullptr || *host == '\0' || resolve(host, port, false, to) < 0) {
    err.sprintf("cannot resolve %s", host != nullptr ? host : "(null)");
    return -1;
  }
  string local = FileDesc::bindHost();
  for (addrinfo* a = to.res; a != nullptr; a = a->ai_next) {
    FileDesc* s = FileDesc::socket(a->ai_family, SOCK_DGRAM);
    if (s == nullptr) {
      err.sprintf("cannot make a socket: %s", std::strerror(errno));
      continue;
    }
    // Only the first address of the local name is used, and it must be of the destination's
    // family. With an IPv4 local address, an IPv6 destination is skipped and the loop moves on.
    if (!local.empty()) {
      AddrInfo from;
      if (resolve(local.c_str(), 0, false, from) < 0 || from.res->ai_family != a->ai_family ||
          ::bind(s->fd(), from.res->ai_addr, from.res->ai_addrlen) < 0) {
        err.sprintf("cannot bind to %s", local.c_str());
        delete s;
        continue;
      }
    }
    int n = s->sendto(buf, len, 0, a->ai_addr, a->ai_addrlen);
    // Saved before the socket is deleted, since closing it may change errno.
    int e = errno;
    delete s;
    if (n == len) return 0;
    // A failure does not end the loop: the next address is tried, and err keeps the text of the
    // latest failure.
    err.sprintf("send to %s port %d failed: %s", host, port, n < 0 ? std::strerror(e) : "cut short");
  }
  return -1;
}

FileDesc* DatagramSocket::listen(const char* host, int port) {
  AddrInfo at;
  if (resolve(host, port, true, at) < 0) return nullptr;
  for (addrinfo* a = at.res; a != nullptr; a = a->ai_next) {
    FileDesc* s = FileDesc::socket(a->ai_family, SOCK_DGRAM);
    if (s == nullptr) continue;
    // The bound socket passes to the caller, who must delete it.
    if (::bind(s->fd(), a->ai_addr, a->ai_addrlen) == 0) return s;
    delete s;
  }
  return nullptr;
}

// A port for a test's daemon to listen on: free now for TCP and UDP, and below the kernel's
// ephemeral range. A port handed out by bind(0) is taken from that range, so before the daemon
// binds it, it can become the local end of some other test's outgoing connection, and the
// daemon then fails to start (or a probe of it reaches the wrong peer).
#ifndef QV_TESTS_COMMON_FREEPORT_H
#define QV_TESTS_COMMON_FREEPORT_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace qv_test {

inline int freePort() {
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int top = std::max(2048, std::min(low, 32768));
  std::uniform_int_distribution<int> in(1024, top - 1);
  for (;;) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(in(pick)));
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                      bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(u);
    close(s);
    if (free) return ntohs(a.sin_port);
  }
}

}  // namespace qv_test

#endif  // QV_TESTS_COMMON_FREEPORT_H

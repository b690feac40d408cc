// A port for a test's daemon to listen on: free now for TCP and UDP, and below the kernel's
// ephemeral range. A port handed out by bind(0) is taken from that range, so before the daemon
// binds it, it can become the local end of some other test's outgoing connection, and the
// daemon then fails to start (or a probe of it reaches the wrong peer).
#ifndef QV_TESTS_COMMON_FREEPORT_H
#define QV_TESTS_COMMON_FREEPORT_H

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <string>

namespace qv_test {

// Claims port for this test process, so that two tests running at once never pick the same
// one in the time between the pick and their daemon's bind (the pick's own bind is closed at
// once). A claim is a file naming the claiming process; one whose process has ended is taken
// over. True when this process holds the claim.
inline bool claimPort(int port) {
  const std::string dir = "/tmp/qv_test_ports";
  mkdir(dir.c_str(), 01777);
  const std::string path = dir + "/" + std::to_string(port);
  for (int round = 0; round < 2; round++) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      const std::string pid = std::to_string(getpid()) + "\n";
      const bool wrote = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      close(fd);
      if (wrote) return true;
      unlink(path.c_str());
      return false;
    }
    if (errno != EEXIST) return true;  // no claims can be kept here: the bind check alone decides
    int owner = 0;
    std::ifstream(path) >> owner;
    if (owner == getpid()) return false;  // this process has it for another daemon
    if (owner > 0 && (kill(owner, 0) == 0 || errno != ESRCH)) return false;
    unlink(path.c_str());  // its process has ended (or the file is unreadable): take it over
  }
  return false;
}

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
    if (free && claimPort(ntohs(a.sin_port))) return ntohs(a.sin_port);
  }
}

}  // namespace qv_test

#endif  // QV_TESTS_COMMON_FREEPORT_H

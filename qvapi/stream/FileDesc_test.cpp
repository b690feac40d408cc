#include "qvapi/stream/FileDesc.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A TCP option (TCP_NODELAY, TCP_CORK) as the kernel holds it for fd: 1 set, 0 clear, -1 not
// readable.
int tcpOptionOf(int fd, int option) {
  int on = 0;
  socklen_t len = sizeof on;
  if (getsockopt(fd, IPPROTO_TCP, option, &on, &len) < 0) return -1;
  return on != 0 ? 1 : 0;
}
int noDelayOf(int fd) { return tcpOptionOf(fd, TCP_NODELAY); }
int corkOf(int fd) { return tcpOptionOf(fd, TCP_CORK); }

// Both ends of one loopback TCP connection; empty pointers when it could not be made.
struct TcpPair {
  std::unique_ptr<FileDesc> client, server;
  TcpPair() {
    std::unique_ptr<FileDesc> listener(FileDesc::listen("127.0.0.1", 0));
    if (listener == nullptr) return;
    client.reset(FileDesc::connect("127.0.0.1", listener->localPort(), 5000));
    if (client != nullptr) server.reset(listener->accept(5000));
  }
  bool made() const { return client != nullptr && server != nullptr; }
};

TEST(FileDescNoDelay, ConnectedAndAcceptedTcpSocketsSendWithoutDelay) {
  std::unique_ptr<FileDesc> listener(FileDesc::listen("127.0.0.1", 0));
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(noDelayOf(listener->fd()), 0);  // the option belongs to the connections, not the listener
  std::unique_ptr<FileDesc> client(FileDesc::connect("127.0.0.1", listener->localPort(), 5000));
  ASSERT_NE(client, nullptr);
  std::unique_ptr<FileDesc> server(listener->accept(5000));
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(noDelayOf(client->fd()), 1);
  EXPECT_EQ(noDelayOf(server->fd()), 1);
  // Still an ordinary blocking connection both ways.
  EXPECT_EQ(client->write("ab", 2, 5000), 2);
  char buf[2] = {};
  EXPECT_EQ(server->read(buf, 2, 5000), 2);
  EXPECT_EQ(buf[1], 'b');
}

TEST(FileDescNoDelay, OtherSocketsAreLeftAsTheyAre) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FileDesc a(sv[0]);
  FileDesc b(sv[1]);
  EXPECT_EQ(FileDesc::setNoDelay(a.fd()), 0);
  EXPECT_EQ(a.write("x", 1, 5000), 1);
  char c = 0;
  EXPECT_EQ(b.read(&c, 1, 5000), 1);
  EXPECT_EQ(c, 'x');
  // A descriptor that is no socket at all is an error, not a silent success.
  FileDesc* r = nullptr;
  FileDesc* w = nullptr;
  ASSERT_EQ(FileDesc::pipe(&r, &w), 0);
  EXPECT_EQ(FileDesc::setNoDelay(r->fd()), -1);
  delete r;
  delete w;
}

// A flight of writes held back on a TCP connection arrives whole once let go; the end of the
// connection still reads as 0 after what had already arrived. Other descriptors are refused.
TEST(FileDescCork, AHeldFlightArrivesOnceLetGoAndOtherDescriptorsAreRefused) {
  TcpPair pair;
  ASSERT_TRUE(pair.made());
  std::unique_ptr<FileDesc>& client = pair.client;
  std::unique_ptr<FileDesc>& server = pair.server;
  ASSERT_EQ(FileDesc::setCork(client->fd(), true), 0);
  EXPECT_EQ(corkOf(client->fd()), 1);
  EXPECT_EQ(client->write("ab", 2, 5000), 2);
  EXPECT_EQ(client->write("cd", 2, 5000), 2);
  ASSERT_EQ(FileDesc::setCork(client->fd(), false), 0);
  EXPECT_EQ(corkOf(client->fd()), 0);
  std::string got;
  char buf[8];
  while (got.size() < 4) {
    int n = server->read(buf, sizeof buf, 5000);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "abcd");
  client.reset();
  EXPECT_EQ(server->read(buf, sizeof buf, 5000), 0);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FileDesc a(sv[0]);
  FileDesc b(sv[1]);
  EXPECT_EQ(FileDesc::setCork(a.fd(), true), -1);
  FileDesc* r = nullptr;
  FileDesc* w = nullptr;
  ASSERT_EQ(FileDesc::pipe(&r, &w), 0);
  EXPECT_EQ(FileDesc::setCork(w->fd(), true), -1);
  // A pipe is read and written as before: the socket calls tried first do not apply to it.
  EXPECT_EQ(w->write("p", 1, 5000), 1);
  char c = 0;
  EXPECT_EQ(r->read(&c, 1, 5000), 1);
  EXPECT_EQ(c, 'p');
  delete w;
  EXPECT_EQ(r->read(&c, 1, 5000), 0);
  delete r;
}

// A connection the peer reset reads as an error, not as its end, whether or not what the
// peer sent before was read first.
TEST(FileDescReset, AResetConnectionReadsAsAnError) {
  for (bool sentFirst : {false, true}) {
    SCOPED_TRACE(sentFirst ? "data before the reset" : "nothing before the reset");
    TcpPair pair;
    ASSERT_TRUE(pair.made());
    std::unique_ptr<FileDesc>& client = pair.client;
    std::unique_ptr<FileDesc>& server = pair.server;
    char buf[8];
    if (sentFirst) {
      ASSERT_EQ(client->write("ab", 2, 5000), 2);
      ASSERT_EQ(server->read(buf, 2, 5000), 2);
    }
    ASSERT_EQ(server->write("x", 1, 5000), 1);  // unread by the client: its close resets
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    client.reset();
    errno = 0;
    EXPECT_EQ(server->read(buf, sizeof buf, 5000), -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
}

// Runs body in a child process inside a network namespace of its own with only loopback up and
// the local port range narrowed to ports [low, low + count). The child's exit status is body's
// result (0-125). Returns -1 when this machine cannot make such a namespace (not root, or no
// namespaces), which skips the caller.
int inNarrowNamespace(int low, int count, int (*body)()) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(126);
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(126);
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(126);
    ::close(s);
    FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
    if (f == nullptr || std::fprintf(f, "%d %d\n", low, low + count - 1) < 0 || std::fclose(f) != 0) _exit(126);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 127;
  return WEXITSTATUS(status) == 126 ? -1 : WEXITSTATUS(status);
}

constexpr int kPeers = 12;

// Opens one connection from the bound local address to each of kPeers listeners, all held open
// at once, from a namespace whose local port range has 4 ports. Returns how many were made.
int connectionsToManyPeers() {
  FileDesc::setBindHost("127.0.0.1");
  std::vector<std::unique_ptr<FileDesc>> held;
  int made = 0;
  for (int i = 0; i < kPeers; i++) {
    std::unique_ptr<FileDesc> listener(FileDesc::listen("127.0.0.1", 20000 + i));
    if (listener == nullptr) return 125;
    std::unique_ptr<FileDesc> client(FileDesc::connect("127.0.0.1", 20000 + i, 5000));
    std::unique_ptr<FileDesc> server(client ? listener->accept(5000) : nullptr);
    if (client == nullptr || server == nullptr) break;
    made++;
    held.push_back(std::move(listener));
    held.push_back(std::move(client));
    held.push_back(std::move(server));
  }
  return made;
}

// A bound local end takes its port at connect time: with only four local ports, a process that
// binds its outbound connections to its machine's address still reaches a dozen peers at once
// (a port taken at bind time would stop it at the fourth; the long benchmark queues ran out of
// ports so).
TEST(FileDescBoundConnect, ConnectionsToDifferentPeersShareTheFewLocalPorts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int made = inNarrowNamespace(40000, 4, connectionsToManyPeers);
  if (made < 0) GTEST_SKIP() << "no network namespace on this machine";
  EXPECT_EQ(made, kPeers);
}

}  // namespace

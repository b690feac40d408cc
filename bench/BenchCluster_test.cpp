#include "bench/BenchCluster.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace bench {
namespace {

// A timed run reports the child's own exit status, and the hang guard ends a child that
// outlives it (well before the child would end by itself) instead of waiting for it.
TEST(WaitTimed, ReportsTheExitStatusAndStopsAHungChild) {
  struct Case {
    std::vector<std::string> argv;
    int guardMs;
    int want;
  } cases[] = {
      {{"/bin/true"}, 30000, 0},
      {{"/bin/sh", "-c", "exit 3"}, 30000, 3},
      {{"/bin/sh", "-c", "kill -9 $$"}, 30000, -1},
      {{"/bin/sleep", "60"}, 200, -1},
  };
  for (const Case& c : cases) {
    long long t0 = monotonicMs(), ms = -1;
    pid_t pid = e2e::spawn(c.argv, e2e::RunOptions{}, "/dev/null");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitTimed(pid, t0, c.guardMs, &ms), c.want) << c.argv.back();
    EXPECT_GE(ms, 0) << c.argv.back();
    EXPECT_LT(ms, 30000) << c.argv.back() << ": the guard did not end it in time";
  }
}

// A discarded scratch directory stays, with what it holds, until the benchmark's end removes it.
TEST(DiscardAtEnd, TheDirectoryGoesOnlyWhenTheBenchmarkEnds) {
  char t[] = "/tmp/qvbench-discard.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  const std::string dir = t, inner = dir + "/cluster/spool";
  std::filesystem::create_directories(inner);
  { std::ofstream(inner + "/job000001.ickpt.0") << "x"; }
  discardAtEnd(dir);
  EXPECT_TRUE(std::filesystem::exists(inner + "/job000001.ickpt.0"));
  removeDiscarded();
  EXPECT_FALSE(std::filesystem::exists(dir));
  removeDiscarded();  // nothing left to remove
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Under run-all the directories are left to it: the benchmark's end forgets them, and a later
// removal in the same program does not reach them either.
TEST(DiscardAtEnd, LeftToTheDriverTheDirectoryStays) {
  char t[] = "/tmp/qvbench-discard.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  const std::string dir = t;
  { std::ofstream(dir + "/SchedLog") << "x"; }
  discardAtEnd(dir);
  removeDiscarded(true);
  EXPECT_TRUE(std::filesystem::exists(dir + "/SchedLog"));
  removeDiscarded();
  EXPECT_TRUE(std::filesystem::exists(dir + "/SchedLog"));
  std::filesystem::remove_all(dir);
}

// A socket of family bound to a free loopback port; listening or not. -1 when it cannot be made.
int boundSocket(int family, bool listening, int* port) {
  int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_storage a{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || (listening && listen(s, 1) != 0) ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return s;
}

// Only a listening socket counts, IPv4 or IPv6, and only while it is open; a process that
// does not exist listens on nothing.
TEST(ListensInNetworkOf, SeesOnlyListeningSockets) {
  struct Case {
    int family;
    bool listening;
  } cases[] = {{AF_INET, true}, {AF_INET6, true}, {AF_INET, false}, {AF_INET6, false}};
  for (const Case& c : cases) {
    int port = 0;
    int s = boundSocket(c.family, c.listening, &port);
    if (s < 0 && c.family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_GE(s, 0);
    std::string what = std::string(c.family == AF_INET6 ? "IPv6" : "IPv4") + (c.listening ? " listening" : " bound");
    EXPECT_EQ(listensInNetworkOf(getpid(), port), c.listening) << what << " port " << port;
    close(s);
    EXPECT_FALSE(listensInNetworkOf(getpid(), port)) << what << " port " << port << " after close";
  }
  int port = 0;
  int s = boundSocket(AF_INET, true, &port);
  ASSERT_GE(s, 0);
  EXPECT_FALSE(listensInNetworkOf(0, port));
  close(s);
}

}  // namespace
}  // namespace bench

// The namespace hosts: each answers to its own name, resolves the others to their bridge
// addresses, reaches them over TCP, shares the one munged, and leaves nothing behind.
#include "tests/e2e/NetHosts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/ClusterRun.h"

namespace {

using e2e::NetHosts;

e2e::CommandResult onHost(const NetHosts& n, const std::string& host, const std::string& script) {
  e2e::RunOptions o;
  o.enterHost = n.entry(host);
  o.timeoutMs = 20000;
  return e2e::runCommand({"/bin/bash", "-c", script}, o);
}

TEST(NetHosts, HostsHaveTheirNamesAddressesAndOneMunged) {
  std::string why = NetHosts::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
  char t[] = "/tmp/qv_nethosts.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string hostsFile = std::string(t) + "/hosts";
  {
    NetHosts n;
    std::string error;
    ASSERT_EQ(n.create({"cm", "ex1", "ex2"}, hostsFile, &error), 0) << error;
    EXPECT_EQ(n.address("ex2"), "10.251.77.3");
    EXPECT_EQ(n.address("nowhere"), "");
    EXPECT_EQ(onHost(n, "ex1", "hostname").out, "ex1\n");
    EXPECT_EQ(onHost(n, "cm", "getent hosts ex2").out.substr(0, 12), "10.251.77.3 ");
    // ex2 is reached from ex1 by name over the bridge.
    e2e::CommandResult reach = onHost(n, "ex1", "exec 3<>/dev/tcp/ex2/22 2>&1; echo $?");
    // Nothing listens on port 22 of ex2: "connection refused" proves the packet got there and
    // back (an unreachable host would time out or say "no route").
    EXPECT_TRUE(e2e::contains(reach.out + reach.err, "Connection refused")) << reach.out << reach.err;
    EXPECT_EQ(onHost(n, "ex2", "munge -n | unmunge >/dev/null && echo ok").out, "ok\n");
    EXPECT_NE(e2e::runCommand({"/usr/sbin/ip", "netns", "list"}, {}).out.find("qve2e-ex1"), std::string::npos);
  }
  // Destruction removed every namespace and link it made.
  EXPECT_EQ(e2e::runCommand({"/usr/sbin/ip", "netns", "list"}, {}).out.find("qve2e-"), std::string::npos);
  EXPECT_EQ(e2e::runCommand({"/usr/sbin/ip", "-o", "link", "show"}, {}).out.find("qve2e"), std::string::npos);
  EXPECT_EQ(NetHosts::removeLeftovers(), "");
  std::filesystem::remove_all(t);
}

TEST(NetHosts, LeftoversOfAKilledRunAreRemovedAtStart) {
  std::string why = NetHosts::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
  ASSERT_EQ(e2e::runCommand({"/usr/sbin/ip", "netns", "add", "qve2e-stale"}, {}).status, 0);
  ASSERT_EQ(e2e::runCommand({"/usr/sbin/ip", "link", "add", "qve2e-br", "type", "bridge"}, {}).status, 0);
  std::string removed = NetHosts::removeLeftovers();
  EXPECT_TRUE(e2e::contains(removed, "netns qve2e-stale")) << removed;
  EXPECT_TRUE(e2e::contains(removed, "link qve2e-br")) << removed;
  EXPECT_EQ(NetHosts::removeLeftovers(), "");
}

// Two runs on one machine would take each other's namespaces away as leftovers; while this
// process holds the machine lock another process cannot take it, and this one can again.
TEST(NetHosts, TheMachineLockKeepsASecondRunOut) {
  std::string why = NetHosts::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
  ASSERT_EQ(NetHosts::lockMachine(1000), "");
  EXPECT_EQ(NetHosts::lockMachine(0), "") << "the holder takes it again at once";
  // Another process: a fresh open of the file, as a second run would make.
  pid_t child = fork();
  if (child == 0) {
    int fd = open(NetHosts::kLockFile, O_RDWR | O_CLOEXEC);
    if (fd < 0) _exit(2);
    _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : (errno == EWOULDBLOCK ? 3 : 4));
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "a second process took the lock (0) or could not try (2, 4)";
}

}  // namespace

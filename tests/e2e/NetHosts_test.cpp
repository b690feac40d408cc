// The namespace hosts: each answers to its own name, resolves the others to their bridge
// addresses, reaches them over TCP, shares the one munged, and leaves nothing behind; two
// cases hold two slots side by side, and a claim with every slot taken fails at once.
#include "tests/e2e/NetHosts.h"

#include <fcntl.h>
#include <stdlib.h>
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

std::string netnsList() { return e2e::runCommand({"/usr/sbin/ip", "netns", "list"}, {}).out; }
std::string linkList() { return e2e::runCommand({"/usr/sbin/ip", "-o", "link", "show"}, {}).out; }

// Reads one line from fd (the child's report), "" at end of file.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(NetHosts, HostsHaveTheirNamesAddressesAndOneMunged) {
  std::string why = NetHosts::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
  char t[] = "/tmp/qv_nethosts.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string hostsFile = std::string(t) + "/hosts";
  const std::string net = "10.251." + std::to_string(NetHosts::slot()) + ".";
  const std::string prefix = NetHosts::prefix();
  ASSERT_EQ(prefix.size(), 4u) << prefix;
  {
    NetHosts n;
    std::string error;
    ASSERT_EQ(n.create({"cm", "ex1", "ex2"}, hostsFile, &error), 0) << error;
    EXPECT_EQ(n.address("ex2"), net + "3");
    EXPECT_EQ(n.address("nowhere"), "");
    EXPECT_EQ(onHost(n, "ex1", "hostname").out, "ex1\n");
    EXPECT_EQ(onHost(n, "cm", "getent hosts ex2").out.substr(0, net.size() + 2), net + "3 ");
    // ex2 is reached from ex1 by name over the bridge.
    e2e::CommandResult reach = onHost(n, "ex1", "exec 3<>/dev/tcp/ex2/22 2>&1; echo $?");
    // Nothing listens on port 22 of ex2: "connection refused" proves the packet got there and
    // back (an unreachable host would time out or say "no route").
    EXPECT_TRUE(e2e::contains(reach.out + reach.err, "Connection refused")) << reach.out << reach.err;
    EXPECT_EQ(onHost(n, "ex2", "munge -n | unmunge >/dev/null && echo ok").out, "ok\n");
    EXPECT_TRUE(e2e::contains(netnsList(), prefix + "-ex1"));
  }
  // Destruction removed every namespace and link it made.
  EXPECT_FALSE(e2e::contains(netnsList(), prefix + "-"));
  EXPECT_FALSE(e2e::contains(linkList(), ": " + prefix));
  EXPECT_EQ(NetHosts::removeLeftovers(), "");
  std::filesystem::remove_all(t);
}

TEST(NetHosts, LeftoversOfAKilledRunAreRemovedAtStart) {
  std::string why = NetHosts::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
  const std::string prefix = NetHosts::prefix();
  ASSERT_EQ(e2e::runCommand({"/usr/sbin/ip", "netns", "add", prefix + "-stale"}, {}).status, 0);
  ASSERT_EQ(e2e::runCommand({"/usr/sbin/ip", "link", "add", prefix + "br", "type", "bridge"}, {}).status, 0);
  std::string removed = NetHosts::removeLeftovers();
  EXPECT_TRUE(e2e::contains(removed, "netns " + prefix + "-stale")) << removed;
  EXPECT_TRUE(e2e::contains(removed, "link " + prefix + "br")) << removed;
  EXPECT_EQ(NetHosts::removeLeftovers(), "");
}

// Two copies of one case, in two processes at once: each gets a slot of its own, makes the
// same host names there, reaches its own hosts and not the other's, and removes only its own.
TEST(NetHosts, TwoCopiesOfACaseRunSideBySide) {
  std::string why = NetHosts::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
  char t[] = "/tmp/qv_nethosts.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  struct Copy {
    pid_t pid = -1;
    int report = -1;  // the child's lines: its slot, then "ok" or what failed
    int go = -1;      // the parent's word to go on
  } copies[2];
  for (int c = 0; c < 2; c++) {
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      NetHosts::forgetSlotAfterFork();
      auto say = [&](const std::string& s) { (void)!write(up[1], (s + "\n").data(), s.size() + 1); };
      // In a function of its own, so the hosts are removed before the child ends.
      auto run = [&]() -> int {
        NetHosts n;
        std::string error;
        if (n.create({"cm", "ex1"}, std::string(t) + "/hosts" + std::to_string(c), &error) != 0) {
          say("-1");
          say("create: " + error);
          return 1;
        }
        say(std::to_string(NetHosts::slot()));
        // The other copy's slot: its ex1 has the same name and no way leads there.
        const std::string otherSlot = readLine(down[0]);
        if (otherSlot.empty()) return 1;
        e2e::CommandResult mine = onHost(n, "cm", "exec 3<>/dev/tcp/ex1/22 2>&1; echo $?");
        if (!e2e::contains(mine.out + mine.err, "Connection refused")) {
          say("own host not reached: " + mine.out + mine.err);
          return 1;
        }
        e2e::CommandResult theirs = onHost(n, "cm", "exec 3<>/dev/tcp/10.251." + otherSlot + ".2/22 2>&1; echo $?");
        if (!e2e::contains(theirs.out + theirs.err, "Network is unreachable")) {
          say("the other copy's host answered: " + theirs.out + theirs.err);
          return 1;
        }
        return 0;
      };
      const int rc = run();
      if (rc == 0) say("ok");
      _exit(rc);
    }
    close(up[1]);
    close(down[0]);
    copies[c] = {pid, up[0], down[1]};
  }
  int slots[2];
  for (int c = 0; c < 2; c++) slots[c] = atoi(readLine(copies[c].report).c_str());
  EXPECT_GE(slots[0], 0);
  EXPECT_GE(slots[1], 0);
  EXPECT_NE(slots[0], slots[1]);
  EXPECT_NE(slots[0], NetHosts::slot());
  EXPECT_NE(slots[1], NetHosts::slot());
  auto prefixOf = [](int k) { return std::string("qv") + char('0' + k / 10) + char('0' + k % 10); };
  // Both copies hold their hosts at the same moment.
  if (slots[0] >= 0 && slots[1] >= 0) {
    std::string ns = netnsList();
    for (int c = 0; c < 2; c++) {
      EXPECT_TRUE(e2e::contains(ns, prefixOf(slots[c]) + "-cm")) << ns;
      EXPECT_TRUE(e2e::contains(ns, prefixOf(slots[c]) + "-ex1")) << ns;
    }
  }
  for (int c = 0; c < 2; c++) {
    const std::string other = std::to_string(slots[1 - c]) + "\n";
    (void)!write(copies[c].go, other.data(), other.size());
  }
  for (int c = 0; c < 2; c++) {
    std::string last = readLine(copies[c].report);
    EXPECT_EQ(last, "ok") << "copy " << c;
    int status = 0;
    ASSERT_EQ(waitpid(copies[c].pid, &status, 0), copies[c].pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "copy " << c << " status " << status;
    close(copies[c].report);
    close(copies[c].go);
  }
  std::string ns = netnsList();
  for (int c = 0; c < 2; c++) {
    if (slots[c] >= 0) {
      EXPECT_FALSE(e2e::contains(ns, prefixOf(slots[c]) + "-")) << ns;
    }
  }
  std::filesystem::remove_all(t);
}

// A run that finds every slot held fails at once with the allocator's reason, and takes the
// slot a holder lets go. Needs no namespaces: the slots of a scratch lock directory.
TEST(NetHosts, AClaimWithEverySlotHeldFailsNamingWhy) {
  char t[] = "/tmp/qv_nethosts.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  const std::string dir = t;
  int held[2];
  for (int k = 0; k < 2; k++) {
    held[k] = open((dir + "/" + std::to_string(k) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held[k], 0);
    ASSERT_EQ(flock(held[k], LOCK_EX | LOCK_NB), 0);
  }
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    // The holders' descriptors are the parent's: the child's copies would keep the locks.
    close(held[0]);
    close(held[1]);
    NetHosts::forgetSlotAfterFork();
    std::string first = NetHosts::claimSlot(dir, 2);
    first += "\n";
    (void)!write(up[1], first.data(), first.size());
    char word;
    if (read(down[0], &word, 1) != 1) _exit(1);
    std::string second = NetHosts::claimSlot(dir, 2);
    second += "|" + std::to_string(NetHosts::slot()) + "\n";
    (void)!write(up[1], second.data(), second.size());
    _exit(0);
  }
  close(up[1]);
  close(down[0]);
  std::string first = readLine(up[0]);
  EXPECT_TRUE(e2e::contains(first, "every one of the 2 namespace slots")) << first;
  EXPECT_TRUE(e2e::contains(first, dir)) << first;
  close(held[1]);  // the second holder ends
  (void)!write(down[1], "g", 1);
  EXPECT_EQ(readLine(up[0]), "|1");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(held[0]);
  close(up[0]);
  close(down[1]);
  std::filesystem::remove_all(dir);
}

}  // namespace

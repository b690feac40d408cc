#include "tests/e2e/NetHosts.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/ClusterRun.h"

namespace e2e {
namespace {

const char* const kIp = "/usr/sbin/ip";
const char* const kBridge = "qve2e-br";
const char* const kSubnet = "10.251.77.";

CommandResult ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kIp};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.timeoutMs = 20000;
  return runCommand(argv, o);
}

std::string nsName(const std::string& host) { return std::string(NetHosts::kPrefix) + "-" + host; }

bool ours(const std::string& name) { return name.rfind(std::string(NetHosts::kPrefix) + "-", 0) == 0; }

// The descriptor that holds the machine lock; open until the process exits (which releases it,
// however the process ends).
int machineLockFd = -1;

}  // namespace

std::string NetHosts::lockMachine(int ms) {
  if (machineLockFd >= 0) return "";
  int fd = open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("cannot open ") + kLockFile + ": " + strerror(errno);
  int err = 0;
  bool held = waitFor(
      [&] {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        err = errno;
        return false;
      },
      ms);
  if (!held) {
    close(fd);
    return std::string("another run of the namespace hosts holds ") + kLockFile + " (" +
           (err == EWOULDBLOCK ? std::string("still busy after ") + std::to_string(ms / 1000) + " s" : strerror(err)) +
           ")";
  }
  machineLockFd = fd;
  return "";
}

std::string NetHosts::unavailableReason() {
  if (geteuid() != 0) return "network namespaces need root (CAP_SYS_ADMIN and CAP_NET_ADMIN)";
  if (access(kIp, X_OK) != 0) return std::string(kIp) + " is missing (package iproute2)";
  // The probe makes and removes names of the prefix too, so it waits for any other run. A run
  // that keeps the lock is no reason to skip: create() then fails with why.
  if (!lockMachine().empty()) return "";
  removeLeftovers();
  const std::string probe = nsName("probe");
  CommandResult r = ip({"netns", "add", probe});
  if (r.status != 0) return "cannot make a network namespace (no CAP_SYS_ADMIN?): " + r.err;
  r = ip({"link", "add", kBridge, "type", "bridge"});
  std::string why;
  if (r.status != 0) why = "cannot make a bridge (no CAP_NET_ADMIN?): " + r.err;
  ip({"link", "del", kBridge});
  ip({"netns", "del", probe});
  return why;
}

std::string NetHosts::removeLeftovers() {
  std::string removed;
  std::istringstream ns(ip({"netns", "list"}).out);
  for (std::string line; std::getline(ns, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (ours(name) && ip({"netns", "del", name}).status == 0) removed += "netns " + name + "\n";
  }
  std::istringstream links(ip({"-o", "link", "show"}).out);
  for (std::string line; std::getline(links, line);) {
    // "7: qve2e-cm@if6: <...": the name sits between ": " and the next '@' or ':'.
    size_t a = line.find(": ");
    if (a == std::string::npos) continue;
    size_t b = line.find_first_of("@:", a + 2);
    std::string name = line.substr(a + 2, b - a - 2);
    if ((ours(name) || name == kBridge) && ip({"link", "del", name}).status == 0) removed += "link " + name + "\n";
  }
  return removed;
}

NetHosts::~NetHosts() {
  if (!hosts_.empty()) removeLeftovers();
  if (!hostsFile_.empty()) unlink(hostsFile_.c_str());
}

int NetHosts::create(const std::vector<std::string>& hosts, const std::string& hostsFile, std::string* error) {
  std::string busy = lockMachine();
  if (!busy.empty()) {
    *error = busy;
    return -1;
  }
  removeLeftovers();
  hosts_ = hosts;
  hostsFile_ = hostsFile;
  std::string text = "127.0.0.1 localhost\n";
  for (size_t i = 0; i < hosts.size(); i++) text += kSubnet + std::to_string(i + 1) + " " + hosts[i] + "\n";
  std::ofstream(hostsFile, std::ios::trunc) << text;

  auto step = [&](const std::vector<std::string>& args) {
    CommandResult r = ip(args);
    if (r.status != 0) {
      std::string cmd = "ip";
      for (const std::string& a : args) cmd += " " + a;
      *error = cmd + ": " + r.err;
    }
    return r.status == 0;
  };
  bool ok = step({"link", "add", kBridge, "type", "bridge"}) && step({"link", "set", kBridge, "up"});
  for (size_t i = 0; ok && i < hosts.size(); i++) {
    const std::string& h = hosts[i];
    if (h.size() > 9) {
      *error = "host name " + h + " is longer than 9 characters";
      ok = false;
      break;
    }
    std::string ns = nsName(h), peer = "qve2e-p" + std::to_string(i);
    ok = step({"netns", "add", ns}) && step({"link", "add", nsName(h), "type", "veth", "peer", "name", peer}) &&
         step({"link", "set", nsName(h), "master", kBridge}) && step({"link", "set", nsName(h), "up"}) &&
         step({"link", "set", peer, "netns", ns}) && step({"-n", ns, "link", "set", peer, "name", "eth0"}) &&
         step({"-n", ns, "addr", "add", kSubnet + std::to_string(i + 1) + "/24", "dev", "eth0"}) &&
         step({"-n", ns, "link", "set", "eth0", "up"}) && step({"-n", ns, "link", "set", "lo", "up"});
  }
  if (!ok) {
    removeLeftovers();
    hosts_.clear();
    return -1;
  }
  return 0;
}

std::string NetHosts::address(const std::string& host) const {
  for (size_t i = 0; i < hosts_.size(); i++)
    if (hosts_[i] == host) return kSubnet + std::to_string(i + 1);
  return "";
}

std::function<int()> NetHosts::entry(const std::string& host) const {
  std::string path = "/run/netns/" + nsName(host);
  std::string hostsFile = hostsFile_;
  // Runs in the forked child: only system calls, no allocation that could deadlock.
  return [path, hostsFile, host]() -> int {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return -1;
    close(fd);
    if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0) return -1;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
    if (mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return -1;
    return sethostname(host.c_str(), host.size());
  };
}

}  // namespace e2e

/*
 * Builds and tears down a small virtual network by running the ip tool. Everything rests on one
 * process-wide slot: claimSlot() locks it, the name and subnet helpers derive from it, and
 * removeLeftovers() deletes whatever bears its prefix. create() lays out the bridge, then one
 * namespace and veth pair per host, and entry() returns the hook that moves a forked child into
 * one of them. Two objects in one process share the slot, so create() on one removes the network
 * of the other.
 */
#include "tests/e2e/NetHosts.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/ClusterRun.h"

namespace e2e {
namespace {

const char* const kIp = "/usr/sbin/ip";

CommandResult ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kIp};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.timeoutMs = 20000;
  return runCommand(argv, o);
}

// The slot this process holds and the descriptor of its lock; open until the process exits
// (which releases it, however the process ends).
int heldSlot = -1;
int slotLockFd = -1;

// Right for 0 to 99 only: 7 gives "07", 42 gives "42". claimSlot's cap of 100 slots keeps k in
// that range.
std::string twoDigits(int k) { return std::string(1, char('0' + k / 10)) + char('0' + k % 10); }

// The same string names the namespace and the host end of its veth pair. Linux allows 15
// characters in an interface name; "qv07-" plus a 9-character host makes 14.
std::string nsName(const std::string& host) { return NetHosts::prefix() + "-" + host; }
std::string bridgeName() { return NetHosts::prefix() + "br"; }
std::string subnet() { return "10.251." + std::to_string(heldSlot) + "."; }

// Every name of the slot starts with its prefix, and no other slot's name does (two digits).
bool ours(const std::string& name) { return heldSlot >= 0 && name.rfind(NetHosts::prefix(), 0) == 0; }

}  // namespace

std::string NetHosts::claimSlot(const std::string& lockDir, int slots) {
  if (heldSlot >= 0) return "";
  if (slots < 1 || slots > 100) return "a slot count of " + std::to_string(slots) + " is not between 1 and 100";
  if (mkdir(lockDir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot make " + lockDir + ": " + strerror(errno);
  // Start at a place of this process's own, so cases starting together rarely try one slot.
  const int first = static_cast<int>(getpid() % slots);
  // Wraps round so each slot is tried once: pid 1000 with 64 slots starts at 40, goes up to 63,
  // then on from 0 to 39.
  for (int i = 0; i < slots; i++) {
    const int k = (first + i) % slots;
    const std::string path = lockDir + "/" + std::to_string(k) + ".lock";
    // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
    // descriptor and keep the slot locked after this process ended.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot open " + path + ": " + strerror(errno);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      heldSlot = k;
      slotLockFd = fd;
      return "";
    }
    // Saved first, since close() may change errno. EWOULDBLOCK means another holder, so the next
    // slot is tried; other errors end the search.
    const int err = errno;
    close(fd);
    if (err != EWOULDBLOCK) return "cannot lock " + path + ": " + strerror(err);
  }
  return "every one of the " + std::to_string(slots) + " namespace slots (" + lockDir +
         "/<slot>.lock) is held by another run of the harness";
}

int NetHosts::slot() { return heldSlot; }

// Closing is enough and LOCK_UN would be wrong: it would release the lock for the parent too.
void NetHosts::forgetSlotAfterFork() {
  // The descriptor shares the parent's open file, whose lock stays with the parent's copy.
  if (slotLockFd >= 0) close(slotLockFd);
  slotLockFd = -1;
  heldSlot = -1;
}

std::string NetHosts::prefix() { return heldSlot < 0 ? "" : "qv" + twoDigits(heldSlot); }

// Call it before create(), because the cleanup ahead of the probe also deletes the hosts of a live
// object.
std::string NetHosts::unavailableReason() {
  if (geteuid() != 0) return "network namespaces need root (CAP_SYS_ADMIN and CAP_NET_ADMIN)";
  if (access(kIp, X_OK) != 0) return std::string(kIp) + " is missing (package iproute2)";
  // The probe makes and removes names of a slot, so it needs one. No free slot is no reason to
  // skip: create() then fails with why.
  if (!claimSlot().empty()) return "";
  removeLeftovers();
  const std::string probe = nsName("probe");
  CommandResult r = ip({"netns", "add", probe});
  if (r.status != 0) return "cannot make a network namespace (no CAP_SYS_ADMIN?): " + r.err;
  r = ip({"link", "add", bridgeName(), "type", "bridge"});
  std::string why;
  if (r.status != 0) why = "cannot make a bridge (no CAP_NET_ADMIN?): " + r.err;
  ip({"link", "del", bridgeName()});
  ip({"netns", "del", probe});
  return why;
}

std::string NetHosts::removeLeftovers() {
  std::string removed;
  if (heldSlot < 0) return removed;
  // A line may read "qv07-ex1 (id: 1)", so the name ends at the first space, or at the line's end
  // without one.
  std::istringstream ns(ip({"netns", "list"}).out);
  for (std::string line; std::getline(ns, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (ours(name) && ip({"netns", "del", name}).status == 0) removed += "netns " + name + "\n";
  }
  // Listed after the namespaces are deleted, as a veth pair goes when the namespace holding one
  // end is destroyed. A link that vanishes meanwhile just fails to delete and is not reported.
  std::istringstream links(ip({"-o", "link", "show"}).out);
  for (std::string line; std::getline(links, line);) {
    // "7: qv07-cm@if6: <...": the name sits between ": " and the next '@' or ':'.
    size_t a = line.find(": ");
    if (a == std::string::npos) continue;
    size_t b = line.find_first_of("@:", a + 2);
    std::string name = line.substr(a + 2, b - a - 2);
    if (ours(name) && ip({"link", "del", name}).status == 0) removed += "link " + name + "\n";
  }
  return removed;
}

// After a failed create() hosts_ is empty, but the hosts file is still unlinked here. The slot
// stays held.
NetHosts::~NetHosts() {
  if (!hosts_.empty()) removeLeftovers();
  if (!hostsFile_.empty()) unlink(hostsFile_.c_str());
}

int NetHosts::create(const std::vector<std::string>& hosts, const std::string& hostsFile, std::string* error) {
  std::string busy = claimSlot();
  if (!busy.empty()) {
    *error = busy;
    return -1;
  }
  if (hosts.size() > 250) {
    *error = "at most 250 hosts fit a slot's subnet";
    return -1;
  }
  removeLeftovers();
  hosts_ = hosts;
  hostsFile_ = hostsFile;
  std::string text = "127.0.0.1 localhost\n";
  // Addresses follow list order from 1: in slot 7 the first host gets 10.251.7.1. address()
  // repeats this arithmetic, so the two must agree.
  for (size_t i = 0; i < hosts.size(); i++) text += subnet() + std::to_string(i + 1) + " " + hosts[i] + "\n";
  std::ofstream(hostsFile, std::ios::trunc) << text;

  // The && chains stop at the first failure, so *error keeps the command that caused it.
  auto step = [&](const std::vector<std::string>& args) {
    CommandResult r = ip(args);
    if (r.status != 0) {
      std::string cmd = "ip";
      for (const std::string& a : args) cmd += " " + a;
      *error = cmd + ": " + r.err;
    }
    return r.status == 0;
  };
  const std::string bridge = bridgeName();
  bool ok = step({"link", "add", bridge, "type", "bridge"}) && step({"link", "set", bridge, "up"});
  for (size_t i = 0; ok && i < hosts.size(); i++) {
    const std::string& h = hosts[i];
    if (h.size() > 9) {
      *error = "host name " + h + " is longer than 9 characters";
      ok = false;
      break;
    }
    // The peer gets a name unique to the slot because it starts out in the machine's own
    // namespace; it becomes eth0 only once moved inside.
    std::string ns = nsName(h), peer = prefix() + "p" + std::to_string(i);
    ok = step({"netns", "add", ns}) && step({"link", "add", nsName(h), "type", "veth", "peer", "name", peer}) &&
         step({"link", "set", nsName(h), "master", bridge}) && step({"link", "set", nsName(h), "up"}) &&
         step({"link", "set", peer, "netns", ns}) && step({"-n", ns, "link", "set", peer, "name", "eth0"}) &&
         step({"-n", ns, "addr", "add", subnet() + std::to_string(i + 1) + "/24", "dev", "eth0"}) &&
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
    if (hosts_[i] == host) return subnet() + std::to_string(i + 1);
  return "";
}

// Call after create(): the paths are copied now, so the hook does not depend on this object's
// lifetime, though the namespace and hosts file must still exist when it runs.
std::function<int()> NetHosts::entry(const std::string& host) const {
  std::string path = "/run/netns/" + nsName(host);
  std::string hostsFile = hostsFile_;
  // Runs in the forked child: only system calls, no allocation that could deadlock.
  return [path, hostsFile, host]() -> int {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return -1;
    close(fd);
    if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0) return -1;
    // Mounts under a shared root would propagate back, so without this step the bind below could
    // replace /etc/hosts for the whole machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
    if (mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return -1;
    return sethostname(host.c_str(), host.size());
  };
}

}  // namespace e2e

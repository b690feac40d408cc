// Hosts made of network namespaces on this machine. Each host has its own network namespace
// with one address on a shared bridge, and each command run "on" a host also gets its own UTS
// name (the host name) and a private mount of a hosts file naming every host over /etc/hosts.
// One munged serves all hosts: its socket is a pathname socket, not bound to a network
// namespace.
//
// The hosts of one case live in a slot of their own, so cases on one machine run side by side:
// slot k (two digits) has the namespaces qvKK-<host>, the bridge qvKKbr, the veth pairs qvKK-<host>
// (the host end is made as qvKKp<i> and renamed eth0 inside) and the subnet 10.251.K.0/24. Only
// names of a slot this process holds are ever removed, at start (leftovers of a killed run) and
// at destruction.
//
// A slot is held with flock on its lock file, <lock dir>/<k>.lock: the first call that touches
// the network takes the first free slot and the process keeps it until it exits (which releases
// it however the process ends), so a name of the slot found while holding it can only be left
// over from a run that is gone. When every slot is held the call fails at once, naming why.
//
// Thread safety: owned by the test thread that made it; entry() hooks run in forked children.
#ifndef QV_TESTS_E2E_NETHOSTS_H
#define QV_TESTS_E2E_NETHOSTS_H

#include <functional>
#include <string>
#include <vector>

namespace e2e {

class NetHosts {
 public:
  static constexpr const char* kLockDir = "/run/qve2e";
  static constexpr int kSlots = 64;

  // Takes a free slot of lockDir's slots for this process. "" when held (at once when this
  // process holds one already), else why not: no slot is free, or the lock files cannot be
  // opened. Never waits.
  static std::string claimSlot(const std::string& lockDir = kLockDir, int slots = kSlots);
  // The slot this process holds, -1 before claimSlot succeeded.
  static int slot();
  // The prefix of every name of this process's slot ("qv07"); "" without a slot.
  static std::string prefix();
  // In a child forked from a process that holds a slot: forgets it (the parent keeps it), so
  // the child claims a slot of its own.
  static void forgetSlotAfterFork();

  // "" when this process can make namespaces and bridges; else why not (for a skip).
  static std::string unavailableReason();
  // Removes every namespace and link of this process's slot (nothing without a slot).
  // Returns what it removed.
  static std::string removeLeftovers();

  NetHosts() = default;
  ~NetHosts();
  NetHosts(const NetHosts&) = delete;
  NetHosts& operator=(const NetHosts&) = delete;

  // Makes the hosts (names of at most 9 characters, at most 250 of them), bridge first, in
  // this process's slot (claimed first). 0 done; -1 with *error (whatever was made is removed
  // again).
  int create(const std::vector<std::string>& hosts, const std::string& hostsFile, std::string* error);

  // The address of host on the bridge ("" for an unknown host).
  std::string address(const std::string& host) const;
  // The hook that moves a forked child onto host (for RunOptions::enterHost); 0 on success.
  std::function<int()> entry(const std::string& host) const;

 private:
  std::vector<std::string> hosts_;
  std::string hostsFile_;
};

}  // namespace e2e

#endif

// Hosts made of network namespaces on this machine. Each host has its own network namespace
// with one address on a shared bridge, and each command run "on" a host also gets its own UTS
// name (the host name) and a private mount of a hosts file naming every host over /etc/hosts.
// One munged serves all hosts: its socket is a pathname socket, not bound to a network
// namespace.
//
// Everything made carries the prefix "qve2e": the namespaces qve2e-<host>, the bridge qve2e-br,
// the veth pairs qve2e-<host> (the host end is renamed eth0 inside). Only such names are ever
// removed, at start (leftovers of a killed run) and at destruction.
//
// Runs of the harness exclude each other machine-wide: the names, the bridge and the subnet are
// fixed, so a second run (another build's tests, say) would take the first one's namespaces
// away as "leftovers". The first call that touches the network takes the lock file
// /run/qve2e.lock (flock) and the process keeps it until it exits; a namespace of the prefix
// found while holding it can only be left over from a run that is gone.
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
  static constexpr const char* kPrefix = "qve2e";
  static constexpr const char* kLockFile = "/run/qve2e.lock";

  // Takes the machine-wide lock of the harness for this process, waiting at most ms for a
  // run that holds it. "" when held (at once when this process holds it already), else why not.
  static std::string lockMachine(int ms = 240000);

  // "" when this process can make namespaces and bridges; else why not (for a skip).
  static std::string unavailableReason();
  // Removes every namespace, link and hosts file of the prefix (callers hold the machine lock).
  // Returns what it removed.
  static std::string removeLeftovers();

  NetHosts() = default;
  ~NetHosts();
  NetHosts(const NetHosts&) = delete;
  NetHosts& operator=(const NetHosts&) = delete;

  // Makes the hosts (names of at most 9 characters), bridge first, under the machine lock.
  // 0 done; -1 with *error
  // (whatever was made is removed again).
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

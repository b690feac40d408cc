#include "bench/BenchNetns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/ClusterRun.h"

namespace bench {

namespace {

const char* const kIp = "/usr/sbin/ip";
const std::string kPrefix = "qvbench-";

e2e::CommandResult ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kIp};
  argv.insert(argv.end(), args.begin(), args.end());
  e2e::RunOptions o;
  o.timeoutMs = 20000;
  return e2e::runCommand(argv, o);
}

// Removes namespaces of the prefix whose creating process no longer exists.
void removeLeftovers() {
  std::istringstream ns(ip({"netns", "list"}).out);
  for (std::string line; std::getline(ns, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    pid_t owner = atoi(name.c_str() + kPrefix.size());
    if (owner > 0 && kill(owner, 0) == 0) continue;
    ip({"netns", "del", name});
  }
}

}  // namespace

int BenchNetns::create(const std::string& hostsFile, const std::string& hostsText, std::string* error) {
  if (geteuid() != 0 || access(kIp, X_OK) != 0) {
    *error = "a network namespace needs root and " + std::string(kIp);
    return -1;
  }
  removeLeftovers();
  {
    std::ofstream f(hostsFile, std::ios::trunc);
    f << hostsText;
    f.close();
    if (!f) {
      // Without it the children's bind mount fails and nothing starts in the namespace.
      *error = "cannot write the hosts file " + hostsFile;
      unlink(hostsFile.c_str());
      return -1;
    }
  }
  std::string name = kPrefix + std::to_string(getpid());
  e2e::CommandResult r = ip({"netns", "add", name});
  if (r.status != 0) {
    *error = "ip netns add " + name + ": " + r.err;
    return -1;
  }
  name_ = name;
  hostsFile_ = hostsFile;
  r = ip({"-n", name, "link", "set", "lo", "up"});
  if (r.status != 0) {
    *error = "ip -n " + name + " link set lo up: " + r.err;
    ip({"netns", "del", name});
    name_.clear();
    return -1;
  }
  return 0;
}

BenchNetns::~BenchNetns() {
  if (!name_.empty()) ip({"netns", "del", name_});
  if (!hostsFile_.empty()) unlink(hostsFile_.c_str());
}

std::function<int()> BenchNetns::entry() const {
  std::string path = "/run/netns/" + name_, hosts = hostsFile_;
  // Runs in the forked child: system calls only.
  return [path, hosts]() -> int {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return -1;
    close(fd);
    if (unshare(CLONE_NEWNS) != 0) return -1;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
    return mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr);
  };
}

}  // namespace bench

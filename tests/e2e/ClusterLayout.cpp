/*
 * Turns a ClusterSpec into a directory tree that daemons can be started on. pickFree chooses the
 * ports the hosts share. configText and adminText read a template and hand it to fillTemplate with
 * a map of values. writeCluster ties these together, making directories and files host by host.
 * Failures travel upward as false or -1 with the reason in *error, and the first one stops the
 * work, leaving what was already made in place.
 */
#include "tests/e2e/ClusterLayout.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "tests/common/FreePort.h"

namespace e2e {
namespace {

bool readText(const std::string& path, std::string* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// The first port the kernel hands out for outgoing connections (and for a bind to port 0).
int ephemeralLow() {
  // The file holds two numbers, low and high, and only the first is read: "32768 60999" gives
  // 32768. An unreadable file or a number that is not positive falls back to 32768.
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low) || low <= 0) low = 32768;
  return low;
}

// A port free for TCP and UDP both (the master and the startd listen for datagrams on some of
// them), taken at random below the ephemeral range: a port of that range may become the local
// end of any outgoing connection on this machine (another cluster's, a command's) between the
// pick and the daemon's bind, or still be held by one at teardown.
int onePort() {
  const int high = ephemeralLow();
  // With high at 32768 the draw is from 10000 to 32767. A low range, say one starting at 9000,
  // leaves 1024 to 8999, above the privileged ports.
  const int low = high > 12000 ? 10000 : 1024;
  // Static, so later calls carry on one sequence instead of seeding anew. The pid is mixed into
  // the seed.
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> in(low, high - 1);
  for (int tries = 0; tries < 1000; tries++) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(in(pick)));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    int port = -1;
    // The TCP socket stays bound while UDP is tried, so both are held at one moment. SO_REUSEADDR
    // is not set, so a port with connections in TIME_WAIT is refused as well.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int u = socket(AF_INET, SOCK_DGRAM, 0);
      // The port stays -1 unless both binds succeed, and the datagram socket is closed either way.
      if (u >= 0 && bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = ntohs(a.sin_port);
      if (u >= 0) close(u);
    }
    close(s);
    // Both sockets are closed by now. A port that claimPort turns down just costs one of the 1000
    // tries.
    if (port > 0 && qv_test::claimPort(port)) return port;
  }
  return -1;
}

// mkdir that accepts an existing directory, then the mode is set exactly (umask aside).
int makeDir(const std::string& path, mode_t mode, std::string* error) {
  // Makes the last component only, so parents must be made first. writeCluster orders its calls
  // that way.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    *error = "mkdir " + path + ": " + strerror(errno);
    return -1;
  }
  if (chmod(path.c_str(), mode) != 0) {
    *error = "chmod " + path + ": " + strerror(errno);
    return -1;
  }
  return 0;
}

int writeFile(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below also catches a write that fails only then, as on
  // a full disk.
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return -1;
  }
  return 0;
}

}  // namespace

ClusterPorts ClusterPorts::pickFree() {
  ClusterPorts p;
  std::set<int> taken;
  // The slots are visited through pointers so that one loop serves them all. A port added to the
  // struct has to be added here and in all().
  for (int* slot : {&p.masterStream, &p.masterDgram, &p.negotiatorStream, &p.negotiatorCollector, &p.scheddStream,
                    &p.scheddStatus, &p.startdStream, &p.startdDgram}) {
    int port;
    // A number drawn before makes insert report false and is drawn again. A result of -1 ends the
    // loop and is stored in the slot, so a caller can recognise the failure.
    do port = onePort();
    while (port > 0 && !taken.insert(port).second);
    *slot = port;
  }
  return p;
}

std::vector<int> ClusterPorts::all() const {
  return {masterStream, masterDgram,  negotiatorStream, negotiatorCollector,
          scheddStream, scheddStatus, startdStream,     startdDgram};
}

bool fillTemplate(const std::string& text, const std::map<std::string, std::string>& values, std::string* out,
                  std::string* error) {
  // The result grows in a local string, so *out is untouched when a placeholder has no value.
  std::string r;
  size_t at = 0;
  // Each round handles one placeholder. In "A = @X@" open is 4, close is 6, the name is "X", and
  // the scan resumes at 7.
  for (;;) {
    size_t open = text.find('@', at);
    if (open == std::string::npos) break;
    size_t close = text.find('@', open + 1);
    if (close == std::string::npos) break;
    std::string name = text.substr(open + 1, close - open - 1);
    // Whatever stands between two '@' counts as a name, so "a@b c@d" fails on the name "b c".
    auto it = values.find(name);
    if (it == values.end()) {
      *error = "template placeholder @" + name + "@ has no value";
      return false;
    }
    // An inserted value is not scanned again, so an '@' inside it stays as text.
    r += text.substr(at, open - at) + it->second;
    at = close + 1;
  }
  *out = r + text.substr(at);
  return true;
}

std::string hostDir(const ClusterSpec& spec, const std::string& host) { return spec.root + "/" + host; }

bool configText(const ClusterSpec& spec, const HostSpec& host, std::string* out, std::string* error) {
  std::string tmpl;
  if (!readText(spec.templateDir + "/Qorva_config.in", &tmpl, error)) return false;
  // Must come before the map below, which reads hosts[0].
  if (spec.hosts.empty()) {
    *error = "a cluster needs at least one host";
    return false;
  }
  const ClusterPorts& p = spec.ports;
  std::map<std::string, std::string> v = {
      {"BIN", spec.binDir},
      {"ROOT", hostDir(spec, host.name)},
      {"HOST", host.name},
      {"CM", spec.hosts[0].name},
      {"ADMIN", spec.adminUser},
      {"SCHEDD_RUNS_HERE", host.runsSchedd ? "true" : "false"},
      {"STARTD_RUNS_HERE", host.runsStartd ? "true" : "false"},
      {"MAX_STARTERS", std::to_string(host.maxStarters)},
      // No_Class's initiators: one a starter, four when MAX_STARTERS is the built-in default.
      {"NO_CLASS_INITIATORS", std::to_string(host.maxStarters >= 0 ? host.maxStarters : 4)},
      {"MASTER_STREAM_PORT", std::to_string(p.masterStream)},
      {"MASTER_DGRAM_PORT", std::to_string(p.masterDgram)},
      {"NEGOTIATOR_STREAM_PORT", std::to_string(p.negotiatorStream)},
      {"NEGOTIATOR_COLLECTOR_PORT", std::to_string(p.negotiatorCollector)},
      {"SCHEDD_STREAM_PORT", std::to_string(p.scheddStream)},
      {"SCHEDD_STATUS_PORT", std::to_string(p.scheddStatus)},
      {"STARTD_STREAM_PORT", std::to_string(p.startdStream)},
      {"STARTD_DGRAM_PORT", std::to_string(p.startdDgram)},
  };
  if (!fillTemplate(tmpl, v, out, error)) return false;
  // Extra lines come last: a keyword given twice takes its later value.
  for (const auto& [k, val] : spec.extra) *out += k + " = " + val + "\n";
  return true;
}

bool adminText(const ClusterSpec& spec, std::string* out, std::string* error) {
  std::string tmpl;
  if (!readText(spec.templateDir + "/admin.in", &tmpl, error)) return false;
  std::string machines;
  for (const HostSpec& h : spec.hosts) {
    // A host "cm" with a schedd gives "cm: type = machine" and an indented "schedd_host = true"
    // line. Without one it gives the first line alone.
    machines += h.name + ": type = machine\n";
    if (h.runsSchedd) machines += "    schedd_host = true\n";
  }
  return fillTemplate(tmpl, {{"MACHINES", machines}}, out, error);
}

int writeCluster(const ClusterSpec& spec, std::string* error) {
  if (makeDir(spec.root, 0755, error) != 0) return -1;
  std::string admin;
  // Built once, before any host directory is made, so a missing admin template leaves nothing but
  // the root behind.
  if (!adminText(spec, &admin, error)) return -1;
  for (const HostSpec& h : spec.hosts) {
    std::string dir = hostDir(spec, h.name);
    // The empty name comes first: it makes the host's own directory, which the others need as
    // their parent.
    for (const char* sub : {"", "/log", "/spool", "/execute", "/comm", "/mail", "/work"})
      if (makeDir(dir + sub, 0755, error) != 0) return -1;
    std::string config;
    if (!configText(spec, h, &config, error)) return -1;
    if (writeFile(dir + "/Qorva_config", config, error) != 0) return -1;
    if (writeFile(dir + "/admin", admin, error) != 0) return -1;
  }
  return 0;
}

}  // namespace e2e

// The scratch-cluster generator: from the configuration template (templates/Qorva_config.in)
// and the administration template (templates/admin.in) it writes, for every host of a cluster,
// a directory holding that host's Qorva_config, the shared administration file and the
// directories the daemons use.
//
// Directory modes: every directory is root-owned 0755 (the spool and execute directories
// too; the daemons make what they need below them). The communication directory stays 0755
// as well because the master refuses one that other users may write to (a local user could
// plant a daemon socket there).
//
// Thread safety: immutable after construction; the free functions are thread-safe.
#ifndef QV_TESTS_E2E_CLUSTERLAYOUT_H
#define QV_TESTS_E2E_CLUSTERLAYOUT_H

#include <map>
#include <string>
#include <vector>

namespace e2e {

// The daemon ports, one set for the whole cluster: a daemon reaches its peer on another host
// through the port named in its own configuration, so every host must agree.
struct ClusterPorts {
  int masterStream = 0, masterDgram = 0;
  int negotiatorStream = 0, negotiatorCollector = 0;
  int scheddStream = 0, scheddStatus = 0;
  int startdStream = 0, startdDgram = 0;

  // Ports no one on this machine holds now (TCP and UDP both free), all different, below the
  // range the kernel takes local ports of outgoing connections from.
  static ClusterPorts pickFree();
  std::vector<int> all() const;
};

struct HostSpec {
  std::string name;        // the host name the cluster knows (LOCAL_MACHINE)
  bool runsSchedd = true;  // SCHEDD_RUNS_HERE
  bool runsStartd = true;  // STARTD_RUNS_HERE
  int maxStarters = -1;    // MAX_STARTERS (-1: the built-in default)
};

struct ClusterSpec {
  std::string root;                 // the scratch directory; host h lives in root/h
  std::string binDir;               // where the built programs are
  std::string templateDir;          // the folder of the two templates
  std::string adminUser = "qorva";  // ADMIN_ACCOUNT and QORVA_ADMIN
  std::vector<HostSpec> hosts;      // hosts[0] is the central manager
  ClusterPorts ports;
  std::map<std::string, std::string> extra;  // keyword = value lines added to every config
  std::vector<std::string> env;              // NAME=value added to the environment of every master and command
};

// Replaces every @NAME@ of text by values[NAME]. A placeholder without a value is an error:
// returns false and names it in *error.
bool fillTemplate(const std::string& text, const std::map<std::string, std::string>& values, std::string* out,
                  std::string* error);

// The configuration text of one host and the administration text of the cluster.
bool configText(const ClusterSpec& spec, const HostSpec& host, std::string* out, std::string* error);
bool adminText(const ClusterSpec& spec, std::string* out, std::string* error);

// A host's directory and the files in it.
std::string hostDir(const ClusterSpec& spec, const std::string& host);
inline std::string configPath(const ClusterSpec& spec, const std::string& host) {
  return hostDir(spec, host) + "/Qorva_config";
}

// Makes the tree of every host (root must exist or be creatable) and writes its files.
// 0 done; -1 with *error naming the path that failed.
int writeCluster(const ClusterSpec& spec, std::string* error);

}  // namespace e2e

#endif

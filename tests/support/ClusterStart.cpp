#include "tests/support/ClusterStart.h"

#include <utility>
#include <vector>

namespace qv_test {

bool startOneMachine(e2e::TestCluster& cluster, const std::string& host, const std::string& user, int deadlineMs,
                     StartWaits waits, std::string* stage, std::string* logName) {
  if (cluster.startMaster(host) == 0) {
    *stage = "fork of Qorva_master";
    return false;
  }
  const bool thorough = waits == StartWaits::kMasterLinesAndCollector;
  if (thorough) {
    for (const char* d : {"Qorva_negotiator", "Qorva_schedd", "Qorva_startd"}) {
      if (!cluster.awaitLog(host, "MasterLog", std::string(d) + " started, pid = ", deadlineMs)) {
        *stage = std::string("master starts ") + d;
        *logName = "MasterLog";
        return false;
      }
    }
  }
  const e2e::ClusterPorts& p = cluster.spec().ports;
  std::vector<std::pair<int, const char*>> ports = {{p.negotiatorStream, "NegotiatorLog"}};
  if (thorough) ports.push_back({p.negotiatorCollector, "NegotiatorLog"});
  ports.push_back({p.scheddStream, "SchedLog"});
  ports.push_back({p.startdStream, "StartLog"});
  for (const auto& [port, name] : ports) {
    if (!cluster.awaitPort(host, port, deadlineMs)) {
      *stage = "the daemon of " + std::string(name) + " accepts connections on port " + std::to_string(port);
      *logName = name;
      return false;
    }
  }
  std::string st;
  if (!cluster.awaitMachineIdle(host, user, host, deadlineMs, &st)) {
    *stage = "qvstatus shows " + host + " Idle" + (thorough ? " (the startd's report reached the negotiator)" : "") +
             ":\n" + st;
    *logName = "StartLog";
    return false;
  }
  return true;
}

}  // namespace qv_test

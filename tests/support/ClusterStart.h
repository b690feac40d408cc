// The start of a one-machine scratch cluster, shared by the end-to-end cases: the real
// Qorva_master brings up the negotiator, schedd and startd, and the start waits until a job can
// cross the road. Tests only; owned by the test thread that runs the case.
#ifndef QV_TESTS_SUPPORT_CLUSTERSTART_H
#define QV_TESTS_SUPPORT_CLUSTERSTART_H

#include <string>

#include "tests/e2e/ClusterRun.h"

namespace qv_test {

// What the start waits for besides the negotiator's, schedd's and startd's stream ports and the
// machine shown Idle.
enum class StartWaits {
  kPorts,
  // Also the master's "<daemon> started, pid = " line of each daemon (before the ports) and the
  // negotiator's collector port.
  kMasterLinesAndCollector,
};

// Starts host's master and waits, each stage up to deadlineMs, for what waits names and then
// for qvstatus (run as user) to show host Idle. true when every stage happened; false with
// *stage naming the first that did not and *logName the log that tells why ("" for none).
bool startOneMachine(e2e::TestCluster& cluster, const std::string& host, const std::string& user, int deadlineMs,
                     StartWaits waits, std::string* stage, std::string* logName);

}  // namespace qv_test

// In a one-machine case's body: brings the fixture's cluster_ up on host_ through its
// startCluster(&stage, &logName); a stage that does not happen fails the case with the break
// report of that stage.
#define START_CLUSTER()                                 \
  do {                                                  \
    std::string stage_, logName_;                       \
    bool up_ = startCluster(&stage_, &logName_);        \
    E2E_STAGE(*cluster_, up_, host_, stage_, logName_); \
  } while (0)

#endif  // QV_TESTS_SUPPORT_CLUSTERSTART_H

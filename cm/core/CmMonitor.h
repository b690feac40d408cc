// Machine monitoring: one pass finds machines whose last report is older than the allowed
// age, marks them down, keeps the machines suspected down and, one pass later, tells the
// schedd of each step that used such a machine which of the step's machines are gone
// (MachineDown, 2). It also sends the job verification (VerifyJobs, 50) a startd is due.
//
// VerifyJobs (50) wire: an empty record; nothing is read.
//
// Thread safety: pass() runs on the monitoring timer's thread; the suspected-down list is
// changed only under "Update Queues" (downList takes it to read).
#ifndef QV_CM_CMMONITOR_H
#define QV_CM_CMMONITOR_H

#include <ctime>
#include <vector>

#include "lib/string.h"
#include "qvapi/transaction/OutboundTransAction.h"

class cmMachine;

class MachineMonitor {
 public:
  MachineMonitor() = default;
  // Gives back the references of the suspected-down machines.
  ~MachineMonitor();
  MachineMonitor(const MachineMonitor&) = delete;
  MachineMonitor& operator=(const MachineMonitor&) = delete;

  // The one the monitoring timer uses.
  static MachineMonitor& process();

  // One pass at time now; update is the allowed age of a last report in seconds.
  void pass(int update, time_t now);
  // The names on the suspected-down list, in list order.
  std::vector<string> downList();
  // Gives back every suspected machine: the process's monitor outlives a test's negotiator, and
  // a later test must not find the records of an earlier one on the list.
  void TEST_clear();

 private:
  std::vector<cmMachine*> machine_down_list_;  // referenced; guarded by "Update Queues"
};

class VerifyJobsOutboundTransaction : public OutboundTransAction {
 public:
  VerifyJobsOutboundTransaction() : OutboundTransAction(tx::VerifyStartdCmd, SOCKET_STREAM) {}
  void do_command() override;
};

// Queues VerifyJobs (50) on the startd queue of m (or counts it, see below).
void queueVerifyJobs(cmMachine* m);

// ---- for testing ----------------------------------------------------------------------------
// Counts VerifyJobs orders instead of queueing them when set to a counter (null: queue).
void TEST_countVerifyJobs(int* counter);

#endif

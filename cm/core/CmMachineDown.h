// A machine whose daemons went away: the machine and schedd down transitions, the steps that
// hold a machine, and MachineDown (2), the order that tells a step's schedd which machines
// of the step are gone.
//
// MachineDown (2) wire: the step id as a string element, then an array element of strings
// (type 55) with the lost machine names, end of record; the schedd answers one int, which is
// only logged (a failed exchange is sent again while the schedd is marked up).
//
// Thread safety: the down functions need the locks each states; MachineDownCommand is owned
// by the schedd queue's thread once queued (it holds a step reference).
#ifndef QV_CM_CMMACHINEDOWN_H
#define QV_CM_CMMACHINEDOWN_H

#include <functional>
#include <vector>

#include "cm/core/CmMachine.h"
#include "cm/core/CmMachineSteps.h"
#include "lib/string.h"
#include "qvapi/transaction/OutboundTransAction.h"

class cmMachine;
class cmStep;

// The bit of a step's flags word that says its schedd is down.
constexpr int kStepScheddDown = 0x02000000;

// The machine stopped reporting: schedd disconnected and down (state 7), a startd marked up
// goes down ("Down", off the server path), and a schedd marked up runs cm_schedd_down. The
// caller holds "Update Queues" and the machine lock (both are held again on return); the
// machine lock is given up while parallel steps give their machines back.
void cm_machine_down(cmMachine* m) REQUIRES(m->machineLock());
// The schedd of m is down: flag and state, then every step it submitted gets the schedd-down
// bit; its queued idle steps leave the scheduling queues for the not-queued queue, the others
// are only marked. Entered with "Update Queues" and the machine lock; the machine lock is
// given up during the walk and held again on return.
void cm_schedd_down(cmMachine* m) REQUIRES(m->machineLock());
// The steps whose machines include m (pending, starting, running ...), held by the range
// (their references go with it). Needs "Update Queues".
HeldSteps cm_steps_on(cmMachine* m);
// Queues MachineDown for step on its schedd's queue (or hands it to the test sink). Needs
// "Update Queues". 0 queued, -1 not.
int cm_queue_machine_down(cmStep* step, const std::vector<string>& names);

class MachineDownCommand : public OutboundTransAction {
 public:
  static constexpr int kStringArrayType = 55;
  MachineDownCommand(cmStep* step, const std::vector<string>& names);
  ~MachineDownCommand() override;
  void do_command() override;
  const string& stepId() const { return id_; }
  const std::vector<string>& names() const { return names_; }

 private:
  cmStep* step_;  // referenced
  string id_;
  std::vector<string> names_;
};

// ---- for testing ----------------------------------------------------------------------------
// When set, cm_queue_machine_down hands each order to the sink (schedd machine name, step id,
// names) instead of queueing it. Empty function puts queueing back.
using MachineDownSink = std::function<void(const string& schedd, const string& step, const std::vector<string>&)>;
void TEST_setMachineDownSink(MachineDownSink sink);

#endif

// The control orders the master passes on to its own schedd and startd (drain, resume,
// flush, suspend, drain or resume classes, capture an accounting event): the transactions it
// queues and the plan that says which go where.
//
// The orders are queued to the local machine's schedd and startd queues and sent by the
// queues' threads, so an order to a daemon that is down waits in its queue until the daemon
// listens again (their retry decision always says yes). They go out under the master's own
// identity, which the schedd and the startd accept from this machine only.
//
// Thread safety: the plan is a pure function; each transaction object is owned by its queue.
#ifndef QV_MASTER_CONTROLFORWARDING_H
#define QV_MASTER_CONTROLFORWARDING_H

#include <vector>

#include "master/DaemonProcess.h"
#include "qvapi/transaction/OutboundTransAction.h"

class CtlParms;

// Drain (45), Resume (46), Flush (47), SuspendStartd (48): an empty record, no answer.
class PlainOrderCommand : public OutboundTransAction {
 public:
  explicit PlainOrderCommand(int number) : OutboundTransAction(number, SOCKET_STREAM) {}
  void do_command() override;
};

// DrainClass (85), ResumeClass (86), AcctEventStartd (61): the control parameters, one
// record, no answer. Holds a reference to the parameters from construction to destruction.
class ParmsOrderCommand : public OutboundTransAction {
 public:
  ParmsOrderCommand(int number, CtlParms* parms);
  ~ParmsOrderCommand() override;
  ParmsOrderCommand(const ParmsOrderCommand&) = delete;
  ParmsOrderCommand& operator=(const ParmsOrderCommand&) = delete;
  void do_command() override;

 private:
  CtlParms* parms_;
};

// One transaction of a forwarded order: the slot of its destination (SCHEDD_DAEMON or
// STARTD_DAEMON) and its number.
struct ForwardStep {
  int slot;
  int number;
  bool operator==(const ForwardStep& o) const { return slot == o.slot && number == o.number; }
};

// What control code sends, given the occupied slots and whether the master runs with -n
// (which suppresses drain and resume only). The startd comes before the schedd. A class
// order whose first class is empty sends nothing (*emptyClassLine then names the line to log,
// else it is null). Codes that are not forwarded (1-3, 9, 16 and up, 0) give no step.
std::vector<ForwardStep> forwardingPlan(int code, const bool occupied[kDaemonSlots], bool noDaemons,
                                        const CtlParms& parms, const char** emptyClassLine);

// Whether the master passes code on to its daemons (4-8, 10-15).
bool isForwardedCode(int code);

#endif

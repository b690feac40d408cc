// PrioCommand (38): sets (type 0) or adjusts (type 1) the user priority of steps, kept within
// 0..100. Request: a QvPrioParms (type, value, step list). Answer: one int, 0, or
// -1 when no step was found or any step examined was not the requester's to change (an
// administrator may change any). Each changed step is placed again in the negotiator's
// queues and its schedd gets JOB_PRIO (5) with the new value. An unknown type, or a request
// that cannot be read or bound to its sender, gets no answer. A priority command of another
// cluster, handed on by this cluster's schedd, is judged as the user it names (CmUserCmd.h).
//
// Thread safety: owned by the connection's thread.
#ifndef QV_CM_CMPRIOCMD_H
#define QV_CM_CMPRIOCMD_H

#include "cm/core/CmUserCmd.h"
#include "qvapi/transaction/OutboundTransAction.h"

class PrioCommand : public UserCommand {
 public:
  enum Type { SET = 0, ADJUST = 1 };

  PrioCommand(QvStream& stream, Machine* machine) : UserCommand(stream, machine) { takeRemoteCommands(); }
  // Asks the negotiation thread for a cycle.
  ~PrioCommand() override;
  void do_command() override;
  int check_step(Step* step) override;
  void process_step(Step* step) override;
  // The new priority from the old one by the request (type and value), within 0..100.
  int calc_new_prio(int old) const;

 private:
  // Set once any examined step was not the requester's to change.
  int refused_ = 0;
};

// JobPrioCommand (5): tells a step's schedd its new user priority. Wire: the step id
// (string), the user priority (int), end of record; the schedd answers one int, and any
// answer but 1 is a failed exchange (sent again). Owned by the schedd queue's thread once
// queued; holds a step reference.
class JobPrioCommand : public OutboundTransAction {
 public:
  explicit JobPrioCommand(Step* step);
  ~JobPrioCommand() override;
  void do_command() override;
  // The step lists the order while a queue holds it.
  void enqueued(MachineQueue* q) override;
  void dequeued() override;

 private:
  Step* step_;
};

#endif

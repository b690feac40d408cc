// Two more orders to a step's schedd (the priority order is in CmPrioCmd.h):
//   JobFlagsCommand (4): the step id (string), the step's flags word & 0x1FFD01F (int), end
//     of record; the schedd answers one int, and any answer but 1 is a failed exchange (sent
//     again). Holds a step reference.
//   JobNotRunCommand (65): the step id (string), the step's message text (string), end of
//     record; the schedd answers one int, any answer but 1 counts as failed. Carries copies of
//     the id and text, so the step may go meanwhile.
//
// Thread safety: owned by the schedd queue's thread once queued.
#ifndef QV_CM_CMSTEPORDERS_H
#define QV_CM_CMSTEPORDERS_H

#include "lib/string.h"
#include "qvapi/transaction/OutboundTransAction.h"

class Step;

class JobFlagsCommand : public OutboundTransAction {
 public:
  static constexpr int kSentFlags = 0x1FFD01F;
  explicit JobFlagsCommand(Step* step);
  ~JobFlagsCommand() override;
  void do_command() override;

 private:
  Step* step_;
};

class JobNotRunCommand : public OutboundTransAction {
 public:
  JobNotRunCommand(const string& stepId, const string& message);
  void do_command() override;
  const string& stepId() const { return id_; }
  const string& message() const { return message_; }

 private:
  string id_;
  string message_;
};

#endif

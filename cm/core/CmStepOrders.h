// Two more orders to a step's schedd (the priority order is in CmPrioCmd.h):
//   JobFlagsCommand (4): the step id (string), the step's flags word & 0x1FFD01F (int), end
//     of record; the schedd answers one int, and any answer but 1 is a failed exchange (sent
//     again). Holds a step reference.
//   JobNotRunCommand (65): the step id (string), the step's message text (string), end of
//     record; the schedd answers one int, any answer but 1 counts as failed. Carries copies of
//     the id and text, so the step may go meanwhile.
//   JobRemoveCommand (6): the step id (string), the requester (string), end of record; the
//     schedd answers one int, and any answer but 1 is a failed exchange (sent again). Holds a
//     step reference and is listed on the step while queued, like the flags order.
//   ModifyJobOutboundTransaction (35): a modify request (QvModifyParms) for the step's schedd,
//     end of record; no answer is read. Holds a reference on the request; route nibbles 3
//     and 2.
//   RemoveDuplicateRemoteJobCommand (148): the id of a job (string) that came back from another
//     cluster as a different job under a queued id, end of record; the schedd answers one
//     int, 1 when it cancelled its copy. Any other answer is a failed exchange; six attempts
//     in all, then "Could not send cancel order ..." and the order is dropped.
//   MoveJobCommand (143): the move request (QvMoveJobParms) to the schedd of the job's steps,
//     end of record; one int answer, whose value is not looked at. While the schedd is up a
//     failed exchange is retried 3 times; then, or at once for a schedd that is down, the
//     requester hears 2512-021 through the request's return channel and the steps, held
//     for the move, are filed again without the move hold. Holds the request and one
//     reference on each step.
//   PreemptJobCommand (95): the step id and the preempting step's id ("" for a user's
//     preemption), both strings, end of record; the schedd answers one int, any answer but 1
//     is a failed exchange. Carries copies of both ids; route nibbles 3 and 2. Three tries in
//     all, then a log line and the order is dropped (the schedd's next reset puts a step left
//     waiting right).
//   ResumeJobOutboundTransaction (96): the step id alone, otherwise as the preempt order
//     (answer 1, three tries, nibbles 3 and 2).
//
// Thread safety: owned by the schedd queue's thread once queued.
#ifndef QV_CM_CMSTEPORDERS_H
#define QV_CM_CMSTEPORDERS_H

#include <functional>

#include "lib/string.h"
#include "qvapi/transaction/OutboundTransAction.h"

#include <vector>

class Step;
class cmStep;
class cmMachine;
class QvMoveJobParms;

class JobFlagsCommand : public OutboundTransAction {
 public:
  static constexpr int kSentFlags = 0x1FFD01F;
  explicit JobFlagsCommand(Step* step);
  ~JobFlagsCommand() override;
  void do_command() override;
  // The step lists the order while a queue holds it.
  void enqueued(MachineQueue* q) override;
  void dequeued() override;

 private:
  Step* step_;
};

class JobRemoveCommand : public OutboundTransAction {
 public:
  JobRemoveCommand(Step* step, const string& requester);
  ~JobRemoveCommand() override;
  void do_command() override;
  void enqueued(MachineQueue* q) override;
  void dequeued() override;
  const string& requester() const { return requester_; }

 private:
  Step* step_;
  string requester_;
};

class QvModifyParms;

class ModifyJobOutboundTransaction : public OutboundTransAction {
 public:
  // Takes a reference on parms, released with the order.
  explicit ModifyJobOutboundTransaction(QvModifyParms* parms);
  ~ModifyJobOutboundTransaction() override;
  void do_command() override;

 private:
  QvModifyParms* parms_;
};

class RemoveDuplicateRemoteJobCommand : public OutboundTransAction {
 public:
  static constexpr int kRetries = 5;
  explicit RemoveDuplicateRemoteJobCommand(const string& jobId);
  void do_command() override;
  int reInit(int attempts) override;
  const string& jobId() const { return id_; }

 private:
  string id_;
};

// For testing: receives the cancel orders of duplicate remote jobs (the schedd machine and the
// order, which the sink must release) instead of the schedd queues while set; null restores
// queueing.
class Machine;
using DuplicateOrderSink = std::function<void(Machine* schedd, RemoveDuplicateRemoteJobCommand* order)>;
void TEST_setDuplicateOrderSink(DuplicateOrderSink sink);
// Queues the cancel order of a duplicate remote job on the schedd's queue (or hands it to the
// test sink).
int queueDuplicateOrder(Machine* schedd, RemoveDuplicateRemoteJobCommand* order);

class MoveJobCommand : public OutboundTransAction {
 public:
  static constexpr int kRetryLimit = 3;
  // Takes a reference on parms, on schedd and on every step.
  MoveJobCommand(QvMoveJobParms* parms, cmMachine* schedd, const std::vector<cmStep*>& steps);
  ~MoveJobCommand() override;
  void do_command() override;
  int reInit(int attempts) override;

 private:
  QvMoveJobParms* parms_;
  cmMachine* schedd_;
  std::vector<cmStep*> steps_;
  int retries_ = 0;
};

// For testing: receives the texts a failed move sends back to its requester instead of the
// return channel while set; null restores sending.
using MoveReturnSink = std::function<void(const string& text)>;
void TEST_setMoveReturnSink(MoveReturnSink sink);
// Sends text (with the result code rc) back to the requester of the move through the
// request's return channel (or to the test sink); nothing when the request has none.
void sendMoveReturn(QvMoveJobParms& parms, int rc, const string& text);
// For testing: receives the move orders (the schedd machine and the order, which the sink
// must release) instead of the schedd queues while set; null restores queueing.
class Machine;
using MoveOrderSink = std::function<void(Machine* schedd, MoveJobCommand* order)>;
void TEST_setMoveOrderSink(MoveOrderSink sink);
// Queues a move order on the schedd's queue (or hands it to the test sink).
int queueMoveOrder(Machine* schedd, MoveJobCommand* order);

class PreemptJobCommand : public OutboundTransAction {
 public:
  static constexpr int kRetries = 2;  // three tries in all
  PreemptJobCommand(const string& stepId, const string& preemptorId);
  void do_command() override;
  int reInit(int attempts) override;
  const string& stepId() const { return id_; }
  const string& preemptorId() const { return preemptor_; }

 private:
  string id_;
  string preemptor_;
};

// For testing: receives the preempt orders (the schedd machine and the order, which the sink
// must release) instead of the schedd queues while set; null restores queueing.
class Machine;
using PreemptOrderSink = std::function<void(Machine* schedd, PreemptJobCommand* order)>;
void TEST_setPreemptOrderSink(PreemptOrderSink sink);
// Queues a preempt order on the schedd's queue (or hands it to the test sink).
int queuePreemptOrder(Machine* schedd, PreemptJobCommand* order);

class ResumeJobOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kRetries = 2;  // three tries in all
  explicit ResumeJobOutboundTransaction(const string& stepId);
  void do_command() override;
  int reInit(int attempts) override;
  const string& stepId() const { return id_; }

 private:
  string id_;
};

// For testing: receives the resume orders (the schedd machine and the order, which the sink
// must release) instead of the schedd queues while set; null restores queueing.
using ResumeOrderSink = std::function<void(Machine* schedd, ResumeJobOutboundTransaction* order)>;
void TEST_setResumeOrderSink(ResumeOrderSink sink);
// Queues a resume order on the schedd's queue (or hands it to the test sink).
int queueResumeOrder(Machine* schedd, ResumeJobOutboundTransaction* order);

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

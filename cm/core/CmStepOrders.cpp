/*
 * Sends the negotiator's orders about steps and jobs to a schedd, and the result of a failed move
 * to the command that asked for it. An order holds ids or counted references until it is sent; its
 * do_command writes one record and leaves the outcome in status_, in nearly all cases after
 * waiting for an ack. Where reInit is overridden, it reports or settles an order that is given up.
 * The queue functions pass an order to the schedd's queue, or to a sink while a test has set one.
 */
#include "cm/core/CmStepOrders.h"

#include <initializer_list>

#include "cm/core/CmStep.h"
#include "cm/core/cm.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/model/parms/QvMoveJobParms.h"
#include "qvapi/transaction/lib/RemoteReturnData.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/base/Mutex.h"

// The order may run well after it was made, so it holds a reference to the step until the
// destructor gives it back.
JobFlagsCommand::JobFlagsCommand(Step* step) : OutboundTransAction(tx::JobFlags, SOCKET_STREAM), step_(step) {
  step_->get_ref("JobFlagsCommand");
}

JobFlagsCommand::~JobFlagsCommand() { step_->rel_ref("JobFlagsCommand"); }

// The step is told of the order after the base class has recorded the queue, and dequeued undoes
// the two in the opposite order.
void JobFlagsCommand::enqueued(MachineQueue* q) {
  OutboundTransAction::enqueued(q);
  cmStep::noteEnqueued(step_, this);
}

void JobFlagsCommand::dequeued() {
  cmStep::noteDequeued(step_, this);
  OutboundTransAction::dequeued();
}

void JobFlagsCommand::do_command() {
  string id = step_->id();
  const string where = getQueueMachineName();
  dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s\n", transaction_name(tx::JobFlags), tx::JobFlags, id.c_str());
  Step::readLock(step_, QV_FUNC_NAME);
  // The flags are copied under the read lock and cut down to kSentFlags, so the lock is not held
  // while the stream is written or the ack awaited.
  int flags = step_->flags & kSentFlags;
  Step::unlock(step_, QV_FUNC_NAME);
  dprintfx(D_FULLDEBUG, "Sending _flags value %x for %s to Schedd\n", flags, id.c_str());
  stream_->encode();
  status_ = stream_->route(id);
  if (status_) status_ = stream_->route(flags);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "Cannot send JOB_FLAGS data to schedd on %s\n", where.c_str());
    return;
  }
  int ack = -1;
  status_ = recv_ack(*stream_, ack);
  if (!status_) {
    dprintfx(D_ALWAYS, "Error receiving JOB_FLAGS ack from %s\n", where.c_str());
    return;
  }
  // An ack that arrives with a value other than 1 is a refusal, so the successful read is turned
  // back into a failure.
  if (ack != 1) status_ = 0;
}

JobRemoveCommand::JobRemoveCommand(Step* step, const string& requester)
    : OutboundTransAction(tx::JobRemove, SOCKET_STREAM), step_(step), requester_(requester) {
  step_->get_ref("JobRemoveCommand");
}

JobRemoveCommand::~JobRemoveCommand() { step_->rel_ref("JobRemoveCommand"); }

void JobRemoveCommand::enqueued(MachineQueue* q) {
  OutboundTransAction::enqueued(q);
  cmStep::noteEnqueued(step_, this);
}

void JobRemoveCommand::dequeued() {
  cmStep::noteDequeued(step_, this);
  OutboundTransAction::dequeued();
}

void JobRemoveCommand::do_command() {
  const string where = getQueueMachineName();
  // The lock covers only the copying of the id; the sending below works on local strings.
  Step::readLock(step_, QV_FUNC_NAME);
  string id = step_->id();
  Step::unlock(step_, QV_FUNC_NAME);
  string requester = requester_;
  dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s by %s\n", transaction_name(tx::JobRemove), tx::JobRemove, id.c_str(),
           requester.c_str());
  stream_->encode();
  // Sending goes on from the status_ the order already has: after an earlier failure nothing is
  // routed and the error below is logged.
  if (status_) status_ = stream_->route(id);
  if (status_) status_ = stream_->route(requester);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "Cannot send JOB_REMOVE data to schedd on %s\n", where.c_str());
    return;
  }
  int ack = -1;
  status_ = recv_ack(*stream_, ack);
  if (!status_) {
    dprintfx(D_ALWAYS, "Error receiving JOB_REMOVE ack from %s\n", where.c_str());
    return;
  }
  if (ack != 1) status_ = 0;
}

// parms may be null: then no reference is taken or released, and do_command fails without routing
// anything.
ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(QvModifyParms* parms)
    : OutboundTransAction(tx::ModifyJob, SOCKET_STREAM), parms_(parms) {
  setRouteNibbles(kOriginNegotiator, kOriginSchedd);
  if (parms_ != nullptr) parms_->get_ref("ModifyJobOutboundTransaction");
}

ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() {
  if (parms_ != nullptr) parms_->rel_ref(QV_FUNC_NAME);
}

void ModifyJobOutboundTransaction::do_command() {
  dprintfx(D_FULLDEBUG, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
  stream_->encode();
  Element* e = parms_;
  status_ = e != nullptr && stream_->route(e);
  // No ack is read for this order, so a good status_ means only that the record was written.
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) dprintfx(D_FULLDEBUG, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
}

namespace {

// How a one-record order to the schedd went: the fields are sent as one record, then the
// schedd's ack is read.
enum class Exchange { ACKED, NOT_SENT, NO_ACK, REFUSED };

// Takes the caller's current status, so an earlier failure gives NOT_SENT without routing a field.
// A missing ack and an ack other than 1 stay apart, which lets callers log the first and treat
// both as failures.
Exchange send_awaiting_ack(QvStream& s, int status, std::initializer_list<string> fields) {
  s.encode();
  // Elements of an initializer list are const while route needs a string it can modify, so each
  // field is copied.
  for (string field : fields)
    if (status) status = s.route(field);
  if (status) status = s.endofrecord(1);
  if (!status) return Exchange::NOT_SENT;
  int ack = -1;
  if (!recv_ack(s, ack)) return Exchange::NO_ACK;
  return ack == 1 ? Exchange::ACKED : Exchange::REFUSED;
}

}  // namespace

JobNotRunCommand::JobNotRunCommand(const string& stepId, const string& message)
    : OutboundTransAction(tx::JobNotRun, SOCKET_STREAM), id_(stepId), message_(message) {}

void JobNotRunCommand::do_command() {
  const string where = getQueueMachineName();
  dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s\n", transaction_name(tx::JobNotRun), tx::JobNotRun, id_.c_str());
  const Exchange e = send_awaiting_ack(*stream_, status_, {id_, message_});
  // A refusal also leaves status_ at 0, but has no log line of its own, unlike the two cases
  // below.
  status_ = e == Exchange::ACKED;
  if (e == Exchange::NOT_SENT) dprintfx(D_ALWAYS, "Cannot send JOB_NOTRUN data to schedd on %s\n", where.c_str());
  if (e == Exchange::NO_ACK) dprintfx(D_ALWAYS, "Error receiving JOB_NOTRUN ack from %s\n", where.c_str());
}

RemoveDuplicateRemoteJobCommand::RemoveDuplicateRemoteJobCommand(const string& jobId)
    : OutboundTransAction(tx::RemoveDuplicateRemoteJobCmd, SOCKET_STREAM), id_(jobId) {
  RetryLimit(kRetries);
}

void RemoveDuplicateRemoteJobCommand::do_command() {
  const char* me = "virtual void RemoveDuplicateRemoteJobOutboundTransaction::do_command()";
  const string where = getQueueMachineName();
  const Exchange e = send_awaiting_ack(*stream_, status_, {id_});
  status_ = e == Exchange::ACKED;
  if (e == Exchange::NOT_SENT) dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", me, where.c_str());
  if (e == Exchange::NO_ACK) dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", me, where.c_str());
}

int RemoveDuplicateRemoteJobCommand::reInit(int attempts) {
  // A result of 0 from the base class means no further attempt, so the loss of the order is logged
  // then and not at each failed try.
  if (OutboundTransAction::reInit(attempts) == 0)
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "virtual int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int)", id_.c_str(),
             getQueueMachineName().c_str());
  return _reinit_rc;
}

// Unlike the orders that hold a step, this one keeps only the two ids and does not keep either
// step alive.
PreemptJobCommand::PreemptJobCommand(const string& stepId, const string& preemptorId)
    : OutboundTransAction(tx::PreemptJob, SOCKET_STREAM), id_(stepId), preemptor_(preemptorId) {
  setRouteNibbles(kOriginNegotiator, kOriginSchedd);
  RetryLimit(kRetries);
}

int PreemptJobCommand::reInit(int attempts) {
  if (OutboundTransAction::reInit(attempts) == 0)
    dprintfx(D_ALWAYS, "Preempt order for step %s could not be sent to schedd on %s after %d tries; given up.\n",
             id_.c_str(), getQueueMachineName().c_str(), attempts);
  return _reinit_rc;
}

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(const string& stepId)
    : OutboundTransAction(tx::JobResume, SOCKET_STREAM), id_(stepId) {
  setRouteNibbles(kOriginNegotiator, kOriginSchedd);
  RetryLimit(kRetries);
}

// The record has a single field, the step id, and only an ack of 1 counts as success.
void ResumeJobOutboundTransaction::do_command() {
  const string where = getQueueMachineName();
  const Exchange e = send_awaiting_ack(*stream_, status_, {id_});
  status_ = e == Exchange::ACKED;
  if (e == Exchange::NOT_SENT) dprintfx(D_ALWAYS, "Cannot send Resume command data to schedd on %s\n", where.c_str());
  if (e == Exchange::NO_ACK) dprintfx(D_ALWAYS, "Error receiving Resume command ack from %s\n", where.c_str());
}

int ResumeJobOutboundTransaction::reInit(int attempts) {
  if (OutboundTransAction::reInit(attempts) == 0)
    dprintfx(D_ALWAYS, "Resume order for step %s could not be sent to schedd on %s after %d tries; given up.\n",
             id_.c_str(), getQueueMachineName().c_str(), attempts);
  return _reinit_rc;
}

void PreemptJobCommand::do_command() {
  const string where = getQueueMachineName();
  // The order of the fields is the order on the wire: first the step to preempt, then the one it
  // makes way for.
  const Exchange e = send_awaiting_ack(*stream_, status_, {id_, preemptor_});
  status_ = e == Exchange::ACKED;
  if (e == Exchange::NOT_SENT) dprintfx(D_ALWAYS, "Cannot send Preempt command data to schedd on %s\n", where.c_str());
  if (e == Exchange::NO_ACK) dprintfx(D_ALWAYS, "Error receiving Preempt command ack from %s\n", where.c_str());
}

namespace {

// While a test has set one, orders meant for a schedd's queue go to its sink instead, with a
// reference of their own.
template <class Order>
class OrderSink {
 public:
  using Fn = std::function<void(Machine*, Order*)>;
  // Passing an empty function removes the sink, and later orders go to the schedd's queue again.
  void set(Fn fn) {
    MutexLock g(mu_);
    fn_ = std::move(fn);
  }
  int queue(Machine* schedd, Order* order) {
    {
      MutexLock g(mu_);
      if (fn_) {
        // This reference belongs to the sink, which must release it; the caller's own references
        // are unaffected.
        order->get_ref("OrderSink::queue");
        // The sink runs with the mutex held, so a set from another thread waits until the call is
        // over and cannot replace the function in the middle of it.
        fn_(schedd, order);
        return 0;
      }
    }
    // The mutex is already released here, so real queueing does not run under it.
    return queueSchedd(schedd, order);
  }

 private:
  Mutex mu_;
  Fn fn_ GUARDED_BY(mu_);
};

// One sink for each kind of order, so a test can catch one kind while the others still go to their
// queues.
OrderSink<PreemptJobCommand> g_preempt_orders;
OrderSink<ResumeJobOutboundTransaction> g_resume_orders;
OrderSink<MoveJobCommand> g_move_orders;
OrderSink<RemoveDuplicateRemoteJobCommand> g_duplicate_orders;

}  // namespace

void TEST_setPreemptOrderSink(PreemptOrderSink sink) { g_preempt_orders.set(std::move(sink)); }

int queuePreemptOrder(Machine* schedd, PreemptJobCommand* order) { return g_preempt_orders.queue(schedd, order); }

void TEST_setResumeOrderSink(ResumeOrderSink sink) { g_resume_orders.set(std::move(sink)); }

int queueResumeOrder(Machine* schedd, ResumeJobOutboundTransaction* order) {
  return g_resume_orders.queue(schedd, order);
}

namespace {
// Guards the sink below, which sendMoveReturn reads and a test may replace from another thread.
Mutex g_move_sink_mu;
MoveReturnSink g_move_sink;
}  // namespace

void TEST_setMoveReturnSink(MoveReturnSink sink) {
  MutexLock g(g_move_sink_mu);
  g_move_sink = std::move(sink);
}

void sendMoveReturn(QvMoveJobParms& parms, int rc, const string& text) {
  {
    MutexLock g(g_move_sink_mu);
    if (g_move_sink) {
      // The sink gets only the text, not the return code, and takes the place of the real answer
      // even when there is no command to answer.
      g_move_sink(text);
      return;
    }
  }
  // The requesting command waits on its own port: the answer goes straight to it.
  if (parms.remoteCmdParms() != nullptr)
    sendCmdReturnData(*parms.remoteCmdParms(), RETURN_DIRECT, 1, tx::MoveJob, rc, text);
}

void TEST_setDuplicateOrderSink(DuplicateOrderSink sink) { g_duplicate_orders.set(std::move(sink)); }

int queueDuplicateOrder(Machine* schedd, RemoveDuplicateRemoteJobCommand* order) {
  return g_duplicate_orders.queue(schedd, order);
}

void TEST_setMoveOrderSink(MoveOrderSink sink) { g_move_orders.set(std::move(sink)); }

int queueMoveOrder(Machine* schedd, MoveJobCommand* order) { return g_move_orders.queue(schedd, order); }

// Holds references to the parameters, the schedd and each step, because reInit still needs them
// all after a failed send. None of these pointers may be null.
MoveJobCommand::MoveJobCommand(QvMoveJobParms* parms, cmMachine* schedd, const std::vector<cmStep*>& steps)
    : OutboundTransAction(tx::MoveJob, SOCKET_STREAM), parms_(parms), schedd_(schedd), steps_(steps) {
  setRouteNibbles(kOriginNegotiator, kOriginSchedd);
  parms_->get_ref("MoveJobCommand");
  schedd_->get_ref("MoveJobCommand");
  for (cmStep* s : steps_) s->get_ref("MoveJobCommand");
}

MoveJobCommand::~MoveJobCommand() {
  for (cmStep* s : steps_) s->rel_ref(QV_FUNC_NAME);
  schedd_->rel_ref(QV_FUNC_NAME);
  parms_->rel_ref(QV_FUNC_NAME);
}

void MoveJobCommand::do_command() {
  const char* me = "virtual void MoveJobOutboundTransaction::do_command()";
  const string where = schedd_->name();
  dprintfx(D_FULLDEBUG, "%s: Sending MoveJob data to Schedd on %s.\n", me, where.c_str());
  stream_->encode();
  Element* e = parms_;
  status_ = stream_->route(e);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: Error routing move job data to %s.\n", me, where.c_str());
    return;
  }
  status_ = stream_->endofrecord(1);
  if (!status_) dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to %s.\n", me, where.c_str());
  // The acknowledgement is read on the same connection, after the move data has gone out as one
  // record.
  int ack = 0;
  status_ = recv_ack(*stream_, ack);
  if (!status_) dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s.\n", me, where.c_str());
}

// Counts its own failures and ignores the argument. With a limit of 3, for example, the first
// three calls would return 1 for another try and the fourth would give up; a schedd no longer
// marked up ends it at once.
int MoveJobCommand::reInit(int) {
  const char* me = "virtual int MoveJobOutboundTransaction::reInit(int)";
  retries_++;
  if (retries_ <= kRetryLimit && schedd_->hasFlag(cmMachine::SCHEDD_UP)) {
    dprintfx(D_FULLDEBUG, "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n", me,
             schedd_->name().c_str(), retries_);
    return _reinit_rc = 1;
  }
  cm* c = cm::thecm;
  string text;
  text.sprintf("%s: 2512-021 Cannot connect to Qorva_schedd on host %s.\n", c != nullptr ? c->myName() : "",
               schedd_->name().c_str());
  dprintfx(D_ALWAYS, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", me, parms_->jobId.c_str(),
           schedd_->name().c_str());
  // The requester is answered before the queues are locked, so sending the answer does not hold up
  // scheduling.
  sendMoveReturn(*parms_, -2, text);
  // The steps were held for the move: they may be scheduled here again.
  if (c != nullptr) {
    // The queues are locked before any step, and each step's write lock is held only for its own
    // turn.
    cm::QueuesHold hold(*c, QV_FUNC_NAME);
    for (cmStep* s : steps_) {
      Step::writeLock(s, QV_FUNC_NAME);
      // The step leaves its queue, loses the hold flag and is then filed again, so add_step_queue
      // sees it without MOVE_HOLD. The references taken in the constructor keep it alive in
      // between.
      c->dequeue_step(s);
      s->flags &= ~Step::MOVE_HOLD;
      c->add_step_queue(s);
      Step::unlock(s, QV_FUNC_NAME);
    }
  }
  // The result is stored as well as returned, so the member and the return value agree that there
  // is no further try.
  return _reinit_rc = 0;
}

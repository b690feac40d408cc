/*
 * Sends one remove or vacate order by step id and turns the schedd's answer into a result for the
 * retry. The command holds its own copies of the strings and no step pointer, so it does not need
 * the step to stay alive. do_command leaves status_ at zero for a failed send, a lost ack or a
 * refusal, and reInit bounds the repeats by count alone. queueTerminateOrder passes an order to
 * the schedd queue or, when one is set, to the test sink.
 */
#include "cm/core/CmJobTerminate.h"

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"

JobTerminateCommand::JobTerminateCommand(const string& stepId, const string& requester, int kind)
    : OutboundTransAction(tx::JobTerminate, SOCKET_STREAM), stepId_(stepId), requester_(requester), kind_(kind) {
  setRouteNibbles(kOriginNegotiator, kOriginSchedd);
}

void JobTerminateCommand::do_command() {
  const char* what = kind_ == 0 ? "JOB_REMOVE" : "JOB_VACATE";
  const char* where = machine() != nullptr ? machine()->name().c_str() : "?";
  dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s by %s\n", what, tx::JobTerminate, stepId_.c_str(), requester_.c_str());
  stream_->encode();
  int kind = kind_;
  status_ = stream_->route(stepId_) && stream_->route(requester_) && stream_->route(kind) && stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", what, where);
    return;
  }
  int ack = 0;
  status_ = recv_ack(*stream_, ack);
  if (!status_) {
    dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", what, where);
    return;
  }
  dprintfx(D_FULLDEBUG, "Received ack=%d from %s for %s\n", ack, what, stepId_.c_str());
  if (ack != 1) status_ = 0;
}

int JobTerminateCommand::reInit(int attempts) {
  // With kRetryLimit at 5, attempts 1 to 5 return 1 and attempt 6 gives up.
  if (attempts <= kRetryLimit) return _reinit_rc = 1;
  dprintfx(D_ALWAYS, "%s for step %s given up after %d attempts\n", kind_ == 0 ? "JOB_REMOVE" : "JOB_VACATE",
           stepId_.c_str(), attempts);
  return _reinit_rc = 0;
}

namespace {
Mutex g_terminate_sink_mu;
TerminateOrderSink g_terminate_sink GUARDED_BY(g_terminate_sink_mu);
}  // namespace

void TEST_setTerminateOrderSink(TerminateOrderSink sink) {
  MutexLock g(g_terminate_sink_mu);
  g_terminate_sink = std::move(sink);
}

int queueTerminateOrder(Machine* schedd, JobTerminateCommand* order) {
  {
    MutexLock g(g_terminate_sink_mu);
    if (g_terminate_sink) {
      // This reference is the one the sink must release. The sink runs under the lock, so
      // replacing it from another thread waits until the call returns.
      order->get_ref(__func__);
      g_terminate_sink(schedd, order);
      return 0;
    }
  }
  return queueSchedd(schedd, order);
}

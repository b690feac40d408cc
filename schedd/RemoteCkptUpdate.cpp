/*
 * Brings the report of a checkpoint from the schedd that has it to another schedd, and from there
 * towards the command that asked for it. queueRemoteCkptUpdate wraps the report in an outbound
 * transaction, whose do_command sends one record and waits for the ack. On the receiving side
 * commandFilter checks the sender, then do_command reads the report, acknowledges it and calls
 * sendCkptUpdateData, which turns it into return data addressed from the routing data. The sides
 * share only the two test hooks.
 */
#include "schedd/RemoteCkptUpdate.h"

#include <errno.h>

#include "qvapi/base/Mutex.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/RemoteReturnData.h"

namespace {

// Guards both hooks. Users copy a hook under the lock and call it after releasing, so a hook may
// block or set a hook itself without deadlock.
Mutex g_hookMu;
ScheddRemoteCkptUpdateInboundTransaction::ReturnSink g_returnSink GUARDED_BY(g_hookMu);
RemoteCkptQueue g_queue GUARDED_BY(g_hookMu);

// For log lines only. The event comes from the peer, so a number outside the known ones must still
// give a printable name.
const char* eventName(int event) {
  switch (event) {
    case CkptUpdateData::REQUEST: return "CKPT_REQUEST";
    case CkptUpdateData::STARTED: return "CKPT_START";
    case CkptUpdateData::FAILED: return "CKPT_FAILED";
    case CkptUpdateData::ENDED: return "CKPT_END";
    case CkptUpdateData::START_FAILED: return "CKPT_START_FAILURE";
    default: return "CKPT_UNKNOWN";
  }
}

}  // namespace

// Takes its own reference, so the caller may drop its reference as soon as this returns. A null
// report is accepted here and fails in do_command.
RemoteCkptUpdateOutboundTransaction::RemoteCkptUpdateOutboundTransaction(CkptUpdateData* data)
    : OutboundTransAction(tx::RemoteCkptUpdate, SOCKET_STREAM), data_(data) {
  if (data_ != nullptr) data_->get_ref(__PRETTY_FUNCTION__);
  setRetryCount(0);
  RetryLimit(3);
}

RemoteCkptUpdateOutboundTransaction::~RemoteCkptUpdateOutboundTransaction() {
  if (data_ != nullptr) data_->rel_ref(__PRETTY_FUNCTION__);
}

void RemoteCkptUpdateOutboundTransaction::do_command() {
  if (data_ == nullptr) {
    status_ = 0;
    return;
  }
  QvStream& s = *stream_;
  s.encode();
  status_ = s.route(data_);
  if (status_) status_ = s.endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: cannot send the checkpoint update for %s to %s\n", __PRETTY_FUNCTION__,
             data_->stepId.c_str(), getQueueMachineName().c_str());
    return;
  }
  int answer = 0;
  // answer starts at 0, so a failed read and a readable answer such as 0 or 2 both end with
  // status_ 0, a failed attempt.
  if (!recv_ack(s, answer) || answer != 1) {
    dprintfx(D_ALWAYS, "%s: no acknowledgement of the checkpoint update for %s from %s\n", __PRETTY_FUNCTION__,
             data_->stepId.c_str(), getQueueMachineName().c_str());
    status_ = 0;
  }
}

void TEST_setRemoteCkptQueue(RemoteCkptQueue queue) {
  MutexLock g(g_hookMu);
  g_queue = std::move(queue);
}

// The reference pair around the constructor hands the report over: one that arrives with no
// references counts 1, then 2 with the transaction's, then 1, which the transaction's destructor
// releases.
bool queueRemoteCkptUpdate(CkptUpdateData* report, const string& host) {
  report->get_ref(__PRETTY_FUNCTION__);
  auto* tx = new RemoteCkptUpdateOutboundTransaction(report);
  report->rel_ref(__PRETTY_FUNCTION__);
  RemoteCkptQueue hook;
  {
    MutexLock g(g_hookMu);
    hook = g_queue;
  }
  if (hook) return hook(host, tx);
  Machine* m = host.length() > 0 ? Machine::get_machine(host.c_str()) : nullptr;
  if (m == nullptr) {
    // Nobody holds the transaction yet, so taking and dropping one reference destroys it, and its
    // destructor lets go of the report.
    tx->get_ref(__PRETTY_FUNCTION__);
    tx->rel_ref(__PRETTY_FUNCTION__);
    return false;
  }
  const int rc = queueSchedd(m, tx);
  m->rel_ref(__PRETTY_FUNCTION__);
  return rc == 0;
}

void ScheddRemoteCkptUpdateInboundTransaction::TEST_setReturnSink(ReturnSink sink) {
  MutexLock g(g_hookMu);
  g_returnSink = std::move(sink);
}

// 0 lets the transaction run and 1 refuses it before anything is read or acknowledged. A peer
// without an identity is refused too.
int ScheddRemoteCkptUpdateInboundTransaction::commandFilter() {
  const Identity* id = identity();
  if (id != nullptr && peerIsDaemon(*id) == kFilterAccept) return 0;
  dprintfx(D_ALWAYS,
           "ScheddRemoteCkptUpdateInboundTransaction: refused from %s: only a daemon of this cluster may send it\n",
           id != nullptr ? id->getIdentity().c_str() : "an unauthenticated peer");
  return 1;
}

void ScheddRemoteCkptUpdateInboundTransaction::do_command() {
  auto* data = new CkptUpdateData;
  data->get_ref(__PRETTY_FUNCTION__);
  dprintfx(D_CONVOY, "(CONVOY) ScheddRemoteCkptUpdateInbound::do_command:Receiving CkptUpdate data.\n");
  QvStream& s = *stream_;
  s.decode();
  CkptUpdateData* into = data;
  status_ = s.route(into);
  // No ack is sent for an unreadable record, so the sender counts its attempt as failed.
  if (!status_) {
    dprintfx(D_ALWAYS,
             "(CONVOY) ScheddRemoteCkptUpdateInbound::do_command: Could not receive checkpoint update data, "
             "errno=%d.\n",
             errno);
    data->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  dprintfx(D_CONVOY, "(CONVOY) ScheddRemoteCkptUpdateInbound::do_command: %s Received CkptUpdate, event = %s.\n",
           data->stepId.c_str(), eventName(data->event));
  s.skiprecord();
  // The ack says only that the report was read, and the result of passing it on is ignored. If the
  // ack cannot be sent, nothing is passed on, because the sender then sees a failed attempt and
  // may send the same report again.
  status_ = send_ack(s, 1) > 0;
  if (!status_) {
    dprintfx(D_ALWAYS,
             "(CONVOY) ScheddRemoteCkptUpdateInbound::do_command: Could not send ack after receiving checkpoint "
             "update data, errno=%d.\n",
             errno);
  } else {
    (void)sendCkptUpdateData(*data);
  }
  data->rel_ref(__PRETTY_FUNCTION__);
}

int ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData(CkptUpdateData& report) {
  const char* fn = "ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData";
  dprintfx(D_CONVOY, "(CONVOY) %s: Send CkptUpdate back to waiting command.\n", fn);
  const RemoteCmdParms* routing = report.remoteCmdParms();
  if (routing == nullptr) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: The checkpoint update for %s names no waiting command; it is dropped.\n", fn,
             report.stepId.c_str());
    return -1;
  }
  auto* rd = new CkptReturnData(RETURN_VIA_SCHEDD);
  rd->get_ref(fn);
  rd->returnKind = 0;
  rd->stepId = report.stepId;
  rd->event = report.event;
  // cmd is the number of the order the command is waiting on, not of this transaction. rc stays 0
  // even for CKPT_FAILED; the event tells how the checkpoint went.
  rd->cmd = tx::CkptOrder;
  rd->flags = 1;
  rd->rc = 0;
  // Host and port are the final address, the waiting command; cluster and outbound schedd, passed
  // separately below, are the next hop. With routing data east, e1, e3 and 7555, the data goes to
  // e1 of east, addressed to e3 port 7555.
  rd->desthostname = routing->origHostName;
  rd->socketport = routing->socketPort;
  rd->addMessage(report.message);
  dprintfx(D_CONVOY,
           "(CONVOY) %s: Call sendReturnData to send return data to the local outbound Schedd. OrigClusterName = %s, "
           "LocalOutboundSchedd = %s\n",
           fn, routing->origClusterName.c_str(), routing->localOutboundSchedd.c_str());
  string line;
  dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 54, 12,
               "The remote Schedd %s is returning a CkptUpdate to the local outbound Schedd.\n",
               routing->localOutboundSchedd.c_str());
  rd->addMessage(line);
  ReturnSink sink;
  {
    MutexLock g(g_hookMu);
    sink = g_returnSink;
  }
  const int rc = sink ? sink(rd, routing->origClusterName, routing->localOutboundSchedd)
                      : sendReturnData(rd, routing->origClusterName, routing->localOutboundSchedd);
  if (rc < 0)
    dprintfx(D_ALWAYS, "(CONVOY) %s: The checkpoint update for %s cannot be sent to Schedd %s of cluster %s.\n", fn,
             report.stepId.c_str(), routing->localOutboundSchedd.c_str(), routing->origClusterName.c_str());
  // This reference kept rd alive through the call, whether or not the receiver took one of its
  // own.
  rd->rel_ref(fn);
  return rc < 0 ? -1 : 0;
}

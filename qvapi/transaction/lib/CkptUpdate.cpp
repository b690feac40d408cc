/*
 * Moves a checkpoint report as one routed record, with a reply only when the event is a request.
 * The receiving body reads the report, passes it to a virtual hook that can set the answer, and
 * then writes that answer back. The sending body writes the report and, for a request, reads the
 * answer into both itself and the report.
 */
#include "qvapi/transaction/lib/CkptUpdate.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"

namespace {
const char* eventName(int event) {
  switch (event) {
    case CkptUpdateData::REQUEST: return "CKPT_REQUEST";
    case CkptUpdateData::STARTED: return "CKPT_START";
    case CkptUpdateData::FAILED: return "CKPT_FAILED";
    case CkptUpdateData::ENDED: return "CKPT_END";
    case CkptUpdateData::START_FAILED: return "CKPT_START_FAILURE";
    default: return "<unknown>";
  }
}
}  // namespace

int CkptUpdateInboundTransaction::receiveData(CkptUpdateData& data) {
  stream_->decode();
  CkptUpdateData* into = &data;
  status_ = stream_->route(into);
  // A report counts as received only once its record is finished too, so data may already be
  // partly filled when -1 is returned.
  if (status_) status_ = stream_->skiprecord();
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: cannot receive the checkpoint update\n", dprintf_command());
    return -1;
  }
  dprintfx(D_CKPT, "%s: %s received checkpoint update, event = %s\n", dprintf_command(), data.stepId.c_str(),
           eventName(data.event));
  return 0;
}

int CkptUpdateInboundTransaction::sendAnswer(int answer) {
  // The comparison folds the result to 1 or 0; a negative one kept as it is would pass the plain
  // nonzero tests used on status_.
  status_ = send_ack(*stream_, answer) > 0;
  return status_;
}

void CkptUpdateInboundTransaction::do_command() {
  CkptUpdateData* data = allocateData();
  data->get_ref(__PRETTY_FUNCTION__);
  if (receiveData(*data) == 0) {
    updateReceived(*data);
    // The answer is read only after updateReceived has returned, so an override decides a request
    // by setting data.answer before it returns.
    if (data->event == CkptUpdateData::REQUEST) {
      dprintfx(D_CKPT, "%s Sending response (%d) for checkpoint request.\n", data->stepId.c_str(), data->answer);
      sendAnswer(data->answer);
    }
  }
  data->rel_ref(__PRETTY_FUNCTION__);
}

void CkptUpdateInboundTransaction::updateReceived(CkptUpdateData& data) {
  dprintfx(D_CKPT, "%s: checkpoint update for %s is not handled here\n", dprintf_command(), data.stepId.c_str());
}

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* data, int retryCount, int retryLimit)
    : OutboundTransAction(tx::CkptUpdate, SOCKET_STREAM), data_(data) {
  if (data_ != nullptr) data_->get_ref(__PRETTY_FUNCTION__);
  setRetryCount(retryCount);
  RetryLimit(retryLimit);
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
  if (data_ != nullptr) data_->rel_ref(__PRETTY_FUNCTION__);
}

void CkptUpdateOutboundTransaction::do_command() {
  if (data_ == nullptr) {
    status_ = 0;
    return;
  }
  stream_->encode();
  status_ = stream_->route(data_);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: cannot send the checkpoint update for %s to %s\n", dprintf_command(), data_->stepId.c_str(),
             getQueueMachineName().c_str());
    return;
  }
  if (data_->event != CkptUpdateData::REQUEST) return;
  // This default is copied out only after recv_ack succeeds. If the read fails, answer_ keeps its
  // earlier value, so a lost answer does not look like a refusal.
  int answer = CkptUpdateData::REFUSED;
  status_ = recv_ack(*stream_, answer);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: no answer to the checkpoint request for %s from %s\n", dprintf_command(),
             data_->stepId.c_str(), getQueueMachineName().c_str());
    return;
  }
  answer_ = answer;
  data_->answer = answer;
}

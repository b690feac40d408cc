#include "cm/CmStepOrders.h"

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"

JobFlagsCommand::JobFlagsCommand(Step* step) : OutboundTransAction(4, SOCKET_STREAM), step_(step) {
  step_->get_ref("JobFlagsCommand");
}

JobFlagsCommand::~JobFlagsCommand() { step_->rel_ref("JobFlagsCommand"); }

void JobFlagsCommand::do_command() {
  string id = step_->id();
  const string where = getQueueMachineName();
  dprintfx(D_FULLDEBUG, "Sent JOB_FLAGS (%d) for %s\n", 4, id.c_str());
  Step::readLock(step_, "JobFlagsCommand::do_command");
  int flags = step_->flags & kSentFlags;
  Step::unlock(step_, "JobFlagsCommand::do_command");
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
  if (ack != 1) status_ = 0;
}

JobNotRunCommand::JobNotRunCommand(const string& stepId, const string& message)
    : OutboundTransAction(65, SOCKET_STREAM), id_(stepId), message_(message) {}

void JobNotRunCommand::do_command() {
  const string where = getQueueMachineName();
  dprintfx(D_FULLDEBUG, "Sent JOB_NOTRUN (%d) for %s\n", 65, id_.c_str());
  stream_->encode();
  string id = id_;
  string text = message_;
  if (status_) status_ = stream_->route(id);
  if (status_) status_ = stream_->route(text);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "Cannot send JOB_NOTRUN data to schedd on %s\n", where.c_str());
    return;
  }
  int ack = -1;
  status_ = recv_ack(*stream_, ack);
  if (!status_) {
    dprintfx(D_ALWAYS, "Error receiving JOB_NOTRUN ack from %s\n", where.c_str());
    return;
  }
  if (ack != 1) status_ = 0;
}

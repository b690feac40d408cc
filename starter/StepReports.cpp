#include "starter/StepReports.h"

#include <errno.h>

#include "qvapi/log/dprintf.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "starter/Starter.h"

namespace {
constexpr unsigned kRouteStepToStartd = 0x5400003f;
}  // namespace

StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(Step* step)
    : StarterOutboundTransaction(63, 3), id_(step->id()) {
  Status* st = step->machineStatusList.count() > 0 ? step->machineStatusList.at(0) : nullptr;
  stateName_ = st != nullptr ? Status::stateName(st->state()) : "UNKNOWN";
  dprintfx(D_STARTER, "%s Preparing step buffer to send %s status to Startd\n", Starter::step_id, stateName_);
  MemoryStream out(&buffer_, QvStream::ENCODE);
  out.setRouteWord(kRouteStepToStartd);
  Step* s = step;
  if (!out.route(s) || !out.flush()) {
    dprintfx(D_ALWAYS, "%s Failed to buffer step.\n", Starter::step_id);
    buffer_.clear();
    buffered_ = false;
  }
}

void StarterStatusOutboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "%s Sending %s status to Startd\n", Starter::step_id, stateName_);
  if (!buffered_) return;
  stream_->encode();
  string id = id_;
  status_ = stream_->route(id);
  if (!status_) {
    dprintfx(D_ALWAYS, "Qorva_starter: 2539-426 Cannot send step id %s.\n", id.c_str());
    return;
  }
  status_ = stream_->route(buffer_);
  if (!status_) {
    dprintfx(D_ALWAYS, "Qorva_starter: 2539-424 Cannot send step %s.\n", id.c_str());
    return;
  }
  status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "Qorva_starter: 2539-425 Cannot send end of record for step %s.\n", id.c_str());
    return;
  }
  int ack = -1;
  status_ = recv_ack(*stream_, ack);
  if (!status_)
    dprintfx(D_ALWAYS, "Qorva_starter: 2539-427 Error receiving acknowledgement for step %s.\n", id.c_str());
}

MasterTaskStartedOutboundTransaction::MasterTaskStartedOutboundTransaction(const string& id, int pid)
    : StarterOutboundTransaction(116, 3), id_(id), pid_(pid) {}

void MasterTaskStartedOutboundTransaction::do_command() {
  dprintfx(D_FULLDEBUG, "%s Sending MasterTaskStartedCmd to startd.\n", Starter::step_id);
  stream_->encode();
  status_ = stream_->route(id_);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", Starter::step_id, errno);
    return;
  }
  int pid = pid_;
  status_ = stream_->route(pid);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s Could not send master_pid to startd, errno=%d.\n", Starter::step_id, errno);
    return;
  }
  int ack = -1;
  status_ = recv_ack(*stream_, ack);
  if (!status_)
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", Starter::step_id, errno);
}

UserTasksTerminatedOutboundTransaction::UserTasksTerminatedOutboundTransaction(const string& id)
    : StarterOutboundTransaction(117, 10), id_(id) {}

void UserTasksTerminatedOutboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Sending UserTasksTerminatedTx to startd.\n", Starter::step_id);
  stream_->encode();
  status_ = stream_->route(id_);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", Starter::step_id, errno);
    return;
  }
  int ack = -1;
  status_ = recv_ack(*stream_, ack);
  if (!status_)
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", Starter::step_id, errno);
}

/*
 * Carries the purge conversation with the startds and the central manager, one exchange per
 * transaction object. The do_command methods route their fields in a fixed order and return with
 * status_ at 0 when a step of the exchange fails, while the reInit methods here limit the
 * attempts. Outcomes go to the PurgeSchedd object through thePurgeSchedd, which holds the step
 * records and decides what is sent next. A step thus passes from the purge order, through the
 * status reports coming in, to the file removal and the removal report.
 */
#include "commands/purge_schedd/PurgeCommands.h"

#include <errno.h>
#include <stdio.h>

#include <memory>

#include "commands/purge_schedd/PurgeSchedd.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Status.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"

namespace {

constexpr int kPurgeMask = D_ALWAYS;

}  // namespace

// ---- PurgeJob (16) ----------------------------------------------------------------------------

PurgeJobOutboundTransaction::PurgeJobOutboundTransaction(const std::string& stepId, const std::string& machine,
                                                         int port)
    : OutboundTransAction(tx::PurgeJobCmd, SOCKET_STREAM), stepId_(stepId), machine_(machine), port_(port) {}

// The port goes along with the step id because the startd's final word comes later, on a
// connection to this tool that StatusUpdateInboundTransaction handles. The answer read here only
// tells whether the step is known.
void PurgeJobOutboundTransaction::do_command() {
  const char* id = stepId_.c_str();
  const char* where = machine_.c_str();
  dprintfx(kPurgeMask, "Enqueing purge job transaction for step %s to Startd on machine %s.\n", id, where);
  stream_->encode();
  string sid = id;
  if (!(status_ = stream_->route(sid))) {
    dprintfx(kPurgeMask, "Cannot send step id %s to Startd on machine %s. errno=%d.\n", id, where, errno);
    return;
  }
  int port = port_;
  if (!(status_ = stream_->route(port))) {
    dprintfx(kPurgeMask, "Cannot send port number %d to Startd on machine %s. errno=%d.\n", port_, where, errno);
    return;
  }
  if (!(status_ = stream_->endofrecord(1))) {
    dprintfx(kPurgeMask, "Cannot send purge job transaction data for step %s to Startd on machine %s. errno=%d.\n", id,
             where, errno);
    return;
  }
  int answer = -1;
  status_ = recv_ack(*stream_, answer);
  if (!status_ || answer == -1) {
    dprintfx(kPurgeMask,
             "Cannot receive acknowledgement from Startd on machine %s for purge job transaction for step%s.\n", where,
             id);
    return;
  }
  if (answer == 0)
    dprintfx(kPurgeMask, "Startd on machine %s doesn't recognize step %s. Calling forceRemove.\n", where, id);
  // Other answers are passed on too, but purgeAnswered acts on 0 alone; after a 1 the machine
  // stays outstanding until a terminal status report or the timeout settles it.
  PurgeSchedd::thePurgeSchedd->purgeAnswered(stepId_, machine_, answer);
}

// With kMaxTries at 3, the first three calls return 1; the fourth makes tries_ 4, returns 0 and
// settles the machine through purgeGaveUp. Without that call the step would be held up until the
// timeout.
int PurgeJobOutboundTransaction::reInit(int) {
  tries_++;
  if (tries_ <= kMaxTries) return _reinit_rc = 1;
  fprintf(stderr, "Tried to send purge job transaction for step %s to Startd on %s %d times. Giving up.\n",
          stepId_.c_str(), machine_.c_str(), tries_);
  fprintf(stderr, "Job step %s is declared to be removed from %s.\n", stepId_.c_str(), machine_.c_str());
  PurgeSchedd::thePurgeSchedd->purgeGaveUp(stepId_, machine_, tries_);
  return _reinit_rc = 0;
}

// ---- RmStartdFiles (17) -----------------------------------------------------------------------

RmStartdFilesOutboundTransaction::RmStartdFilesOutboundTransaction(const std::string& stepId,
                                                                   const std::string& machine)
    : OutboundTransAction(tx::RmStartdFilesTx, SOCKET_STREAM), stepId_(stepId), machine_(machine) {}

// Reporting from the destructor covers an order that was sent, given up or refused by the queue,
// and counts each down once. It can run inside removeStep with the step lock held, which
// rmFilesDone allows for. The pointer is tested because PurgeSchedd's destructor clears it.
RmStartdFilesOutboundTransaction::~RmStartdFilesOutboundTransaction() {
  if (PurgeSchedd::thePurgeSchedd != nullptr) PurgeSchedd::thePurgeSchedd->rmFilesDone(stepId_);
}

void RmStartdFilesOutboundTransaction::do_command() {
  const char* id = stepId_.c_str();
  const char* where = machine_.c_str();
  dprintfx(D_FULLDEBUG, "REMOVE_STARTD_FILES: Step %s sending transaction to Startd on %s.\n", id, where);
  stream_->encode();
  string sid = id;
  if (!(status_ = stream_->route(sid))) {
    dprintfx(D_ALWAYS, "REMOVE_STARTD_FILES: Step %s cannot send id to %s. errno = %d.\n", id, where, errno);
    return;
  }
  if (!(status_ = stream_->endofrecord(1))) {
    dprintfx(D_ALWAYS, "REMOVE_STARTD_FILES: Step %s cannot send transaction to %s. errno = %d.\n", id, where, errno);
    return;
  }
  dprintfx(D_FULLDEBUG, "REMOVE_STARTD_FILES: Step %s successfully sent transaction to Startd on %s.\n", id, where);
}

// Gives up on the fourth call without telling PurgeSchedd, as the destructor does that.
int RmStartdFilesOutboundTransaction::reInit(int) {
  tries_++;
  return _reinit_rc = tries_ <= kMaxTries ? 1 : 0;
}

// ---- JobRemoved (8) ---------------------------------------------------------------------------

JobStatusOutboundTransaction::JobStatusOutboundTransaction(const std::string& stepId)
    : OutboundTransAction(tx::JobRemoved, SOCKET_STREAM), stepId_(stepId) {}

void JobStatusOutboundTransaction::do_command() {
  const char* id = stepId_.c_str();
  dprintfx(D_FULLDEBUG, "Sending status update for step %s to central manager.\n", id);
  stream_->encode();
  string sid = id;
  if (!(status_ = stream_->route(sid))) {
    dprintfx(D_ALWAYS, "Cannot send step id %s to central manager. Will retry.\n", id);
    return;
  }
  int dispatch = 0;
  if (!(status_ = stream_->route(dispatch))) {
    dprintfx(D_ALWAYS,
             "JobStatusOutTx: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n",
             "UNKNOWN", id);
    return;
  }
  if (!(status_ = stream_->endofrecord(1))) {
    dprintfx(D_ALWAYS, "Cannot send endofrecord for step %s to central manager. Will retry.\n", id);
    return;
  }
  // do_command can run again on the same object, while reported_ must rise once per step. With two
  // steps, one counted twice would bring reported_ to 2, and purgeJobs would end the run before
  // the other report had gone out.
  if (!counted_) {
    counted_ = true;
    PurgeSchedd::thePurgeSchedd->removalReported(stepId_);
  }
  int answer = -1;
  // The answer is not used; a missing one does not send the report again.
  recv_ack(*stream_, answer);
  status_ = 1;
}

// ---- JobStatus (63) ---------------------------------------------------------------------------

int StatusUpdateInboundTransaction::commandFilter() {
  const Identity* id = identity();
  if (id != nullptr && peerIsDaemon(*id) == kFilterAccept) return 0;
  dprintfx(D_ALWAYS, "JobStatus refused: %s is not a startd daemon.\n",
           id != nullptr && id->authenticated() ? id->getIdentity().c_str() : "an unauthenticated peer");
  return 1;
}

int StatusUpdateInboundTransaction::set_thread_control() {
  Thread::loseControl();
  return 1;
}

void StatusUpdateInboundTransaction::do_command() {
  const Identity* who = identity();
  // The name comes from the connection's identity, not from the record, so a report is credited to
  // the machine that sent it.
  const std::string machine = who != nullptr ? who->peerMachine().name.c_str() : "";
  const char* from = machine.c_str();
  stream_->decode();
  string sid;
  if (!(status_ = stream_->route(sid))) {
    dprintfx(D_ALWAYS, "Error receiving step id from Startd on %s. errno = %d\n", from, errno);
    return;
  }
  // The dispatch time is read to get past it in the stream; its value is not used.
  int dispatch = 0;
  if (!(status_ = stream_->route(dispatch))) {
    dprintfx(D_ALWAYS, "Error receiving dispatch_time from Startd on %s, for step %s.\n", from, sid.c_str());
    return;
  }
  dprintfx(D_FULLDEBUG, "Received step id %s from Startd on %s.\n", sid.c_str(), from);
  const ElementPtr held = Element::route_decode(*stream_);
  status_ = held != nullptr;
  Status* status = dynamic_cast<Status*>(held.get());
  if (!status_ || status == nullptr) {
    dprintfx(D_ALWAYS, "Error receiving step %s status from Startd on %s. errno = %d\n", sid.c_str(), from, errno);
    // An element of another type decodes well and leaves status_ at 1, so the failure is set by
    // hand.
    status_ = 0;
    return;
  }
  // One skip ends the status record; the connection loop skips the sender's second, empty one.
  if (!(status_ = stream_->skiprecord())) {
    dprintfx(D_ALWAYS, "Error receiving status data for step %s from Startd on %s. errno = %d\n", sid.c_str(), from,
             errno);
    return;
  }
  const std::string stepId = sid.c_str();
  // statusReport checks the report but leaves the machine outstanding; statusTaken settles it once
  // the answer has gone out. If the answer cannot be sent, a repeated report is still accepted,
  // whereas settling first would have that repeat answered with -1.
  const int answer = PurgeSchedd::thePurgeSchedd->statusReport(machine, stepId, *status);
  if (!(status_ = send_ack(*stream_, answer))) return;
  if (answer == 1) PurgeSchedd::thePurgeSchedd->statusTaken(machine, stepId, *status);
}

QV_COMMAND_DRIVER(StatusUpdateInboundTransaction)

/*
 * Serves the requests by which a peer fetches a history file or turns accounting off and on. A
 * command runs on its connection's thread, checks the sender and answers a request it could read
 * with an ack integer, negative for a refusal or for nothing to send. A fetch takes the file's
 * lock through init(), sends the size and the bytes, and ends in complete(), which empties or
 * keeps the file and releases the lock. The two control commands share one body that sets a switch
 * in ScheddHistory.
 */
#include "schedd/ScheddHistoryCommands.h"

#include <strings.h>

#include "qvapi/config/Keyword.h"
#include "qvapi/config/param.h"
#include "qvapi/element/Element.h"
#include "qvapi/element/QvType.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/security/Dce.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/ScheddHistory.h"

// Looks the parameters up on each call and keeps no result, so the answer follows the
// configuration at the time of the request. One match is enough: DCE_ENABLEMENT = yes counts even
// with no mechanism set.
bool scheddSecurityServiceConfigured() {
  const string mechanism = param("SECURITY_MECHANISM");
  return Keyword::boolValue(param("DCE_ENABLEMENT").c_str()) == 1 || mechanismNeedsDce(mechanism.c_str()) ||
         mechanismIsHxSec(mechanism.c_str());
}

// The service check comes first, so a listed administrator is refused too while one is configured.
// Otherwise a missing or unauthenticated identity gives false.
bool scheddSenderIsAdmin(const InboundTransAction& t, const char* fn) {
  if (scheddSecurityServiceConfigured()) {
    dprintfx(D_ALWAYS, "%s: the DCE or HXSEC administrator check is not available; the request is refused\n", fn);
    return false;
  }
  const Identity* id = t.identity();
  return id != nullptr && id->authenticated() && id->isQorvaneAdministrator();
}

// ---- GetHistory ---------------------------------------------------------------------------------

int GetHistoryInboundTransaction::waitsForAck(int version) {
  // The || binds tighter than the ?:, so both ranges select 1: versions 7, 69 and 71 give 1, while
  // 6 and 70 give 0.
  return (version >= 7 && version <= 69) || version > 70 ? 1 : 0;
}

int GetHistoryInboundTransaction::validateFailure() {
  dprintfx(D_ALWAYS, "GET_HISTORY: Validation check failed, returning %d size.\n", -2);
  // The -2 travels where the collector expects the file size, so it reads as "no file".
  status_ = send_ack(*stream_, -2);
  if (!status_) dprintfx(D_ALWAYS, "GET_HISTORY: Cannot send file size.\n");
  return status_;
}

void GetHistoryInboundTransaction::do_command() {
  const char* fn = QV_FUNC;
  int result = 0;
  // Decided here but answered in the switch below, once the request record is consumed. The -3
  // also skips the block that calls init(), which is why its case may return without complete().
  if (!scheddSenderIsAdmin(*this, fn)) {
    dprintfx(D_ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");
    result = -3;
  }
  const int version = remoteVersion();
  int reservations = 0;
  stream_->decode();
  // Peers up to version 89 send no selector; reservations stays 0 and they get the job file. A
  // failed read returns before any lock is taken.
  if (version > 89 && !stream_->route(reservations)) {
    dprintfx(D_ALWAYS, "GET_HISTORY: Cannot receive the history file selector.\n");
    status_ = 0;
    return;
  }
  stream_->skiprecord();

  std::shared_ptr<HistoryFile> file;
  if (result == 0) {
    ScheddHistory& h = ScheddHistory::instance();
    if (reservations) {
      dprintfx(D_ALWAYS, "GET_HISTORY(RES): get reservation history file.\n");
      file = h.reservationFile();
    } else {
      dprintfx(D_ALWAYS, "GET_HISTORY: get job history file.\n");
      file = h.jobFile();
    }
    // init() takes the file's lock for every result; complete() below releases it.
    result = file ? file->init() : -2;
  }

  // Stays 0 unless the collector acks non-zero or its version is not waited for, so a failed send
  // or a lost ack keeps the records.
  int truncate = 0, ack = 0;
  switch (result) {
    case -3:
      status_ = send_ack(*stream_, -3);
      dprintfx(D_ALWAYS, "GET_HISTORY:  User is not authorized. \n");
      return;
    case -2:
      status_ = send_ack(*stream_, -2);
      dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
      break;
    case -1:
      status_ = send_ack(*stream_, -1);
      dprintfx(D_ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
      break;
    default: {
      status_ = send_ack(*stream_, result);
      string why;
      // If the size could not be sent, the transfer is not tried and -2 takes the same error path,
      // which leaves the file as it is.
      int64_t sent = status_ ? NetFile::send(*stream_, file->path().c_str(), &why) : -2;
      if (sent < 0) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
        status_ = 0;
        break;
      }
      dprintfx(D_ALWAYS, "GET_HISTORY: Sent %d bytes.\n", static_cast<int>(sent));
      if (waitsForAck(version)) {
        // The wait for the collector is a socket wait: it gives up thread control, so the
        // schedd's other transactions go on meanwhile (appends wait for the file's lock).
        if (recv_ack(*stream_, ack) && ack != 0) truncate = 1;
      } else {
        dprintfx(D_ALWAYS, "GET_HISTORY: Old Method \n");
        truncate = 1;
      }
      break;
    }
  }
  // Logged once the file is emptied or kept, so the line tells the fetch has ended.
  if (file) file->complete(truncate);
  dprintfx(D_ALWAYS, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", truncate, ack, version);
}

// ---- ControlAccounting, ControlReservationAccounting ---------------------------------------------

namespace {

// The body both switches share: bit names the accounting, what the texts that differ.
void controlAccounting(InboundTransAction& t, QvStream& s, bool reservations, int& status) {
  const char* name = reservations ? "ControlReservationAccountingCommand" : "ControlAccountingCommand";
  s.decode();
  const ElementPtr e = Element::route_decode(s);
  if (e == nullptr) {
    dprintfx(D_ALWAYS, "%s: Error routing control value for %s", dprintf_command(), name);
    status = 0;
    return;
  }
  s.skiprecord();
  // This machine's master switches accounting off while the history's file system is short of
  // space, under its own (daemon) identity; anyone else must be an administrator.
  const Identity* who = t.identity();
  // Tested before the administrator check and enough by itself, so scheddSenderIsAdmin() is not
  // called for the local daemon.
  const bool localDaemon = who != nullptr && peerIsLocalDaemon(*who) == kFilterAccept;
  if (!localDaemon && !scheddSenderIsAdmin(t, name)) {
    dprintfx(D_ALWAYS, "%s: %s refused: the sender is not a Qorvane administrator\n", dprintf_command(), name);
    status = send_ack(s, -3);
    return;
  }
  // An element of another type changes no switch but is still answered with 1: the string "0" does
  // not turn accounting off.
  int value = 0;
  if (e->type() == QV_INTEGER && e->to_int(value)) {
    ScheddHistory& h = ScheddHistory::instance();
    if (value != 0) {
      dprintfx(D_ALWAYS, reservations ? "Request received to resume reservation accounting\n"
                                      : "Request received to resume accounting\n");
    } else {
      dprintfx(D_ALWAYS, reservations ? "Request received to disable reservation accounting\n"
                                      : "Request received to disable accounting\n");
    }
    if (reservations)
      h.setReservationAccounting(value != 0);
    else
      h.setJobAccounting(value != 0);
  }
  status = send_ack(s, 1);
}

}  // namespace

void ControlAccountingCommand::do_command() { controlAccounting(*this, *stream_, false, status_); }

void ControlReservationAccountingCommand::do_command() { controlAccounting(*this, *stream_, true, status_); }

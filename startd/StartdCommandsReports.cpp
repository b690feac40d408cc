/*
 * Carries four reports from the startd to the central manager, each as one outbound transaction
 * with its own retry rule. The two that describe the machine encode it into buffer_ in their
 * constructors, so do_command later sends finished bytes without needing the machine record or its
 * lock. do_command leaves the result in status_, and reInit then says whether another attempt is
 * made. The adapter list also reads back the central manager's settings and shuts the startd down
 * when they differ from the local ones, while the shutdown notice signals a waiting semaphore
 * exactly once.
 */
#include "startd/StartdCommandsReports.h"

#include <errno.h>

#include "qvapi/element/Element.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StepCompletion.h"

namespace {

// These words carry the same origin, destination and transaction number as the transactions below.
// The buffers are encoded on a memory stream of their own, which has to be given its word
// explicitly.
constexpr unsigned kRouteMachineReport = routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo);
constexpr unsigned kRouteAdapterList = routeWord(kOriginStartd, kOriginNegotiator, tx::SendAllAdapters);
// Numbers that tag the pairs in the central manager's answer to the adapter list. 4001 comes
// alone, with no value behind it, and ends the list.
constexpr int kFieldSchedulerType = 17038;
constexpr int kFieldPreemptSupport = 17080;
constexpr int kFieldEndOfPairs = 4001;

// Encodes machine under word into out as it stands.
int encodeRecord(Machine* machine, unsigned word, datum& out) {
  MemoryStream s(&out, QvStream::ENCODE);
  // The word holds for this one record and is put back to 0 whether or not the encoding worked.
  s.setRouteWord(word);
  Element* e = machine;
  int rc = s.route(e) && s.flush();
  s.setRouteWord(0);
  return rc;
}

// Encodes machine under word into out, under the machine record's read lock when it is the
// startd's own record. Returns non-zero on success.
int encodeMachine(Machine* machine, unsigned word, datum& out, bool changeBits) {
  if (machine == nullptr) return 0;
  // Only the startd's own record is locked. A plain Machine is encoded as it is, and changeBits
  // has no effect on it.
  StartdMachine* sm = dynamic_cast<StartdMachine*>(machine);
  if (sm == nullptr) return encodeRecord(machine, word, out);
  sm->readLock(__PRETTY_FUNCTION__);
  if (changeBits) sm->setChangebits();
  int rc = encodeRecord(machine, word, out);
  sm->unlock(__PRETTY_FUNCTION__);
  return rc;
}

}  // namespace

// Takes numbers straight from a peer's answer, so a value outside 0 to 3 yields UNKNOWN rather
// than failing. The result is a string literal and needs no freeing.
const char* schedulerTypeName(int type) {
  switch (type) {
    case 0: return "GANG";
    case 1: return "BACKFILL";
    case 2: return "API";
    case 3: return "QV_DEFAULT";
    default: return "UNKNOWN";
  }
}

const char* preemptSupportName(int type) {
  switch (type) {
    case 0: return "NONE";
    case 1: return "DEFAULT";
    case 2: return "FULL";
    case 3: return "NO_ADAPTER";
    default: return "UNKNOWN";
  }
}

// ---- 20 --------------------------------------------------------------------------------------

SendContextOutboundTransaction::SendContextOutboundTransaction(Startd& startd, Machine* machine)
    : OutboundTransAction(tx::StartdInfo, SOCKET_STREAM), startd_(startd) {
  setRouteNibbles(kOriginStartd, kOriginNegotiator);
  dprintfx(D_STARTD, "SEND_CONTEXT: Preparing machine context buffer to send to central manager.\n");
  // A buffer that could not be made is logged; the report is queued all the same.
  if (!encodeMachine(machine, kRouteMachineReport, buffer_, true))
    dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to buffer machine context.\n");
}

// No answer is read, so a good status_ means only that the buffer and its end of record were sent.
void SendContextOutboundTransaction::do_command() {
  stream_->encode();
  status_ = stream_->route(buffer_);
  if (!status_) {
    dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send machine context to central manager.\n");
    return;
  }
  status_ = stream_->endofrecord(1);
  if (!status_) dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send endofrecord to central manager.\n");
}

int SendContextOutboundTransaction::reInit(int) {
  // budget_ starts at 3, so the calls see 3, 2 and 1 and allow a retry, and the fourth sees 0 and
  // refuses: four attempts with the first. A refusal during shutdown uses up budget too.
  int rc = budget_ > 0 && !startd_.shuttingDownStartd() ? 1 : 0;
  budget_--;
  return _reinit_rc = rc;
}

// ---- 120 -------------------------------------------------------------------------------------

SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(Startd& startd, Machine* machine,
                                                                       int localSchedType, int localPreempt)
    : OutboundTransAction(tx::SendAllAdapters, SOCKET_STREAM),
      startd_(startd),
      localSched_(localSchedType),
      localPreempt_(localPreempt) {
  setRouteNibbles(kOriginStartd, kOriginNegotiator);
  dprintfx(D_STARTD, "SendAllAdapters: Preparing machine object buffer with adapter list only to Central Manager.\n");
  if (!encodeMachine(machine, kRouteAdapterList, buffer_, false))
    dprintfx(D_ALWAYS, "SendAllAdapters: Failed to buffer machine context.\n");
}

void SendAllAdaptersOutboundTransaction::do_command() {
  const char* me = "SendAllAdapters";
  dprintfx(D_STARTD, "SendAllAdapters: Sending machine object buffer with adapter list only to Central Manager.\n");
  stream_->encode();
  if (!stream_->route(buffer_))
    dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send machine's adapter list to Central Manager.\n");
  else if (!stream_->endofrecord(1))
    dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send endofrecord to Central Manager.\n");
  // The answer is read in any case; after a failed send that read fails too.
  stream_->decode();
  // A missing pair leaves the local value, so only an answer that names another type ends
  // the startd.
  int cmSched = localSched_, cmPreempt = localPreempt_;
  // Reads pairs of a field number and an element until the end mark. The value of an unknown field
  // is decoded as well, because the next field number lies behind it. A broken answer returns
  // before the comparison, so it can cause a retry but not a shutdown.
  for (;;) {
    int field = 0;
    if (!stream_->route(field)) {
      dprintfx(D_ALWAYS, "%s: Unable to route data specification.\n", me);
      status_ = 0;
      return;
    }
    if (field == kFieldEndOfPairs) break;
    const ElementPtr value = Element::route_decode(*stream_);
    if (value == nullptr) {
      dprintfx(D_ALWAYS, "%s: Unable to receive data (%d).\n", me, field);
      status_ = 0;
      return;
    }
    int v = 0;
    // A value that does not convert to an int counts like a missing pair. If a field comes twice,
    // the last value that converts wins.
    if (field == kFieldSchedulerType && value->to_int(v)) cmSched = v;
    if (field == kFieldPreemptSupport && value->to_int(v)) cmPreempt = v;
  }
  status_ = stream_->skiprecord();
  if (cmSched == localSched_) {
    dprintfx(D_STARTD, "%s: Central Manager scheduler type, %s, matches local scheduler type, %s.\n", me,
             schedulerTypeName(cmSched), schedulerTypeName(localSched_));
  } else {
    dprintfx(D_ALWAYS, "%s: Central Manager scheduler type, %s, does not match local scheduler type, %s.\n", me,
             schedulerTypeName(cmSched), schedulerTypeName(localSched_));
    dprintfx(D_ALWAYS, "%s: Initiating shutdown.\n", me);
    // The method goes on after this call, so under the backfill scheduler a preemption mismatch is
    // still checked and logged.
    startd_.sigShutdown();
  }
  // Preemption support is compared only when the local scheduler is 1, BACKFILL. With local types
  // 3 and 0 and an answer of 3 and 2, the schedulers match and the differing preemption type is
  // ignored.
  if (localSched_ != 1) return;
  if (cmPreempt == localPreempt_) {
    dprintfx(D_STARTD, "%s: Central Manager preempt support type, %s, matches local preempt support type, %s.\n", me,
             preemptSupportName(cmPreempt), preemptSupportName(localPreempt_));
  } else {
    dprintfx(D_ALWAYS, "%s: Central Manager preempt support type, %s, does not match local preempt support type, %s.\n",
             me, preemptSupportName(cmPreempt), preemptSupportName(localPreempt_));
    dprintfx(D_ALWAYS, "%s: Initiating shutdown.\n", me);
    startd_.sigShutdown();
  }
}

// ---- 27 --------------------------------------------------------------------------------------

StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction(Semaphore* done)
    : OutboundTransAction(tx::StartdShutdown, SOCKET_STREAM), done_(done) {
  setRouteNibbles(kOriginStartd, kOriginNegotiator);
}

// Reached from do_command, reInit and the destructor, so released_ makes sure the semaphore is
// given once. A null done_ means that nobody waits.
void StartdShutdownOutboundTransaction::release() {
  if (released_ || done_ == nullptr) return;
  released_ = true;
  giveDone(*done_);
}

void StartdShutdownOutboundTransaction::do_command() {
  stream_->encode();
  status_ = stream_->endofrecord(1);
  // After a failed send the semaphore is given by reInit or, at the latest, by the destructor.
  if (status_) release();
}

int SendAllAdaptersOutboundTransaction::reInit(int) { return _reinit_rc = startd_.shuttingDownStartd() ? 0 : 1; }

int StartdShutdownOutboundTransaction::reInit(int) {
  release();
  return _reinit_rc = 0;
}

// ---- 108 -------------------------------------------------------------------------------------

RequestMatrixOutboundTransaction::RequestMatrixOutboundTransaction(Startd& startd)
    : OutboundTransAction(tx::RequestMatrixCmd, SOCKET_STREAM), startd_(startd) {
  setRouteNibbles(kOriginStartd, kOriginNegotiator);
}

void RequestMatrixOutboundTransaction::do_command() {
  stream_->encode();
  status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "Error sending RequestMatrixCmd\n");
    return;
  }
  int answer = -1;
  // Only the arrival of the answer decides status_ here; its value is not looked at.
  status_ = recv_ack(*stream_, answer);
  if (!status_) {
    dprintfx(D_ALWAYS, "Unable to receive ACK for RequestMatrixCmd\n");
    return;
  }
  dprintfx(D_FULLDEBUG, "%s: request sent\n", __PRETTY_FUNCTION__);
}

int RequestMatrixOutboundTransaction::reInit(int) {
  // budget_ starts at 2, so two retries follow the first attempt and the third call refuses.
  int rc = budget_ > 0 && !startd_.shuttingDownStartd() ? 1 : 0;
  budget_--;
  return _reinit_rc = rc;
}

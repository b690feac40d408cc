/*
 * Turns a control code into transactions queued for the local schedd and startd. forwardingPlan
 * picks the steps from the code, the occupied slots, the -n setting and the class list.
 * queueOrders takes that snapshot under the slots lock, builds one transaction per step and hands
 * it to its destination's queue. forwardControl enters with the caller's parameters, while
 * sendDrainCommand and sendResumeCommand work back from a destination to a code and supply an
 * empty parameter object.
 */
#include "master/ControlForwarding.h"

#include "master/Master.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/transaction/Destinations.h"

#include "qvapi/base/TransactionNames.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/stream/QvStream.h"

void PlainOrderCommand::do_command() {
  stream_->encode();
  status_ = stream_->endofrecord(1);
}

ParmsOrderCommand::ParmsOrderCommand(int number, CtlParms* parms)
    : OutboundTransAction(number, SOCKET_STREAM), parms_(parms) {
  if (parms_ != nullptr) parms_->get_ref(QV_FUNC_NAME);
}

ParmsOrderCommand::~ParmsOrderCommand() {
  if (parms_ != nullptr) parms_->rel_ref(QV_FUNC_NAME);
}

void ParmsOrderCommand::do_command() {
  stream_->encode();
  Element* e = parms_;
  // A null parameter object short-circuits to status 0, so nothing is routed and the record is
  // left unclosed.
  status_ = e != nullptr && stream_->route(e);
  // A parameter object that did not go out is not closed as a record.
  if (status_) status_ = stream_->endofrecord(1);
}

bool isForwardedCode(int code) { return code >= 4 && code <= 15 && code != 9; }

namespace {

// Destinations of drain and resume: 1 schedd, 2 startd, 3 both.
void plainTo(int dest, int number, const bool occupied[kDaemonSlots], std::vector<ForwardStep>& out) {
  if ((dest == 2 || dest == 3) && occupied[STARTD_DAEMON]) out.push_back({STARTD_DAEMON, number});
  if ((dest == 1 || dest == 3) && occupied[SCHEDD_DAEMON]) out.push_back({SCHEDD_DAEMON, number});
}

}  // namespace

std::vector<ForwardStep> forwardingPlan(int code, const bool occupied[kDaemonSlots], bool noDaemons,
                                        const CtlParms& parms, const char** emptyClassLine) {
  std::vector<ForwardStep> out;
  if (emptyClassLine != nullptr) *emptyClassLine = nullptr;
  const bool startd = occupied[STARTD_DAEMON];
  switch (code) {
    case 4:
    case 5:
    case 6:
      // Code 5 becomes destination 2, so only the startd gets a Drain; code 6 becomes 1, the
      // schedd alone.
      if (!noDaemons) plainTo(code == 4 ? 3 : code == 5 ? 2 : 1, tx::Drain, occupied, out);
      break;
    case 11:
    case 12:
    case 13:
      if (!noDaemons) plainTo(code == 11 ? 3 : code == 12 ? 2 : 1, tx::Resume, occupied, out);
      break;
    case 8:
      if (startd) out.push_back({STARTD_DAEMON, tx::Flush});
      break;
    case 10:
      if (startd) out.push_back({STARTD_DAEMON, tx::SuspendStartd});
      break;
    case 7:
    case 14:
      // Only the first entry is looked at: a list of "" and "B" counts as empty, and its line is
      // reported even when no startd is held.
      if (parms.classList.empty() || parms.classList[0].length() == 0) {
        if (emptyClassLine != nullptr)
          *emptyClassLine =
              code == 7 ? "Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD\n"
                        : "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n";
        break;
      }
      if (startd) out.push_back({STARTD_DAEMON, code == 7 ? tx::DrainClass : tx::ResumeClass});
      break;
    case 15:
      if (startd) out.push_back({STARTD_DAEMON, tx::AcctEventStartd});
      break;
    default: break;
  }
  return out;
}

void Master::forwardControl(int code, CtlParms* parms) {
  if (parms == nullptr) return;
  queueOrders(code, parms);
}

namespace {
// The forwarding code of a drain or resume to dest (1 schedd, 2 startd, 3 both).
int orderCode(bool drain, int dest) { return (drain ? 4 : 11) + (3 - dest); }
}  // namespace

void Master::sendDrainCommand(int dest) {
  // The range check keeps orderCode on drain and resume codes: drain to 1 gives 4 + 2 = 6, but a
  // destination of 0 would give 7, a class order.
  if (dest < 1 || dest > 3) return;
  auto* none = new CtlParms();  // reference counted: never on the stack
  none->get_ref(QV_FUNC_NAME);
  queueOrders(orderCode(true, dest), none);
  none->rel_ref(QV_FUNC_NAME);
}

void Master::sendResumeCommand(int dest) {
  if (dest < 1 || dest > 3) return;
  auto* none = new CtlParms();
  none->get_ref(QV_FUNC_NAME);
  queueOrders(orderCode(false, dest), none);
  none->rel_ref(QV_FUNC_NAME);
}

void Master::queueOrders(int code, CtlParms* parms) {
  parms->get_ref(QV_FUNC_NAME);
  QvMachine* self = localMachine();
  // Held from the snapshot until the last step is queued, so the slots cannot change between
  // planning and queueing.
  MutexLock g(slots_.lock());
  bool occupied[kDaemonSlots];
  for (int i = 0; i < kDaemonSlots; i++) occupied[i] = slots_.at(i) != nullptr;
  const char* emptyLine = nullptr;
  std::vector<ForwardStep> plan = forwardingPlan(code, occupied, opts_.noDaemons > 0, *parms, &emptyLine);
  if (emptyLine != nullptr) dprintfx(D_ALWAYS, "%s", emptyLine);
  for (const ForwardStep& step : plan) {
    OutboundTransAction* tx = nullptr;
    if (step.number == tx::DrainClass || step.number == tx::ResumeClass || step.number == tx::AcctEventStartd)
      tx = new ParmsOrderCommand(step.number, parms);
    else
      tx = new PlainOrderCommand(step.number);
    if (self == nullptr) {
      // Without a local machine there is no queue to own the transaction; taking and dropping a
      // reference disposes of it.
      tx->get_ref(QV_FUNC_NAME);
      tx->rel_ref(QV_FUNC_NAME);
    } else if (step.slot == STARTD_DAEMON) {
      queueStartd(self, tx);
    } else {
      queueSchedd(self, tx);
    }
  }
  // Unlocked first, so that if the release below is the last one, the parameters are destroyed
  // outside the slots lock.
  g.unlock();
  parms->rel_ref(QV_FUNC_NAME);
}

/*
 * Reads a step id and a limit type, finds the step, checks the sender against its machines and
 * answers with one int before acting. Only an accepted report goes on to the soft mark and the
 * relay, both done under the queues hold. The reference that comes with the found step is kept
 * through all of this and given back on each path that has one.
 */
#include "cm/core/CmStepLimit.h"

#include <errno.h>

#include "cm/core/CmTimedQueues.h"
#include "cm/core/cm.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/lib/StepLimit.h"

namespace {

constexpr int kHardType = 2;

}  // namespace

// A peer that is not an authenticated daemon fails before any machine is compared. After that,
// either the connection's machine or the name in the peer's identity may match; an empty name
// matches nothing.
bool StepLimitInboundTransaction::fromStepMachine(const cmStep* step) const {
  const Identity* id = identity();
  if (id == nullptr || !id->authenticated() || !id->isDaemon()) return false;
  const string& peer = id->peerMachine().name;
  for (const cmMachine* m : step->run_mach) {
    if (m == nullptr) continue;
    if (static_cast<const Machine*>(m) == machine() || (peer.length() > 0 && m->name() == peer)) return true;
  }
  return false;
}

void StepLimitInboundTransaction::do_command() {
  stream_->decode();
  if (!stream_->route(stepId_)) {
    dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
    status_ = 0;
    return;
  }
  if (!stream_->route(limitType_)) {
    dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
    status_ = 0;
    return;
  }
  limitName_ = limitType_ == kHardType ? "Hard Wall Clock" : "Soft Wall Clock";
  dprintfx(D_FULLDEBUG, "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
           limitName_.c_str(), stepId_.c_str());

  cm* c = cm::thecm;
  cmStep* step = nullptr;
  if (c != nullptr) {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", QV_FUNC);
    string key(stepId_);
    step = c->global_steppath.find(&key);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", QV_FUNC);
  }
  bool taken = step != nullptr;
  if (!taken) {
    dprintfx(D_ALWAYS, "Step %s not found by StepLimit command.\n", stepId_.c_str());
  } else if (!fromStepMachine(step)) {
    const Identity* id = identity();
    dprintfx(D_ALWAYS, "StepLimit: report for step %s from %s refused: not a daemon of one of the step's machines\n",
             stepId_.c_str(), id != nullptr ? id->getIdentity().c_str() : "an unauthenticated peer");
    taken = false;
  }

  stream_->encode();
  int ack = taken ? 1 : 0;
  // The answer goes out before the relay. If sending it fails, that is logged and kept in status_,
  // but an accepted report is still acted on.
  status_ = stream_->route(ack) && stream_->endofrecord(1);
  if (!status_) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
  if (!taken) {
    // A refused report has found a step and owes its reference; an unknown step has none to give
    // back.
    if (step != nullptr) step->rel_ref(QV_FUNC_NAME);
    return;
  }

  // From here the step was found, which implies that c is not null.
  dprintfx(D_ALWAYS, "Step %s exceeded the %s limit\n", stepId_.c_str(), limitName_.c_str());
  const int kind = limitType_ == kHardType ? StepLimitOutboundTransaction::HARD : StepLimitOutboundTransaction::SOFT;
  // The mark is read by the wall-clock queues under "Update Queues"; the relay reads the
  // step's machines, which change under it too.
  cm::QueuesHold hold(*c, QV_FUNC_NAME);
  if (kind == StepLimitOutboundTransaction::SOFT) step->soft_limit_passed = 1;
  cm_send_step_limit(step, kind, "WallClockHardQueue");
  // The hold ends first, so if this is the last reference the step is not destroyed under the
  // queues lock.
  hold.release();
  step->rel_ref(QV_FUNC_NAME);
}

/*
 * Carries out a request to hold or release job steps. Once the request is decoded, select_steps
 * puts candidates to check_step, which keeps or drops each and marks refusals in refused_. The
 * answer is built from that mark, and process_step then changes the kept steps under the Update
 * Queues lock. Both stages branch on requestWord and origin_, so these must be set before the
 * selection starts.
 */
#include "cm/core/CmUserCmdHold.h"

#include "qvapi/log/debug.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/parms/QvHoldParms.h"

namespace {

constexpr int kHoldBits = Step::MOVE_HOLD | Step::SYSTEM_HOLD | Step::USER_HOLD;

bool willBeHeldWhenIdle(int state) {
  return state == STATE_PENDING || state == STATE_STARTING || state == STATE_RUNNING || state == STATE_VACATE_PENDING;
}

}  // namespace

void HoldCommand::do_command() {
  dprintfx(D_FULLDEBUG, "Got Hold command\n");
  QvHoldParms* p = new QvHoldParms;
  p->get_ref(__PRETTY_FUNCTION__);
  // peerMayRelay reads the origin through this pointer during decoding, when origin_ is not yet
  // set. It is cleared before the request's reference is dropped, so it cannot outlive the
  // request.
  decoding_ = p;
  const int decoded = decodeRequest(p);
  decoding_ = nullptr;
  if (!decoded) {
    dprintfx(D_ALWAYS, "Error found processing Hold command\n");
    status_ = 0;
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  if (p->holdType < USER_HOLD || p->holdType > MOVE_RELEASE) {
    dprintfx(D_ALWAYS, "Unknown hold command type\n");
    status_ = 0;
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  requestWord = p->holdType;
  // The schedd's own request counts as such only from the schedd daemon of a schedd machine.
  // A command of another cluster comes from that schedd too, but speaks for a user.
  origin_ = p->origin == kFromSchedd && fromScheddDaemon() && !remoteRelay() ? kFromSchedd : 0;
  takeLists(*p);
  p->rel_ref(__PRETTY_FUNCTION__);

  if (requestWord == SYSTEM_HOLD && !requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "User %s cannot place steps in system hold\n", requesterText());
    status_ = reply(-1);
    return;
  }
  // The answer waits for the selection: a requester told "sent" must not find that the steps
  // it may not act on were quietly left alone. Selecting takes only each step's read lock.
  std::vector<Step*> steps;
  if (!select_steps(&steps)) {
    status_ = reply(0);
    dprintfx(D_ALWAYS, "Unknown hold command type\n");
    return;
  }
  status_ = reply(refused_ ? -1 : 0);
  CmUserCmdSource& src = source();
  CmUserCmdSource::QueuesHold hold(src, "HoldCommand::do_command");
  process_step_list(&steps);
  // The lock goes before tapCycle, which must be called with no lock held; tapCycle acts on the
  // wish process_step left through wantCycle.
  hold.release();
  src.tapCycle();
}

bool HoldCommand::fromScheddDaemon() const {
  const Identity* id = identity();
  return id != nullptr && id->isDaemon() && source().isScheddMachine(id->peerMachine().name);
}

bool HoldCommand::peerMayRelay() const {
  return UserCommand::peerMayRelay() ||
         (decoding_ != nullptr && decoding_->origin == kFromSchedd && fromScheddDaemon());
}

// Returns 1 to keep the step and 0 to drop it. foundMark is set ahead of the owner test, so a
// refused step still counts as found.
int HoldCommand::check_step(Step* s) {
  if (hostFilterRefuses(s)) return 0;
  foundMark = 1;
  if (origin_ != kFromSchedd && check_permission(userName_, ownerOf(s)) == 0) {
    dprintfx(D_ALWAYS, "User %s cannot hold or release step %s\n", requesterText(), s->id().c_str());
    refused_ = 1;
    return 0;
  }
  Step::readLock(s, __PRETTY_FUNCTION__);
  int ok = 1;
  const int state = s->state();
  if (cm_step_completed_or_removed(state)) {
    dprintfx(D_ALWAYS, "Step %s is completed or removed\n", s->id().c_str());
    ok = 0;
  } else if (requestWord == USER_HOLD || requestWord == SYSTEM_HOLD) {
    if (requestWord == USER_HOLD && (s->flags & Step::USER_HOLD)) {
      dprintfx(D_ALWAYS, "Step %s already on user hold\n", s->id().c_str());
      ok = 0;
    } else if (requestWord == SYSTEM_HOLD && (s->flags & (Step::SYSTEM_HOLD | Step::MOVE_HOLD))) {
      // A move hold blocks a new system hold too: flags 0x2 end here, while 0x10 alone lets the
      // system hold be added.
      dprintfx(D_ALWAYS, "Step %s already on system hold\n", s->id().c_str());
      ok = 0;
    } else if (willBeHeldWhenIdle(state)) {
      dprintfx(D_ALWAYS, "Step %s will be held when next idle\n", s->id().c_str());
    }
  } else if ((s->flags & kHoldBits) == 0) {
    dprintfx(D_ALWAYS, "Step %s not on hold\n", s->id().c_str());
    ok = 0;
  } else if ((s->flags & Step::USER_HOLD) == 0 && origin_ != kFromSchedd && !requesterIsAdministrator()) {
    // Reached when only system or move holds are left, such as flags 0x8. With 0x18 a RELEASE by
    // an ordinary owner passes, and process_step clears 0x10 and leaves 0x8.
    dprintfx(D_ALWAYS, "User %s cannot release step %s from system hold\n", requesterText(), s->id().c_str());
    refused_ = 1;
    ok = 0;
  }
  Step::unlock(s, __PRETTY_FUNCTION__);
  return ok;
}

void HoldCommand::process_step(Step* s) {
  CmUserCmdSource& src = source();
  Step::writeLock(s, __PRETTY_FUNCTION__);
  dprintfx(D_QUEUE, "Holding step %s\n", s->id().c_str());
  // The step leaves its queues before its flags change and goes back only after, so it is filed
  // under its new values.
  src.dequeue(s);
  switch (requestWord) {
    case USER_HOLD: s->flags |= Step::USER_HOLD; break;
    case SYSTEM_HOLD: s->flags |= Step::SYSTEM_HOLD; break;
    case RELEASE:
      // One release undoes one layer: an administrator takes 0x18 to 0x10, and a second release
      // takes that to 0.
      if (requesterIsAdministrator() && (s->flags & (Step::SYSTEM_HOLD | Step::MOVE_HOLD)))
        s->flags &= ~(Step::SYSTEM_HOLD | Step::MOVE_HOLD);
      else
        s->flags &= ~Step::USER_HOLD;
      break;
    case MOVE_RELEASE:
      if (origin_ == kFromSchedd) s->flags &= ~Step::MOVE_HOLD;
      break;
  }
  if ((requestWord == RELEASE || requestWord == MOVE_RELEASE) && (s->flags & kHoldBits) == 0 &&
      s->state() == STATE_IDLE)
    src.replace(s);
  src.requeue(s);
  src.wantCycle();
  src.sendJobFlags(s);
  Step::unlock(s, __PRETTY_FUNCTION__);
}

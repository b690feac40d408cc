/*
 * Serves two administrator requests that favour or unfavour work in the negotiator's queues, one
 * for jobs and steps, the other for all steps of named users. Both decode the request, check the
 * requester, answer, translate the favour word and only then change anything, under a QueuesHold.
 * Because the favour is part of the queues' sort key, steps leave the queues before it changes and
 * are put back afterwards. Changes ask for a negotiation cycle through wantCycle, and the
 * destructors tap for it once the command is over.
 */
#include "cm/core/CmOrderCmd.h"

#include "qvapi/log/debug.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QvFavorjobParms.h"
#include "qvapi/model/parms/QvFavoruserParms.h"

namespace {

constexpr int kOrderedFlag = 0x4;  // the step's favoured bit (cmStep::kOrderedFlag)

// The states in which a user's step waits in the queues the favour orders.
bool waitsInQueues(int state) {
  return state == STATE_IDLE || state == STATE_NOTQUEUED || state == STATE_PREEMPTED || state == STATE_PREEMPT_PENDING;
}

}  // namespace

// Words other than 0 and 1 give -1, which both commands test as a negative requestWord; FAVOUR and
// UNFAVOUR must therefore stay non-negative.
int order_type_of(int favourWord) {
  if (favourWord == 1) return OrderJobCommand::FAVOUR;
  if (favourWord == 0) return OrderJobCommand::UNFAVOUR;
  return -1;
}

// ---- OrderJobCommand ------------------------------------------------------------------------

OrderJobCommand::~OrderJobCommand() { source().tapCycle(); }

// An unreadable request gets no answer and a requester who is not an administrator gets -1. Each
// early return gives back the reference taken on p.
void OrderJobCommand::do_command() {
  dprintfx(D_FULLDEBUG, "Got OrderJob command\n");
  QvFavorjobParms* p = new QvFavorjobParms;
  p->get_ref(__PRETTY_FUNCTION__);
  if (!decodeRequest(p)) {
    dprintfx(D_ALWAYS, "Error found processing OrderJob command\n");
    status_ = 0;
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "Qorvane administrator must issue ORDER_JOB command\n");
    p->rel_ref(__PRETTY_FUNCTION__);
    status_ = reply(-1);
    return;
  }
  // The 0 says only that the request was accepted. The favour word and the lists are examined
  // afterwards, and what goes wrong there shows in the log alone.
  status_ = reply(0);
  requestWord = order_type_of(p->favor);
  jobList = p->jobList;
  stepList = p->stepList;
  p->rel_ref(__PRETTY_FUNCTION__);
  if (requestWord < 0) {
    dprintfx(D_ALWAYS, "Unknown order step command flag\n");
    return;
  }

  std::vector<Step*> steps;
  if (!jobList.empty()) scan_cmdjoblist(&steps);
  if (!stepList.empty()) scan_cmdsteplist(&steps);
  CmUserCmdSource& src = source();
  CmUserCmdSource::QueuesHold hold(src, "OrderJobCommand::do_command");
  process_step_list(&steps);
}

// Returns 1 for a step that the request would change and 0 for one to skip. Favouring a step whose
// 0x4 bit is already set gives 0, so it is not requeued for nothing. foundMark is set first, so a
// skipped step still counts as found.
int OrderJobCommand::check_step(Step* s) {
  foundMark = 1;
  if (cm_step_completed_or_removed(s->state())) {
    dprintfx(D_ALWAYS, "Step %s is completed or removed\n", s->id().c_str());
    return 0;
  }
  const bool ordered = (s->flags & kOrderedFlag) != 0;
  if (requestWord == UNFAVOUR && !ordered) {
    dprintfx(D_ALWAYS, "Step %s not ordered\n", s->id().c_str());
    return 0;
  }
  if (requestWord == FAVOUR && ordered) {
    dprintfx(D_ALWAYS, "Step %s already ordered\n", s->id().c_str());
    return 0;
  }
  // No owner test: only an administrator gets this far.
  return 1;
}

void OrderJobCommand::process_step(Step* s) {
  CmUserCmdSource& src = source();
  Step::writeLock(s, "virtual void OrderJobCommand::process_step(cmStep*)");
  // The bit is a key of the ordered queues: the step leaves them before it changes.
  src.dequeue(s);
  if (requestWord == UNFAVOUR) {
    s->flags &= ~kOrderedFlag;
    dprintfx(D_FULLDEBUG, "Unordered step %s\n", s->id().c_str());
  } else {
    s->flags |= kOrderedFlag;
    dprintfx(D_FULLDEBUG, "Ordered step %s\n", s->id().c_str());
  }
  // The write lock is held from the dequeue to here, so the flag and the step's queue position
  // change together for others who take that lock.
  src.replace(s);
  src.requeue(s);
  src.wantCycle();
  src.sendJobFlags(s);
  Step::unlock(s, "virtual void OrderJobCommand::process_step(cmStep*)");
}

// ---- OrderUserCommand -----------------------------------------------------------------------

OrderUserCommand::~OrderUserCommand() { source().tapCycle(); }

void OrderUserCommand::do_command() {
  dprintfx(D_FULLDEBUG, "Got OrderUser command\n");
  QvFavoruserParms* p = new QvFavoruserParms;
  p->get_ref(__PRETTY_FUNCTION__);
  if (!decodeRequest(p)) {
    dprintfx(D_ALWAYS, "Error found processing OrderUser command\n");
    status_ = 0;
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "Qorvane administrator must issue ORDER_USER command\n");
    p->rel_ref(__PRETTY_FUNCTION__);
    status_ = reply(-1);
    return;
  }
  status_ = reply(0);
  requestWord = order_type_of(p->favor);
  userList = p->userList;
  p->rel_ref(__PRETTY_FUNCTION__);
  if (requestWord < 0) {
    dprintfx(D_ALWAYS, "Unknown order user command flag\n");
    return;
  }
  // Ends before the queues are held, as there is nothing to change.
  if (userList.empty()) {
    dprintfx(D_ALWAYS, "No users in the userlist\n");
    return;
  }

  CmUserCmdSource& src = source();
  CmUserCmdSource::QueuesHold hold(src, "OrderUserCommand::do_command");
  const bool favour = requestWord == FAVOUR;
  // A user named twice is changed once: the second time userOrdered already reports the new mark
  // and the entry is only logged.
  for (const string& user : userList) {
    const bool ordered = src.userOrdered(user);
    if (favour && ordered) {
      dprintfx(D_ALWAYS, "User %s already ordered\n", user.c_str());
      continue;
    }
    if (!favour && !ordered) {
      dprintfx(D_ALWAYS, "User %s not ordered\n", user.c_str());
      continue;
    }
    // Borrowed from user for the log lines of the two passes below, and reset before the loop
    // moves on to the next name.
    orderingUser_ = user.c_str();
    std::vector<Step*> steps = src.userSteps(user);
    order_user_dequeue(&steps);
    // The mark is a key of the idle and group x class queues: it changes only while every
    // step of the user is out of them.
    src.setUserOrdered(user, favour);
    order_user_enqueue(&steps);
    orderingUser_ = "";
    dprintfx(D_FULLDEBUG, favour ? "Ordered user %s\n" : "Unordered user %s\n", user.c_str());
  }
}

// First pass: takes the user's steps out under the old mark. The steps' references are kept, since
// order_user_enqueue needs the same list.
int OrderUserCommand::order_user_dequeue(std::vector<Step*>* steps) {
  CmUserCmdSource& src = source();
  for (Step* s : *steps) {
    Step::writeLock(s, "int OrderUserCommand::order_user_dequeue(Vector<cmStep*>*)");
    dprintfx(D_QUEUE, "Ordering user %s; dequeuing step %s\n", orderingUser_, s->id().c_str());
    // A step in another state, such as a running one, has only its class queues to leave.
    if (waitsInQueues(s->state()))
      src.dequeue(s);
    else
      src.leaveClassQueues(s);
    Step::unlock(s, "int OrderUserCommand::order_user_dequeue(Vector<cmStep*>*)");
  }
  return 0;
}

// Second pass, after the mark has changed. It gives back each step's reference, so it must run
// exactly once for every list that order_user_dequeue went through.
int OrderUserCommand::order_user_enqueue(std::vector<Step*>* steps) {
  CmUserCmdSource& src = source();
  for (Step* s : *steps) {
    Step::writeLock(s, "int OrderUserCommand::order_user_enqueue(Vector<cmStep*>*)");
    dprintfx(D_QUEUE, "Ordering user %s; enqueuing step %s\n", orderingUser_, s->id().c_str());
    src.replace(s);
    // Every step is placed anew, but only those in a waiting state go back into the queues. The
    // state is tested as in the first pass.
    if (waitsInQueues(s->state())) src.requeue(s);
    src.wantCycle();
    Step::unlock(s, "int OrderUserCommand::order_user_enqueue(Vector<cmStep*>*)");
    s->rel_ref(__PRETTY_FUNCTION__);
  }
  // The references are gone, so the pointers must not be used again.
  steps->clear();
  return 0;
}

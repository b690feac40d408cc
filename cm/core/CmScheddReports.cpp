/*
 * Turns the reports a schedd sends over a connection into changes of the negotiator's step
 * records. A report is read off the stream first; after that the queues are held, the step is
 * looked up and its state decides whether it moves. State reports are answered between the reading
 * and the hold, job lists after the hold ends, so no network traffic goes on under the queues'
 * lock. Steps that give up their machines go through leaveMachines, the preemption reports through
 * moveTo. A step that is found comes with a reference, which is dropped while the queues are still
 * held.
 */
#include "cm/core/CmScheddReports.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"

namespace {

// Whether the backfill scheduler runs the cluster (defined below).
bool underBackfill();

// The dispatch time as the logs print it.
string dispatchText(int t) {
  // Zero stands for no dispatch: leaveMachines resets a step's dispatch_time to 0, and readHeader
  // leaves 0 for a sender below version 6.
  string s;
  if (t == 0)
    s = "UNKNOWN";
  else
    s.sprintf("%d", t);
  return s;
}

// Back to Idle (rejected, vacated) or on to a finished state: the machines are given back,
// the job key released, and a cycle is wanted.
void leaveMachines(cm* c, cmStep* step, int state) REQUIRES(c->queuesLock()) {
  // The step leaves its queues while it still has the state it was filed under, and is added again
  // after setState, so that it is filed by the new one.
  c->dequeue_step(step);
  c->release_machines(step);
  int prev = step->previousState();
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(), step_state::name(prev),
           step_state::name(step->state()), step_state::name(state));
  step->setState(state);
  c->drop_immediate(step);
  c->add_step_queue(step);
  if (c->layers().terminateSucceeded) c->layers().terminateSucceeded(step);
  // Clearing the dispatch time makes a repeated report stale. With dispatch_time 1700, a
  // JobVacated carrying 1700 is taken and leaves 0 here; the same report sent again compares 1700
  // with 0 in stepFor and is dropped.
  step->dispatched(0);
  step->dispatch_time = 0;
  c->cycle_wanted.store(1);
}

// The machine a rejection is recorded against: the one the schedd named when it is among the
// step's machines and known; otherwise, for a step of one node, its first machine; "" for no
// record.
string rejectingMachine(cmStep* step, const string& named) {
  // May stay null when the step has no machine at all, which is why each later use tests it.
  cmMachine* first = step->first_machine;
  if (first == nullptr && step->run_mach_count > 0 && !step->run_mach.empty()) first = step->run_mach[0];
  const bool oneNode = step->nodes.count() == 1;
  if (named.length() == 0) return oneNode && first != nullptr ? first->name() : string();
  string name = named;
  bool assigned = false;
  for (cmMachine* m : step->run_mach)
    if (m != nullptr && strcmp(m->name().c_str(), named.c_str()) == 0) assigned = true;
  if (!assigned) {
    dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
             named.c_str(), step->id().c_str());
    // A step of one node can put its own first machine in place of a name that is not assigned to
    // it; with more nodes there is no telling which was meant, so the name is kept and looked up
    // as it came.
    if (oneNode && first != nullptr) name = first->name();
  }
  Machine* m = Machine::find_machine(name.c_str());
  if (m != nullptr) {
    // The lookup was made just to learn that the machine is known; its reference is given back at
    // once because the caller gets the name, not the machine.
    m->rel_ref(__func__);
    return name;
  }
  dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s\n", name.c_str());
  return step->run_mach_count == 1 && first != nullptr ? first->name() : string();
}

}  // namespace

InboundScheddTransAction::InboundScheddTransAction(QvStream& stream, Machine* machine, cm* owner)
    : InboundTransAction(stream, machine), cm_(owner) {}

// The process's object is read when the transaction is built and kept in cm_; underBackfill, in
// contrast, reads cm::thecm at each call.
InboundScheddTransAction::InboundScheddTransAction(QvStream& stream, Machine* machine)
    : InboundScheddTransAction(stream, machine, cm::thecm) {}

InboundScheddTransAction::~InboundScheddTransAction() {
  // The tap does not depend on what the report did. Whether a cycle is wanted was stored in
  // cycle_wanted earlier, and the hold taken in do_command has ended by the time the object goes.
  if (cm_ != nullptr) cm_->tapNegotiatorThread();
}

// Null when the connection has no machine or one that is not a cmMachine. log_trans_start tests
// for this; the command bodies count on a non-null result.
cmMachine* InboundScheddTransAction::schedd() const { return dynamic_cast<cmMachine*>(machine()); }

void InboundScheddTransAction::log_trans_start() {
  InboundTransAction::log_trans_start();
  cmMachine* m = schedd();
  if (m == nullptr) qvexcept("InboundScheddTransAction created with qvmachine NULL.", __FILE__, __LINE__);
  // Only a schedd's own report says its schedd is up (an administrator's JobRemoved does not).
  const Identity* who = identity();
  // A fenced schedd is not marked up by its own reports, so fencing outlasts whatever it still
  // sends.
  if (m->fenced == 0 && who != nullptr && peerIsDaemon(*who) == kFilterAccept) m->schedd_up();
}

void InboundScheddTransAction::receive_steps() {
  cm* c = cm_;
  cmMachine* m = schedd();
  std::vector<cmJob*> jobs;
  // The whole list is read before the queues are held, so a slow sender does not stall other users
  // of the queues. A status other than 1 can leave some jobs already in the vector.
  status_ = c->receive_steps(*stream_, jobs, m);
  if (status_ != 1) {
    // Fault mended: the jobs read before the failure are released, not leaked.
    cm::release_received(jobs, "receive_steps:Deleting cm job %s because the job list could not be read\n");
    return;
  }
  cm::QueuesHold hold(*c, "InboundScheddTransAction::receive_steps");
  // The machine's lock is taken inside the queues' hold and kept just long enough to copy the
  // flag. Since the hold goes on, filing follows the test without letting go of the queues.
  m->lockMachine("InboundScheddTransAction::receive_steps");
  const bool up = m->hasFlag(cmMachine::SCHEDD_UP);
  m->unlockMachine("InboundScheddTransAction::receive_steps");
  if (up) c->process_received_steps(jobs);
  // Ended by hand, ahead of the scope, so that the answer is written without the queues held. The
  // same 1 goes out whether or not the jobs were filed.
  hold.release();
  send_ack(*stream_, 1);
  if (!up) cm::release_received(jobs, "receive_steps:Deleting cm job %s because schedd is down\n");
}

void JobNewCommand::do_command() {
  dprintfx(D_FULLDEBUG, "Got JobNewCmd command from %s\n", schedd()->name().c_str());
  receive_steps();
}

void JobUpdateCommand::do_command() {
  dprintfx(D_FULLDEBUG, "Got JobUpdate command from %s\n", schedd()->name().c_str());
  // A resent job: known steps are reconciled with the report, new ones filed.
  receive_steps();
}

// Returns 1 on success. On 0 the callers set status_ to 0 and return without an answer, so a
// sender gets no 1 for a report that could not be read.
int InboundScheddTransAction::readHeader(const char* report, string& id, int& dispatch) {
  stream_->decode();
  if (!stream_->route(id)) {
    dprintfx(D_ALWAYS, "Cannot receive stepid for %s command\n", report);
    return 0;
  }
  dispatch = 0;
  // A version 5 sender has no such field on the wire; reading it anyway would take the next one,
  // such as JobCompleted's completion code, for the time. The 0 left in its place is not compared,
  // as stepFor tests the same version.
  if (remoteVersion() >= 6 && !stream_->route(dispatch)) {
    dprintfx(D_ALWAYS, "Cannot receive dispatch_time for step %s %s command\n", id.c_str(), report);
    return 0;
  }
  return 1;
}

// Runs with the queues held. findStep hands over a reference, so each refusal after it must drop
// that reference, and a caller that gets a step must drop it when done.
cmStep* InboundScheddTransAction::stepFor(const char* report, const string& id, int dispatch, bool checkDispatch) {
  cmStep* step = cm_->findStep(id);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "Step %s not found by %s command.\n", id.c_str(), report);
    return nullptr;
  }
  // Reports are taken on the sender's word only for its own steps.
  if (step->schedd_machine != schedd()) {
    dprintfx(D_ALWAYS, "%s command from %s names step %s of another schedd; ignored.\n", report,
             schedd()->name().c_str(), id.c_str());
    step->rel_ref(QV_FUNC_NAME);
    return nullptr;
  }
  // The dispatch time ties a report to one run of the step. If the step was dispatched at 1700,
  // vacated, and dispatched again at 1900, a late report with 1700 is logged and leaves the second
  // run alone.
  if (checkDispatch && remoteVersion() >= 6 && dispatch != step->dispatch_time) {
    dprintfx(D_ALWAYS, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n", id.c_str(),
             dispatchText(step->dispatch_time).c_str(), dispatchText(dispatch).c_str());
    step->rel_ref(QV_FUNC_NAME);
    return nullptr;
  }
  return step;
}

void JobStartedCommand::do_command() {
  dprintfx(D_LOCKING, "Got JobStarted command\n");
  string id;
  int dispatch = 0;
  if (!readHeader("JobStarted", id, dispatch)) {
    status_ = 0;
    return;
  }
  // Answered before the queues are waited for, so the 1 says that the report was read, not that
  // the step moved.
  send_ack(*stream_, 1);
  dprintfx(D_FULLDEBUG, "Got JobStarted command for %s errorCode %d \n", id.c_str(), 1);
  cm* c = cm_;
  cm::QueuesHold hold(*c, "JobStartedCommand::do_command");
  if (cmStep* step = stepFor("JobStarted", id, dispatch, true)) {
    // A repeated JobStarted finds the step already Running and ends in the log line, without a
    // second startSucceeded call.
    if (step->state() == STATE_PENDING || step->state() == STATE_STARTING) {
      c->change_state(step, STATE_RUNNING);
      // A preemption ordered while it was starting is carried out now.
      if (underBackfill() && c->layers().startSucceeded) c->layers().startSucceeded(step);
      c->cycle_wanted.store(1);
    } else {
      dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", id.c_str());
    }
    step->rel_ref("JobStartedCommand::do_command");
  }
}

void JobRejectedCommand::do_command() {
  dprintfx(D_LOCKING, "Got JobRejected command\n");
  string id, rejecter;
  int dispatch = 0;
  if (!readHeader("JobRejected", id, dispatch)) {
    status_ = 0;
    return;
  }
  if (!stream_->route(rejecter)) {
    dprintfx(D_ALWAYS, "Cannot receive rejecting machine name for JobRejected command for step %s\n", id.c_str());
    status_ = 0;
    return;
  }
  // An empty name is no failure: rejectingMachine can still fall back on the first machine of a
  // step of one node.
  if (rejecter.length() == 0)
    dprintfx(D_ALWAYS, "Rejecting machine name associated with JobRejectedCommand is NULL, will attempt to continue\n");
  send_ack(*stream_, 1);
  dprintfx(D_FULLDEBUG, "Got JobRejected command for %s on machine %s\n", id.c_str(), rejecter.c_str());
  cm* c = cm_;
  cm::QueuesHold hold(*c, "JobRejectedCommand::do_command");
  if (cmStep* step = stepFor("JobRejected", id, dispatch, true)) {
    if (heldOnMachines(step->state())) {
      // With an external scheduler no mark is made, yet the step goes back to Idle below just the
      // same.
      const string name = c->external_scheduler() == 0 ? rejectingMachine(step, rejecter) : string();
      if (name.length() > 0) {
        // The machine is passed over for this step until the reject queue lets the mark go.
        if (step->rejectedAt(name) != 0) {
          // A second quick rejection by the same machine: the first mark stands.
          dprintfx(D_ALWAYS, "Job %s for machine %s already in reject queue.\n", id.c_str(), name.c_str());
        } else {
          // One clock reading serves both the step's own list and the queue's record, so the two
          // carry the same time for the same rejection.
          const time_t now = qv_time();
          step->rejected_machs.insert(step->rejected_machs.begin(), cmStep::Rejection{name, now});
          auto* record = new RejectedStepMach(step, name, now);
          // This reference keeps the record alive across enqueue. Once it is dropped the record is
          // not touched again; the log line uses the local names.
          record->get_ref("JobRejectedCommand::do_command");
          c->rejectQueue.enqueue(record);
          record->rel_ref("JobRejectedCommand::do_command");
          dprintfx(D_ALWAYS, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n", id.c_str(),
                   name.c_str());
        }
      }
      // Reached with or without a mark, so a rejection that cannot be pinned on a machine still
      // frees the step's machines.
      leaveMachines(c, step, STATE_IDLE);
    } else {
      dprintfx(D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n", id.c_str());
    }
    step->rel_ref("JobRejectedCommand::do_command");
  }
}

void JobVacatedCommand::do_command() {
  dprintfx(D_LOCKING, "Got JobVacated command\n");
  string id;
  int dispatch = 0;
  if (!readHeader("JobVacated", id, dispatch)) {
    status_ = 0;
    return;
  }
  send_ack(*stream_, 1);
  dprintfx(D_FULLDEBUG, "Got JobVacated command for %s\n", id.c_str());
  cm* c = cm_;
  cm::QueuesHold hold(*c, "JobVacatedCommand::do_command");
  if (cmStep* step = stepFor("JobVacated", id, dispatch, true)) {
    if (heldOnMachines(step->state())) {
      // Set before leaveMachines, so the step already carries the mark when it is filed again as
      // Idle.
      step->vacated = 1;
      leaveMachines(c, step, STATE_IDLE);
    } else {
      dprintfx(D_ALWAYS,
               "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume pending by "
               "JobVacated command.\n",
               id.c_str());
    }
    step->rel_ref("JobVacatedCommand::do_command");
  }
}

// 0 lets the report in, 1 refuses it. Administrators are let in here for whatever step they name;
// do_command then decides which steps they may change. Others get the daemon test and its log
// line.
int JobRemovedCommand::commandFilter() {
  const Identity* id = identity();
  if (id != nullptr && peerIsAdministrator(*id) == kFilterAccept) return 0;
  return InboundScheddTransAction::commandFilter();
}

cmStep* JobRemovedCommand::fencedStep(const string& id) {
  const Identity* who = identity();
  if (who == nullptr || peerIsAdministrator(*who) != kFilterAccept) return nullptr;
  cmStep* step = cm_->findStep(id);
  if (step == nullptr) return nullptr;
  cmMachine* owner = step->schedd_machine;
  // An owner that is the sending machine itself is left to the ordinary path through stepFor. For
  // an administrator on machine A, a step of B is returned if B's fenced is nonzero; with 0 the
  // result is null and the reference is dropped.
  if (owner == nullptr || owner == schedd() || owner->fenced == 0) {
    step->rel_ref(QV_FUNC_NAME);
    return nullptr;
  }
  dprintfx(D_ALWAYS, "JobRemoved command from administrator %s for step %s of fenced schedd %s.\n",
           who->getIdentity().c_str(), id.c_str(), owner->name().c_str());
  return step;
}

void JobRemovedCommand::do_command() {
  dprintfx(D_LOCKING, "Got JobRemoved command\n");
  string id;
  int dispatch = 0;
  if (!readHeader("JobRemoved", id, dispatch)) {
    status_ = 0;
    return;
  }
  send_ack(*stream_, 1);
  dprintfx(D_FULLDEBUG, "Got JobRemoved command for %s\n", id.c_str());
  cm* c = cm_;
  cm::QueuesHold hold(*c, "JobRemovedCommand::do_command");
  cmStep* step = fencedStep(id);
  const Identity* who = identity();
  // A sender who passed the filter just as an administrator ends in the refusal below unless
  // fencedStep found the step. A daemon falls back on stepFor, which takes steps of its own schedd
  // and here does not compare the dispatch time.
  if (step == nullptr && who != nullptr && peerIsDaemon(*who) == kFilterAccept)
    step = stepFor("JobRemoved", id, dispatch, false);
  else if (step == nullptr)
    dprintfx(D_ALWAYS, "JobRemoved command from %s for step %s refused: not a step of a fenced schedd.\n",
             who != nullptr ? who->getIdentity().c_str() : "an unauthenticated peer", id.c_str());
  if (step != nullptr) {
    // Kept from before the move, because leaveMachines overwrites the state and the last test
    // needs the old one. Running goes to Removed, and a second JobRemoved then makes it Canceled;
    // Remove Pending passes through Removed to Canceled in a single report.
    int state = step->state();
    if (state == STATE_REMOVED) {
      step->setState(STATE_CANCELED);
    } else if (state == STATE_COMPLETED || state == STATE_CANCELED || state == STATE_NOTRUN) {
      dprintfx(D_ALWAYS, "Step %s found already completed by JobRemoved command.\n", id.c_str());
    } else {
      // A completion time that is already set is kept.
      if (step->completionTime == 0) step->completionTime = qv_time();
      leaveMachines(c, step, STATE_REMOVED);
      if (state == STATE_REMOVE_PENDING) step->setState(STATE_CANCELED);
    }
    step->rel_ref("JobRemovedCommand::do_command");
  }
}

void JobCompletedCommand::do_command() {
  dprintfx(D_LOCKING, "Got JobCompleted command\n");
  string id;
  int dispatch = 0;
  if (!readHeader("JobCompleted", id, dispatch)) {
    status_ = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "Got JobCompleted command for %s\n", id.c_str());
  int code = 1000;
  if (!stream_->route(code)) {
    dprintfx(D_ALWAYS, "Cannot receive JobCompleted completion code for step %s\n", id.c_str());
    // Set again because a failed read may have changed the variable. Unlike a bad header, a
    // missing code does not fail the report: the step still completes, so its machines are not
    // held for want of a number.
    code = 1000;
  }
  send_ack(*stream_, 1);
  cm* c = cm_;
  cm::QueuesHold hold(*c, "JobCompletedCommand::do_command");
  if (cmStep* step = stepFor("JobCompleted", id, dispatch, true)) {
    int state = step->state();
    // Remove Pending counts too: a step that finished before its removal was carried out ends as
    // Completed.
    if (heldOnMachines(state) || state == STATE_REMOVE_PENDING) {
      step->completionCode = code;
      leaveMachines(c, step, STATE_COMPLETED);
    } else {
      dprintfx(D_ALWAYS,
               "Step %s found neither pending, starting, running, preempted, preempt pending, resume pending, nor "
               "remove pending by JobCompleted command.\n",
               id.c_str());
    }
    step->rel_ref("JobCompletedCommand::do_command");
  }
}

namespace {

bool underBackfill() {
  cm* c = cm::thecm;
  return c != nullptr && c->scheduler() != nullptr && c->scheduler()->kind() == Scheduler::BACKFILL;
}

// The state change as the logs show it, with the queue move when asked.
void moveTo(cm* c, cmStep* step, int state, bool requeue) REQUIRES(c->queuesLock()) {
  // Logged before setState, while the step can still tell its previous and current states.
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
           step_state::name(step->previousState()), step_state::name(step->state()), step_state::name(state));
  // Leaving the queues comes before the state change and filing after it, as in leaveMachines, but
  // the machines and the dispatch time are kept.
  if (requeue) c->dequeue_step(step);
  step->setState(state);
  if (requeue) c->add_step_queue(step);
}

}  // namespace

void PreemptionReport::do_command() {
  const char* name = report();
  dprintfx(D_LOCKING, "Got %s command\n", name);
  stream_->decode();
  string id;
  if (!stream_->route(id)) {
    dprintfx(D_ALWAYS, "Got %s command for %s\n", name, id.c_str());
    dprintfx(D_ALWAYS, "Cannot receive stepid for %s command\n", name);
    status_ = 0;
    return;
  }
  // These reports carry nothing more that is used, so the rest of the record is passed over before
  // the answer.
  stream_->skiprecord();
  send_ack(*stream_, 1);
  dprintfx(D_FULLDEBUG, "Got %s command for %s errorCode %d \n", name, id.c_str(), 1);
  cm* c = cm_;
  const string who = string(name) + "Command::do_command";
  cm::QueuesHold hold(*c, who.c_str());
  if (cmStep* step = stepFor(name, id, 0, false)) {
    // The lock order is queues first, then the step. The step is unlocked before its reference is
    // dropped, since that reference is what keeps it alive here.
    Step::writeLock(step, who.c_str());
    apply(step);
    Step::unlock(step, who.c_str());
    step->rel_ref(who.c_str());
  }
}

// Unchecked by the thread-safety analysis: do_command holds "Update Queues" around apply.
void JobPreemptedInboundTransaction::apply(cmStep* step) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm_;
  if (step->state() != STATE_PREEMPT_PENDING) {
    dprintfx(D_ALWAYS, "Step %s not found in preempt pending state by JobPreempted command.\n", step->id().c_str());
    return;
  }
  // Preempt Pending and Preempted are filed in the same queues.
  moveTo(c, step, STATE_PREEMPTED, false);
  dprintfx(D_FULLDEBUG, "Step %s state changed to preempted\n", step->id().c_str());
  // Called after the move, so it sees the step as Preempted.
  c->note_preempted(step);
}

// Unchecked as JobPreemptedInboundTransaction::apply.
void JobResumedInboundTransaction::apply(cmStep* step) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm_;
  if (step->state() != STATE_RESUME_PENDING) {
    dprintfx(D_ALWAYS, "Step %s not found in resume pending state by JobResumed command.\n", step->id().c_str());
    return;
  }
  if (underBackfill()) {
    // The time spent preempted is not held against the step's wall-clock limits. The end
    // times move before the step is filed again, so the limit queues file it by the new ones.
    const long long span = static_cast<long long>(qv_time()) - static_cast<long long>(step->preempt_time);
    if (span > 0) {
      // The adjusting calls are given an int, so a longer span is cut to INT_MAX rather than
      // wrapped.
      const int secs = span > INT_MAX ? INT_MAX : static_cast<int>(span);
      step->adj_expected_end_time(secs);
      step->adj_soft_limit_end_time(secs);
    }
  }
  moveTo(c, step, STATE_RUNNING, true);
  // Comes after moveTo, so the wall-clock queue is managed with the step already Running and its
  // end times moved.
  if (underBackfill() && c->scheduler() != nullptr) c->scheduler()->manage_wallclockqueue(step);
  // A preemption ordered while it was resuming is carried out now.
  if (underBackfill() && c->layers().startSucceeded) c->layers().startSucceeded(step);
}

// Unchecked as JobPreemptedInboundTransaction::apply.
void JobStartingInboundTransaction::apply(cmStep* step) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm_;
  if (step->state() != STATE_RESUME_PENDING) {
    dprintfx(D_ALWAYS, "Step %s not found in resume pending state by JobStarting command.\n", step->id().c_str());
    return;
  }
  // No end time is moved here, unlike in JobResumed. The step waits in Starting until a JobStarted
  // report takes it on to Running.
  moveTo(c, step, STATE_STARTING, true);
}

/*
 * Takes an administrator's request to move a job to another cluster, checks that the job's steps
 * may move, and passes the work on to the job's schedd. The requester first gets a reply code; a
 * refusal because of a step's condition follows separately through sendMoveReturn. Steps are
 * checked and marked under one hold of the queues lock, and none is marked unless all pass. The
 * schedd order is queued after that lock is released.
 */
#include "cm/core/CmMoveCmd.h"

#include "cm/core/CmStep.h"
#include "cm/core/CmStepOrders.h"
#include "cm/core/cm.h"
#include "qvapi/log/debug.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QvMoveJobParms.h"

namespace {

constexpr const char* kCommand = "qvmovejob";

// The states in which a step may be moved; any other state refuses the whole job.
bool idleLike(int state) { return state == STATE_IDLE || state == STATE_HOLD || state == STATE_NOTQUEUED; }

}  // namespace

MoveJobInboundTransaction::~MoveJobInboundTransaction() {
  // The steps found by the scan stay referenced until here, so do_command can use them after the
  // queues lock is gone.
  release_refs(&steps_);
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

// Accepts whatever step it is handed; whether the step may move is decided later, in
// process_step_list.
int MoveJobInboundTransaction::check_step(Step*) {
  foundMark = 1;
  return 1;
}

void MoveJobInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "Got MoveJob command\n");
  QvMoveJobParms* p = new QvMoveJobParms;
  // This method's own reference; each way out below has to give it back.
  p->get_ref(__PRETTY_FUNCTION__);
  if (!decodeRequest(p)) {
    dprintfx(D_ALWAYS, "Error found processing MoveJob command\n");
    status_ = 0;
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  jobList = {p->jobId};
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "Qorvane administrator must issue MoveJob command\n");
    p->rel_ref(__PRETTY_FUNCTION__);
    status_ = reply(-1);
    return;
  }
  scan_cmdjoblist(&steps_);
  if (steps_.empty()) {
    dprintfx(D_ALWAYS, "Job %s does not exist.\n", p->jobId.c_str());
    p->rel_ref(__PRETTY_FUNCTION__);
    status_ = reply(-2);
    return;
  }
  // 0 says only that the request was allowed and the job exists. The steps are not checked yet.
  status_ = reply(0);
  dprintfx(D_ALWAYS, "User %s requested to move job %s to cluster %s\n", requesterText(), p->jobId.c_str(),
           p->targetCluster.c_str());
  cm* c = cm::thecm;
  if (c == nullptr) {
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  cm::QueuesHold hold(*c, "MoveCommand::do_command");
  const int rc = process_step_list(&steps_, p);
  if (rc == 0) {
    // Every step may move: each takes the move hold, so none is dispatched meanwhile.
    const char* me = "int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>*, QvMoveJobParms*)";
    for (Step* s : steps_) {
      auto* cs = dynamic_cast<cmStep*>(s);
      if (cs == nullptr) continue;
      Step::writeLock(s, me);
      // Taken out and put back around the flag change, so that the step is queued anew with
      // MOVE_HOLD already set.
      c->dequeue_step(cs);
      s->flags |= Step::MOVE_HOLD;
      c->add_step_queue(cs);
      Step::unlock(s, me);
    }
    c->cycle_wanted.store(1);
  }
  hold.release();
  if (rc == 0) {
    std::vector<cmStep*> steps;
    for (Step* s : steps_)
      if (auto* cs = dynamic_cast<cmStep*>(s)) steps.push_back(cs);
    // The request names a single job, so the first step's schedd stands for all of them.
    cmMachine* schedd = steps.empty() ? nullptr : steps[0]->schedd_machine;
    if (schedd != nullptr) {
      // The order holds the request and the steps from here on.
      auto* order = new MoveJobCommand(p, schedd, steps);
      queueMoveOrder(schedd, order);
    } else {
      dprintfx(D_ALWAYS, "Job %s has no schedd machine; it is not moved.\n", p->jobId.c_str());
    }
    if (c->cycle_wanted.load() == 1) {
      dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
      c->tapNegotiatorThread();
    }
  }
  p->rel_ref(__PRETTY_FUNCTION__);
}

// Stops at the first step that cannot move. With one idle and one running step the second gives
// -32, and the idle one stays unmarked because the caller sets MOVE_HOLD only on 0.
int MoveJobInboundTransaction::process_step_list(std::vector<Step*>* steps, QvMoveJobParms* parms) {
  string text;
  int rc = 0;
  for (Step* s : *steps) {
    Job* job = s->job();
    const string jid = job != nullptr ? job->id() : string("");
    if (job != nullptr && job->type == Job::INTERACTIVE) {
      text.sprintf("%s: 2512-385 Cannot move job %s because interactive jobs cannot be moved.\n", kCommand,
                   jid.c_str());
      rc = -1;
      break;
    }
    // Catches a repeated request: after a first one the steps are still idle-like but carry
    // MOVE_HOLD. The code is -32 as for a busy step, so only the text tells the two apart.
    if (idleLike(s->state()) && (s->flags & Step::MOVE_HOLD)) {
      text.sprintf("%s: 2512-388 Cannot move job %s because the job is already in the process of being moved.\n",
                   kCommand, jid.c_str());
      rc = -32;
      break;
    }
    if (!idleLike(s->state())) {
      text.sprintf("%s: 2512-383 Cannot move job %s because step %s is not in an idle state, current state is %s.\n",
                   kCommand, jid.c_str(), s->id().c_str(), step_state::name(s->state()));
      rc = -32;
      break;
    }
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s", text.c_str());
    // The earlier reply was already 0, so this is how the requester learns of the refusal.
    sendMoveReturn(*parms, rc, text);
    return rc;
  }
  return 0;
}

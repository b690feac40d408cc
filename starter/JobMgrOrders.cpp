// The serial manager's orders: termination, completion, suspend and resume, preemption and
// limits, and the signals that carry them to the step's processes.
#include "starter/JobMgr.h"

#include "qvapi/model/CkptParms.h"

#include <signal.h>
#include <string.h>

#include "qvapi/log/dprintf.h"
#include "qvapi/model/CkptParms.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "starter/Starter.h"
#include "starter/StepChild.h"

bool JobMgr::ignoredWhenTerminated(const char* order) {
  if (status_ == nullptr || !status_->isTerminated()) return false;
  dprintfx(D_STARTER, "%s %s order is being ignored, step is already in a terminated state (%s).\n", Starter::step_id,
           order, Status::stateName(status_->state()));
  return true;
}

void JobMgr::stepTerminated(const string& msg, int code) {
  if (preemptedFrom_ >= 0) preemptedFrom_ = -1;
  status_->state(code);
  status_->setMessage(msg.c_str(), Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s %s", Starter::step_id, msg.c_str());
  ordered_ = true;
  terminated_ = true;
}

namespace {

// One row per termination order: its name in the log line of an ignored order, its word in
// the step's message, the status it records and the signal the step's processes get. A flush
// would checkpoint a checkpointing step first; checkpoints are not built, so it vacates.
struct TerminationOrderRow {
  const char* name;
  const char* word;
  int status;
  int signal;
};

// Indexed by JobMgr::TerminationOrder.
constexpr TerminationOrderRow kTerminationOrders[JobMgr::FLUSH + 1] = {
    {"Vacate", "vacate", Status::VACATED_2, SIGTERM},  // VACATE
    {"Remove", "remove", Status::REMOVED, SIGTERM},    // REMOVE
    {"Reject", "reject", Status::REJECTED, SIGTERM},   // REJECT
    {"Kill", "kill", Status::REMOVED, SIGQUIT},        // KILL
    {"Flush", "flush", Status::VACATED_2, SIGTERM},    // FLUSH
};

}  // namespace

void JobMgr::terminationOrder(TerminationOrder order) {
  const TerminationOrderRow& row = kTerminationOrders[order];
  if (status_ == nullptr || ignoredWhenTerminated(row.name)) return;
  if (order == FLUSH && step_->stepVars().checkpoint != StepVars::CHECKPOINT_NO) {
    // A checkpointable step is checkpointed first; the checkpoint's end vacates it, whether
    // the checkpoint succeeded or not.
    if (ckptRunning()) {
      dprintfx(D_ALWAYS,
               "%s Flush order received but checkpoint is already in progress, step will be vacated after "
               "checkpoint completes.\n",
               Starter::step_id);
      statusMgr_->ckptMarks().vacateAfter = true;
      // A suspend stopped the checkpoint program with the tasks; left stopped it would never
      // end, and the step would wait for ever. It runs on, the tasks stay stopped.
      signalCkptStarter(SIGCONT);
      return;
    }
    step_->ckptOrderType = CkptParms::CKPT_AND_FLUSH;
    if (runCkptProcess(CkptParms::CKPT_AND_FLUSH)) statusMgr_->ckptMarks().endsStep = true;
    return;
  }
  stepTerminated(format("%s: Received %s order, step will be terminated.\n", programName_.c_str(), row.word),
                 row.status);
  terminateStep(row.signal);
}

void JobMgr::completeOrder() {
  dprintfx(D_ALWAYS, "%s Received complete job order.\n", Starter::step_id);
  if (status_ == nullptr || ignoredWhenTerminated("Complete")) return;
  if (preemptedFrom_ >= 0) preemptedFrom_ = -1;
  status_->state(Status::COMPLETED);
  ordered_ = true;
  terminated_ = true;
  terminateStep(SIGTERM);
}

void JobMgr::suspendOrder() {
  dprintfx(D_ALWAYS, "%s Received suspend order.\n", Starter::step_id);
  if (status_ == nullptr || ignoredWhenTerminated("Suspend")) return;
  if (children_.empty()) {
    dprintfx(D_STARTER, "%s Suspending step with no active processes, state is %s.\n", Starter::step_id,
             Status::stateName(status_->state()));
  } else {
    dprintfx(D_STARTER, "%s Suspending step with active process count = %d.\n", Starter::step_id, processCount());
    signalStep(SIGSTOP);
  }
  if (status_->state() != Status::SUSPENDED) status_->state(Status::SUSPENDED);
}

void JobMgr::resumeOrder() {
  dprintfx(D_ALWAYS, "%s Received resume order.\n", Starter::step_id);
  if (status_ == nullptr || ignoredWhenTerminated("Resume")) return;
  if (children_.empty()) {
    dprintfx(D_STARTER, "%s Resuming step with no active processes, state is %s.\n", Starter::step_id,
             Status::stateName(status_->state()));
  } else {
    dprintfx(D_STARTER, "%s Resuming step with active process count = %d.\n", Starter::step_id, processCount());
    signalStep(SIGCONT);
  }
  if (status_->state() == Status::SUSPENDED) {
    int back = status_->previousState();
    status_->state(back);
    status_->clearMessages();
    dprintfx(D_ALWAYS, "%s Step status changed from %s to %s.\n", Starter::step_id,
             Status::stateName(Status::SUSPENDED), Status::stateName(back));
  }
}

void JobMgr::preemptOrder() {
  dprintfx(D_STARTER, "%s Received PREEMPT JOB command.\n", Starter::step_id);
  if (status_ == nullptr || status_->isTerminated() || preemptedFrom_ >= 0) return;
  preemptedFrom_ = status_->state();
  if (!children_.empty()) signalStep(SIGSTOP);
  setState(Status::PREEMPTED);
}

void JobMgr::unpreemptOrder() {
  dprintfx(D_STARTER, "%s Received RESUME JOB command.\n", Starter::step_id);
  if (status_ == nullptr || preemptedFrom_ < 0) return;
  int back = preemptedFrom_;
  preemptedFrom_ = -1;
  if (!children_.empty()) signalStep(SIGCONT);
  status_->state(back);
  if (!status_->isTerminated()) report();
}

void JobMgr::limitExceeded(int type, const QvLimit& limit) {
  if (type < 0 || type > 5) return;
  const char* label = limit.name();
  bool hard = type % 2 == 0;
  if (status_ == nullptr || status_->isTerminated()) {
    dprintfx(D_STARTER,
             "%s %s %s limit has been exceeded but is being ignored because step is already in a terminated "
             "state (%s).\n",
             Starter::step_id, hard ? "hard" : "soft", label,
             status_ != nullptr ? Status::stateName(status_->state()) : "UNKNOWN");
    return;
  }
  long long soft = static_cast<long long>(limit.soft()), hardv = static_cast<long long>(limit.hard());
  if (type == 4) statusMgr_->ckptMarks().hardLimit = true;
  if (hard) {
    stepTerminated(format("%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName_.c_str(), label,
                          soft, hardv),
                   Status::REMOVED);
    terminateStep(hardLimitSignal());
    return;
  }
  string msg = format("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName_.c_str(), label,
                      soft, hardv);
  status_->setMessage(msg.c_str(), Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s %s", Starter::step_id, msg.c_str());
  if (type == 5) {
    // A checkpoint that takes too long is interrupted; the step itself goes on.
    statusMgr_->ckptMarks().softLimit = true;
    softCkptLimitExceeded();
    return;
  }
  // A task that dies of the SIGXCPU sent here was ended by this system, not by its own limit.
  if (!children_.empty()) statusMgr_->softLimitSignalled();
  if (children_.empty())
    terminateStep(SIGXCPU);
  else
    signalMaster(SIGXCPU);
}

void JobMgr::limitSignalEnd(int sig) {
  if (sig == SIGXCPU && statusMgr_->wasSoftLimitSignalled()) {
    // The soft limit this starter signalled ended the task; its message is already set.
    status_->state(Status::REMOVED);
    return;
  }
  // The kernel's own process limit (cpu_limit, file_limit) ended the task.
  const bool cpu = sig == SIGXCPU;
  const QvLimit& l = cpu ? static_cast<const QvLimit&>(step_->stepVars().cpuLimit)
                         : static_cast<const QvLimit&>(step_->stepVars().fileLimit);
  const char* label = cpu ? "cpu" : "file";
  long long soft = static_cast<long long>(l.soft()), hard = static_cast<long long>(l.hard());
  string msg =
      format("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName_.c_str(), label, soft, hard);
  status_->setMessage(msg.c_str(), Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", Starter::step_id, label, soft,
           hard);
  status_->state(Status::COMPLETED);
}

void JobMgr::terminateStep(int sig) {
  if (children_.empty()) {
    dprintfx(D_STARTER, "%s Terminating step with no active processes, state is %s.\n", Starter::step_id,
             Status::stateName(status_->state()));
    // Nothing is left whose exit would lead into the closing stages: they run now.
    cleanupJob();
    return;
  }
  dprintfx(D_STARTER, "%s Terminating step with active process count = %d.\n", Starter::step_id, processCount());
  // A running checkpoint program is interrupted (SIGINT in place of SIGKILL), so it can leave
  // no half-written generation behind.
  if (ckptChild_ != nullptr) {
    const int toCkpt = sig == SIGKILL ? SIGINT : sig;
    dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", Starter::step_id, toCkpt, "checkpoint",
             static_cast<int>(ckptChild_->pid()));
    signalProcess(ckptChild_->pid(), toCkpt);
    // A stopped checkpoint program, too, must run to see the signal.
    signalProcess(ckptChild_->pid(), SIGCONT);
  }
  // The user's programs get their signal; the administrator's prolog and epilog, and the
  // checker, are left to finish so the closing stages still run in order.
  for (StepChild* c : children_) {
    if (c->stage() != MASTER && c->stage() != TASK && c->stage() != UE_PROLOG && c->stage() != UE_EPILOG) continue;
    const char* what = c->stage() == MASTER ? "the master task"
                       : c->stage() == TASK ? "the task"
                                            : "the user environment";
    dprintfx(D_ALWAYS, "%s Sending signal %d to %s process (%d).\n", Starter::step_id, sig, what,
             static_cast<int>(c->pid()));
    c->killGroup(sig);
    // A stopped task must run to see the signal.
    c->killGroup(SIGCONT);
  }
  exitGrace_.start();
}

void JobMgr::killStep() {
  dprintfx(D_ALWAYS, "%s Timer waiting for all processes to terminated has expired.\n", Starter::step_id);
  for (StepChild* c : children_) {
    if (c->stage() != MASTER && c->stage() != TASK && c->stage() != UE_PROLOG && c->stage() != UE_EPILOG) continue;
    dprintfx(D_ALWAYS, "%s Sending signal %d to the master task process (%d).\n", Starter::step_id, SIGKILL,
             static_cast<int>(c->pid()));
    c->killGroup(SIGKILL);
  }
}

void JobMgr::signalStep(int sig) {
  for (StepChild* c : children_) {
    dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", Starter::step_id, sig,
             c->stage() == MASTER ? "master task" : "step", static_cast<int>(c->pid()));
    int rc = c->stage() == CHECKPRIV ? c->kill(sig) : c->killGroup(sig);
    if (rc != 0)
      dprintfx(D_ALWAYS, "%s Signal %d to process %d failed: %s.\n", Starter::step_id, sig, static_cast<int>(c->pid()),
               strerror(-rc));
  }
}

void JobMgr::signalMaster(int sig) {
  for (StepChild* c : children_) {
    if (c->stage() != MASTER) continue;
    dprintfx(D_ALWAYS, "%s Sending signal %d to the master task process (%d).\n", Starter::step_id, sig,
             static_cast<int>(c->pid()));
    c->killGroup(sig);
  }
}

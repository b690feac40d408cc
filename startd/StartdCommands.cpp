/*
 * Serves the orders that act on one job step: start, execute, preempt, resume, vacate, kill,
 * purge, verify, complete and remove files. A handler reads its request from stream_, checks who
 * sent it and whether the step id is well formed, and then finds the step in the starter table or,
 * for some orders, its status file in the terminated directory. Most handlers answer with an ack,
 * whose number tells the sender what was found. The work itself is done by the shared Startd, its
 * starter table or the step. A step taken from the table carries a reference, which the handler
 * gives back when it is done.
 */
#include "startd/StartdCommands.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "qvapi/base/hostname.h"
#include "qvapi/base/timetext.h"
#include "qvapi/files/StatusFile.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "startd/MachineOrders.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StepIdCheck.h"
#include "startd/StartdStepOutbound.h"
#include "qvapi/transaction/MachineQueue.h"

// Gives 1 while the startd is shutting down and 0 otherwise, asked afresh at each call.
int InboundStartd::commandFilter() { return Startd::theStartd->shuttingDownStartd() ? 1 : 0; }

// Empty when the connection has no identity, so callers can compare or log the result without a
// null check.
string InboundStartd::peerMachineName() const {
  const Identity* id = identity();
  return id != nullptr ? id->peerMachine().name : string();
}

// Decides by user, not by machine: the peer must be authenticated and be root, TovlanUid or, where
// orAdministrator is set, a Qorvane administrator. It logs a refusal itself, so callers need not.
bool InboundStartd::senderAllowed(const char* order, bool orAdministrator) {
  const Identity* id = identity();
  bool ok = false;
  if (id != nullptr && id->authenticated()) {
    // A TovlanUid of -1 is left out of the comparison, so it can never match a peer whose uid is
    // also -1; root is then the only uid accepted.
    ok = id->uid() == 0 || (TovlanUid != static_cast<uid_t>(-1) && id->uid() == TovlanUid);
    if (!ok && orAdministrator) ok = id->isQorvaneAdministrator();
  }
  if (!ok)
    dprintfx(D_ALWAYS, "%s: order refused: %s may not give it.\n", order,
             id != nullptr ? id->getIdentity().c_str() : "an unauthenticated peer");
  return ok;
}

namespace {

// The same uid rule as in senderAllowed, without the administrator choice, for checks that are
// handed an identity and have no transaction.
bool privilegedPeer(const Identity* id) {
  return id != nullptr && id->authenticated() &&
         (id->uid() == 0 || (TovlanUid != static_cast<uid_t>(-1) && id->uid() == TovlanUid));
}

// A privileged peer whose connection came from the machine named host.
bool daemonOf(const Identity* id, const char* host, const char* order, const char* whose) {
  // A null or empty host matches no peer, so while no central manager is known its orders are
  // refused and the log shows "(none)". A peer whose machine failed validation is refused even if
  // its name matches.
  const bool onHost = id != nullptr && !id->peerMachine().failedValidation() && host != nullptr && *host != '\0' &&
                      nameCompare(id->peerMachine().name.c_str(), host) == 0;
  if (privilegedPeer(id) && onHost) return true;
  dprintfx(D_ALWAYS, "%s: order refused: %s is not a daemon of %s %s.\n", order,
           id != nullptr ? id->getIdentity().c_str() : "an unauthenticated peer", whose,
           host != nullptr && *host != '\0' ? host : "(none)");
  return false;
}

}  // namespace

// The caller passes the central manager's name, so the answer is only as current as that name.
bool cmOrderAllowed(const Identity* id, const char* cm, const char* order) {
  return daemonOf(id, cm, order, "the central manager");
}

// JOB_START passes the schedd host written in the job itself. A job that names hostA but arrives
// from hostB is therefore refused, even when a privileged user sent it.
bool scheddOrderAllowed(const Identity* id, const char* scheddHost, const char* order) {
  return daemonOf(id, scheddHost, order, "the job's schedd machine");
}

// Reads the current central manager at each call, so a change of manager takes effect with the
// next order.
bool InboundStartd::fromCentralManager(const char* order) {
  return cmOrderAllowed(identity(), Startd::theStartd->currentCM().c_str(), order);
}

namespace {

// Any failure of stat counts as absent, not just a missing file.
bool fileThere(const string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Queues an order without a body (64, 89) on the step's starter queue.
void sendToStarter(StartdStep* s, int number) {
  // The queue is null when the step has no starter. The order is then logged and dropped, and the
  // caller is not told.
  MachineQueue* q = s->unixStreamQueue();
  if (q == nullptr) {
    dprintfx(D_ALWAYS, "Step %s has no starter; transaction %d not sent.\n", s->stepId().c_str(), number);
    return;
  }
  // The transaction is given the step pointer itself, so callers still hold their reference to the
  // step during this call.
  q->enQueue(new StarterOrderOutboundTransaction(number, s), nullptr);
}

// The per-step orders: the step id first, then the checks every one of them makes.
class StepOrder : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;

 protected:
  // Reads the step id; false (status 0) when it could not be read.
  bool readStepId() {
    // The stream must be switched to reading before the id is routed.
    stream_->decode();
    status_ = stream_->route(stepId_);
    return status_ != 0;
  }
  // Moves past the end of the request record. It comes after the last field has been read and
  // before any ack: PURGE_JOB reads its port first, VERIFY_JOB its dispatch time.
  bool endRequest() {
    status_ = stream_->skiprecord();
    return status_ != 0;
  }
  // Checks the sender and the id; false when the order must be treated as naming an unknown
  // step. allowed is the sender check's result.
  bool usable(const char* order, bool allowed) {
    // Silent, because senderAllowed has already logged why the sender was refused.
    if (!allowed) return false;
    // The id later becomes part of a status file path, so handlers call usable before they build a
    // path from it or look the step up.
    if (!isValidStepId(stepId_.c_str())) {
      dprintfx(D_ALWAYS, "%s: \"%s\" is not a step identifier; the order is refused.\n", order, stepId_.c_str());
      return false;
    }
    return true;
  }
  // False, logged, when the listed step s came from another machine than this order.
  bool fromDispatcher(const char* order, StartdStep* s) {
    // The dispatcher is the peer name that JOB_START stored in the step. A step with none recorded
    // has nothing to compare with and passes.
    if (s->dispatcher().length() == 0 || s->dispatcher() == peerMachineName()) return true;
    dprintfx(D_ALWAYS, "%s: order for step %s refused: it came from %s, the step from %s.\n", order, stepId_.c_str(),
             peerMachineName().c_str(), s->dispatcher().c_str());
    return false;
  }
  // The listed step with a reference, when the sender is its dispatcher; null otherwise.
  StartdStep* lookUp(const char* order) {
    StartdStep* s = Startd::theStartd->starterTable().getEntry(stepId_);
    if (s != nullptr && !fromDispatcher(order, s)) {
      // getEntry took a reference that the caller will never see, so it is given back here before
      // null is returned.
      s->rel_ref(__PRETTY_FUNCTION__);
      return nullptr;
    }
    return s;
  }
  // Where this step's status file lies once the step has terminated; handlers look here when the
  // table no longer lists the step.
  string terminatedPath() const { return statusFilePath(Startd::theStartd->terminatedDir(), stepId_); }
  // Leaves the result of the ack in status_, so a handler can test afterwards whether the sender
  // was answered. failFmt must take a string and then an int, for the step id and errno; null
  // means a failure is not logged.
  void reply(int v, const char* failFmt) {
    status_ = send_ack(*stream_, v);
    if (!status_ && failFmt != nullptr) dprintfx(D_ALWAYS, failFmt, stepId_.c_str(), errno);
  }

  // Filled by readStepId; the other helpers rely on it having succeeded.
  string stepId_;
};

}  // namespace

// The handler classes (the command table, StartdCommandTable.cpp, names them).

class JobStartInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  // Reads a whole job, takes its first step, and admits, answers and starts that step in this
  // order. An unreadable job or one without a step ends the order with no ack; any later refusal
  // is answered with 0.
  void do_command() override {
    Startd* sd = Startd::theStartd;
    string from = peerMachineName();
    dprintfx(D_ALWAYS, "JOB_START: Received start order from %s.\n", from.c_str());
    stream_->setRouteWord(routeWord(kOriginSchedd, kOriginStartd, tx::JobStart));
    stream_->decode();
    ElementPtr e = Element::route_decode(*stream_);
    status_ = e != nullptr;
    Job* job = element_cast<Job>(e).release();
    // Cleared before the null check, so the route word is reset on the failing path too.
    stream_->setRouteWord(0);
    if (job == nullptr) {
      dprintfx(D_ALWAYS, "JOB_START: Cannot read the job from %s.\n", from.c_str());
      status_ = 0;
      return;
    }
    job->get_ref(__PRETTY_FUNCTION__);
    // Copied now because the job is released before the sender check needs this name.
    const string schedd = job->scheddHost();
    status_ = stream_->skiprecord();
    void* cursor = nullptr;
    StartdStep* step = status_ ? dynamic_cast<StartdStep*>(job->stepList().getFirstJobStep(cursor)) : nullptr;
    if (step == nullptr) {
      if (status_) dprintfx(D_ALWAYS, "JOB_START: The job from %s carries no step.\n", from.c_str());
      job->rel_ref(__PRETTY_FUNCTION__);
      status_ = 0;
      return;
    }
    // The step's own reference is taken before the job's is dropped, so the step outlives the job.
    step->get_ref(__PRETTY_FUNCTION__);
    job->rel_ref(__PRETTY_FUNCTION__);
    string id = step->id();
    dprintfx(D_STARTD, "JOB_START: Step %s (dispatched at %s) received from schedd.\n", id.c_str(),
             dateTimeText(static_cast<int>(step->dispatchTime)).c_str());
    if (step->jobKey != -1)
      dprintfx(D_STARTD, "JOB_START: Step %s, is assigned job key %d.\n", id.c_str(), step->jobKey);
    // Recorded before the step can enter the table, since fromDispatcher compares later orders
    // with it.
    step->setDispatcher(from);

    int result = 0;
    // The first check that fails settles the result. Accepting the step comes last because it
    // writes the step's status file, which a refused order must not leave behind.
    if (!senderAllowed("JOB_START", false)) {
      result = 0;
    } else if (!scheddOrderAllowed(identity(), schedd.c_str(), "JOB_START")) {
      // Only the schedd that owns the job starts its steps; a daemon of any other machine
      // is refused like a user.
      result = 0;
    } else if (!isValidStepId(id.c_str())) {
      dprintfx(D_ALWAYS, "JOB_START: \"%s\" is not a step identifier; the order is refused.\n", id.c_str());
      result = 0;
    } else if (step->initialize() == 1) {
      result = 0;
    } else {
      // The admission is saved under the starter table's lock and synced once that is let
      // go, without thread control, before the order is answered.
      StatusFile::DeferredSync admission;
      result = step->accept_start_job_request();
      // Say the step was accepted with 1 but the sync fails: its files are deleted, the result
      // becomes 0, the ack carries 0, and neither branch below cleans up or starts anything. If
      // the step was not accepted there is nothing to undo here.
      if (admission.sync() != 0 && result == 1) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s: the status file could not be synced: %s\n", id.c_str(),
                 strerror(errno));
        step->delete_files();
        sd->handleIOerror(__PRETTY_FUNCTION__);
        result = 0;
      }
    }
    status_ = send_ack(*stream_, result);
    if (!status_) {
      // Without the ack the sender does not know that the step was accepted, so the admission is
      // undone instead of being started.
      if (result == 1) step->delete_files();
      dprintfx(D_ALWAYS, "JOB_START: Step %s Can't send ack. errno = %d. Step will not be started.\n", id.c_str(),
               errno);
    } else if (result == 1) {
      // Only a step that the table has taken in is started.
      if (sd->starterTable().addEntry(step) == 1) sd->starterTable().start_job_request(step);
    }
    step->rel_ref(__PRETTY_FUNCTION__);
  }
};

// Passes the execute order on to the step's starter. The sender gets 1 when the step is listed and
// -1 when it is unknown or refused. The order is queued before the ack, so a failed ack does not
// withdraw it.
class InitiateExecInboundCommand : public StepOrder {
 public:
  using StepOrder::StepOrder;
  void do_command() override {
    if (!readStepId()) {
      dprintfx(D_ALWAYS, "EXEC_START: Cannot read Step id. errno = %d\n", errno);
      return;
    }
    if (!endRequest()) return;
    dprintfx(D_STARTD, "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job %s.\n", stepId_.c_str());
    int answer = -1;
    StartdStep* s = usable("EXEC_START", senderAllowed("EXEC_START", false)) ? lookUp("EXEC_START") : nullptr;
    if (s != nullptr) {
      answer = 1;
      sendToStarter(s, tx::InitiateExec);
    } else {
      dprintfx(D_ALWAYS, "EXEC_START: Unable to locate job data for step %s. Can't contact starter.\n",
               stepId_.c_str());
    }
    status_ = send_ack(*stream_, answer);
    if (!status_) dprintfx(D_ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
    if (s != nullptr) s->rel_ref(__PRETTY_FUNCTION__);
  }
};

namespace {

// JobPreempt (95) and JobResume (96): no reply.
template <bool kResume>
class PreemptOrder : public StepOrder {
 public:
  using StepOrder::StepOrder;
  // kResume picks the log tag, the call on the step and the accounting event. With no reply to
  // send, a refusal or an unknown step shows up only in the log.
  void do_command() override {
    const char* tag = kResume ? "JOB_RESUME" : "JOB_PREEMPT";
    if (!readStepId()) {
      dprintfx(D_ALWAYS, "%s: Cannot read step_id\n", tag);
      return;
    }
    if (!endRequest()) return;
    StartdStep* s = usable(tag, senderAllowed(tag, false)) ? lookUp(tag) : nullptr;
    if (s == nullptr) {
      dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", tag, stepId_.c_str());
      return;
    }
    if (kResume)
      dprintfx(D_STARTD, "JOB_RESUME: received resume order for %s\n", stepId_.c_str());
    else
      dprintfx(D_STARTD, "JOB_PREEMPT: received preemption order for %s\n", stepId_.c_str());
    // The step's state changes under its write lock. The lock is let go before the accounting
    // event is recorded, and the event is recorded only when the call returned 0.
    Step::writeLock(s, __PRETTY_FUNCTION__);
    int rc = kResume ? s->unpreempt() : s->preempt();
    Step::unlock(s, __PRETTY_FUNCTION__);
    if (rc == 0) Startd::theStartd->starterTable().recordAcctingEvent(s, kResume ? "preempt_end" : "preempt_start");
    s->rel_ref(__PRETTY_FUNCTION__);
  }
};
}  // namespace

class JobPreemptCommand : public PreemptOrder<false> {
 public:
  using PreemptOrder::PreemptOrder;
};
class JobResumeCommand : public PreemptOrder<true> {
 public:
  using PreemptOrder::PreemptOrder;
};

// Answers 1 once the request is read, whatever the checks found; the ack confirms receipt and not
// that the step was vacated.
class VacateJobCommand : public StepOrder {
 public:
  using StepOrder::StepOrder;
  void do_command() override {
    if (!readStepId()) {
      dprintfx(D_ALWAYS, "VACATE_JOB: Can't receive sid\n");
      return;
    }
    if (!endRequest()) return;
    bool ok = usable("VACATE_JOB", senderAllowed("VACATE_JOB", false));
    reply(1, "VACATE_JOB: Job %s Can't send ack. errno = %d\n");
    // A sender that could not be answered gets no vacate; the order ends here.
    if (!status_) return;
    dprintfx(D_STARTD, "VACATE_JOB: Received vacate order for step %s.\n", stepId_.c_str());
    if (!ok) return;
    StartdStep* s = lookUp("VACATE_JOB");
    if (s != nullptr) {
      Startd::theStartd->starterTable().vacate_order(s);
      s->rel_ref(__PRETTY_FUNCTION__);
      return;
    }
    dprintfx(D_ALWAYS, "VACATE_JOB: Step %s can not be found in the Starter table.\n", stepId_.c_str());
    // A step missing from the table may have terminated already; if its file is there, the step is
    // rebuilt from it.
    if (fileThere(terminatedPath())) Startd::theStartd->reconstruct_terminated_step(terminatedPath());
  }
};

// The ack tells whether the step has a status file in the execute directory: 1 if so, 0 if not or
// if the order was refused. terminate_job is called for a usable order whichever of the two was
// sent, and even if the ack failed.
class KillJobCommand : public StepOrder {
 public:
  using StepOrder::StepOrder;
  void do_command() override {
    if (!readStepId()) {
      dprintfx(D_ALWAYS, "TERMINATE_JOB: Cannot read sid\n");
      return;
    }
    if (!endRequest()) return;
    bool ok = usable("TERMINATE_JOB", senderAllowed("TERMINATE_JOB", false));
    int answer = 0;
    if (ok) {
      // A step dispatched by another machine is answered as unknown.
      StartdStep* s = Startd::theStartd->starterTable().getEntry(stepId_);
      if (s != nullptr) {
        if (!fromDispatcher("TERMINATE_JOB", s)) ok = false;
        // The entry was needed only for the dispatcher check; terminate_job below works from the
        // id.
        s->rel_ref(__PRETTY_FUNCTION__);
      }
    }
    if (ok) {
      StatusFile f(Startd::theStartd->executeDirectory().c_str(), stepId_.c_str());
      answer = f.fileExists() == 1 ? 1 : 0;
    }
    reply(answer, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n");
    if (ok) Startd::theStartd->starterTable().terminate_job(1, stepId_);
  }
};

// Unlike most step orders this one is open to administrators and uses getEntry directly, so the
// sender need not be the machine that dispatched the step.
class PurgeJobInboundTransaction : public StepOrder {
 public:
  using StepOrder::StepOrder;
  void do_command() override {
    if (!readStepId()) {
      dprintfx(D_ALWAYS, "PURGE_JOB: Cannot read sid\n");
      return;
    }
    int port = 0;
    status_ = stream_->route(port);
    if (!status_) {
      dprintfx(D_ALWAYS, "PURGE_JOB: Cannot read port\n");
      return;
    }
    if (!endRequest()) return;
    StartdStep* s = nullptr;
    if (usable("PURGE_JOB", senderAllowed("PURGE_JOB", true))) s = Startd::theStartd->starterTable().getEntry(stepId_);
    reply(s != nullptr ? 1 : 0, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n");
    if (s == nullptr) return;
    Step::writeLock(s, __PRETTY_FUNCTION__);
    // The purge is noted before either branch below, so that it is already set when the step's
    // status is processed or the step is terminated.
    s->setPurge(peerMachineName(), port);
    Step::unlock(s, __PRETTY_FUNCTION__);
    if (s->isTerminated()) {
      {
        ExclusiveHold statusHold(s->statusLock);
        s->processStatus();
      }
    } else {
      Startd::theStartd->starterTable().terminate_job(1, stepId_);
    }
    s->rel_ref(__PRETTY_FUNCTION__);
  }
};

// Checks that both sides mean the same dispatch of a step. With a request for time 5000, a listed
// step dispatched at 5000 gives 1; one dispatched at 4000 gives 0 and is terminated after the ack;
// an unlisted step whose terminated file records 5000 gives 2. A refused order also gives 0, but
// terminates nothing.
class VerifyJobCommand : public StepOrder {
 public:
  using StepOrder::StepOrder;
  void do_command() override {
    if (!readStepId()) {
      dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot read step id\n");
      return;
    }
    int dispatch = 0;
    status_ = stream_->route(dispatch);
    if (!status_) {
      dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot read dispatch time for step %s\n", stepId_.c_str());
      return;
    }
    if (!endRequest()) return;
    bool ok = usable("VERIFY_JOB", senderAllowed("VERIFY_JOB", false));
    StartdStep* s = ok ? lookUp("VERIFY_JOB") : nullptr;
    int answer = 0;
    bool mismatch = false;
    if (s != nullptr) {
      if (static_cast<int>(s->dispatchTime) == dispatch)
        answer = 1;
      else
        mismatch = true;
    } else if (ok && fileThere(terminatedPath())) {
      StatusFile f(terminatedPath().c_str());
      int recorded = 0;
      // The file must be readable and hold the same dispatch time; otherwise the answer stays 0.
      if (f.restore(18, &recorded) == 0 && recorded == dispatch) answer = 2;
    }
    reply(answer, "VERIFY_JOB: Job %s Cannot send ack. errno = %d\n");
    // The follow-up work runs only if the ack went out.
    if (status_) {
      if (answer == 1) {
        {
          // The hold ends with this block, before the step's reference is given back, because the
          // lock belongs to the step.
          ExclusiveHold statusHold(s->statusLock);
          s->processStatus();
        }
      } else if (answer == 2) {
        Startd::theStartd->reconstruct_terminated_step(terminatedPath());
      } else {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", stepId_.c_str(),
                 dateTimeText(dispatch).c_str());
        if (mismatch) Startd::theStartd->starterTable().terminate_job(0, stepId_);
      }
    }
    if (s != nullptr) s->rel_ref(__PRETTY_FUNCTION__);
  }
};

// Answers 1 for a listed step, 2 for one with a terminated file and 0 otherwise. After the ack, 1
// passes the order to the starter and 2 rebuilds the step from its file, whether or not the ack
// went out.
class CompleteJobInboundCommand : public StepOrder {
 public:
  using StepOrder::StepOrder;
  void do_command() override {
    if (!readStepId()) {
      dprintfx(D_ALWAYS, "COMPLETE_JOB: Cannot read Step id. errno = %d\n", errno);
      return;
    }
    if (!endRequest()) return;
    dprintfx(D_STARTD, "COMPLETE_JOB: received transaction from schedd for step %s.\n", stepId_.c_str());
    bool ok = usable("COMPLETE_JOB", senderAllowed("COMPLETE_JOB", false));
    StartdStep* s = ok ? lookUp("COMPLETE_JOB") : nullptr;
    int answer = 0;
    if (s != nullptr) {
      answer = 1;
    } else if (ok && fileThere(terminatedPath())) {
      answer = 2;
      dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s has already terminated.\n", stepId_.c_str());
    } else {
      dprintfx(D_ALWAYS, "COMPLETE_JOB: Unable to locate job data for step %s.\n", stepId_.c_str());
    }
    reply(answer, "COMPLETE_JOB: Step %s Cannot send ack. errno = %d\n");
    if (answer == 1)
      sendToStarter(s, tx::CompleteJob);
    else if (answer == 2)
      Startd::theStartd->reconstruct_terminated_step(terminatedPath());
    if (s != nullptr) s->rel_ref(__PRETTY_FUNCTION__);
  }
};

// Sends no reply and does not look the step up, so it also works for a step that the table no
// longer lists. Administrators may give it too.
class RmStartdFilesInboundTransaction : public StepOrder {
 public:
  using StepOrder::StepOrder;
  void do_command() override {
    if (!readStepId()) {
      dprintfx(D_ALWAYS, "REMOVE_FILES: Cannot read step id\n");
      return;
    }
    if (!endRequest()) return;
    if (usable("REMOVE_FILES", senderAllowed("REMOVE_FILES", true)))
      Startd::theStartd->delete_status_files(stepId_, true);
  }
};

// The drivers of this file's handler classes, which the table (StartdCommandTable.cpp) names.
QV_COMMAND_DRIVER(JobStartInboundTransaction)
QV_COMMAND_DRIVER(InitiateExecInboundCommand)
QV_COMMAND_DRIVER(JobPreemptCommand)
QV_COMMAND_DRIVER(JobResumeCommand)
QV_COMMAND_DRIVER(VacateJobCommand)
QV_COMMAND_DRIVER(KillJobCommand)
QV_COMMAND_DRIVER(PurgeJobInboundTransaction)
QV_COMMAND_DRIVER(VerifyJobCommand)
QV_COMMAND_DRIVER(CompleteJobInboundCommand)
QV_COMMAND_DRIVER(RmStartdFilesInboundTransaction)

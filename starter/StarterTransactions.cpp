#include "starter/StarterTransactions.h"

#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvapi/base/TransactionNames.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/log/Printer.h"
#include "qvapi/model/Limits.h"
#include "qvapi/base/Clock.h"
#include "qvapi/transaction/lib/CkptOrder.h"
#include "qvapi/transaction/lib/CkptUpdate.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"

// ---- outbound ----------------------------------------------------------------------------

StarterOutboundTransaction::StarterOutboundTransaction(int number, int retryLimit)
    : OutboundTransAction(number, SOCKET_STREAM), limit_(retryLimit) {
  setRouteNibbles(kOriginStarter, kOriginStartd);
}

int StarterOutboundTransaction::reInit(int /*attempts*/) {
  retries_++;
  dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", Starter::step_id,
           transaction_name(number()), retries_);
  // An idle starter whose startd has gone has no one to announce itself to: retrying would
  // keep it alive long after the daemon that would have used it.
  if (number() == tx::AvailableStarterCmd && Starter::theStarter != nullptr && Starter::theStarter->orphaned()) {
    dprintfx(D_ALWAYS, "%s The Startd that started this starter is gone; %s is not retried.\n", Starter::step_id,
             transaction_name(number()));
    Starter::theStarter->setReturnCode(1);
    return _reinit_rc = 0;
  }
  if (retries_ <= limit_) return _reinit_rc = 1;
  string where = getQueueMachineName();
  bool unixQueue = where.length() > 0 && where.c_str()[0] == '/';
  // The TCP destination is named by its port: the schedd's for the requests to it (59, 81),
  // the local startd's for the rest.
  const bool toSchedd = number() == tx::SendExecutable || number() == tx::SendCredentials || loNibble() == 2;
  if (!unixQueue)
    where =
        string(std::to_string(toSchedd ? destinationSettings().scheddPort : destinationSettings().startdPort).c_str());
  dprintfx(D_ALWAYS, "%s Failed to transmit %s outbound transaction to %s%s.\n", Starter::step_id,
           transaction_name(number()), unixQueue ? "path " : "port ", where.c_str());
  if (Starter::theStarter != nullptr) Starter::theStarter->setReturnCode(unixQueue ? 2 : 1);
  if (unixQueue) retries_ = 0;
  return _reinit_rc = 0;
}

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(Job* job, const string& stepId, bool toSchedd)
    : StarterOutboundTransaction(tx::SendJobStepCmd, 3), job_(job), stepId_(stepId), toSchedd_(toSchedd) {
  if (toSchedd) setRouteNibbles(kOriginStarter, kOriginSchedd);
}

void SendJobStepOutboundTransaction::do_command() {
  succeeded_ = false;
  dprintfx(D_ALWAYS, "%s Sending request for job step, %s.\n", Starter::step_id, stepId_.c_str());
  stream_->encode();
  string id = stepId_;
  status_ = stream_->route(id);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s GetStep failed, could not send job step id, errno=%d.\n", Starter::step_id, errno);
    return;
  }
  int found = 0;
  status_ = recv_ack(*stream_, found);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", Starter::step_id, errno);
    return;
  }
  if (found == 0) {
    dprintfx(D_ALWAYS, "%s Request for job step from Startd failed.\n", Starter::step_id);
    if (Starter::theStarter != nullptr) Starter::theStarter->setReturnCode(1);
    return;
  }
  stream_->decode();
  stream_->setRouteWord(toSchedd_ ? kRouteJobFromSchedd : kRouteJobFromStartd);
  Job* j = job_;
  int ok = stream_->route(j);
  stream_->setRouteWord(0);
  if (ok) ok = stream_->skiprecord();
  if (!ok) {
    // The job stays incomplete; the start-up finds no step in it and exits 7.
    dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", Starter::step_id);
  }
  succeeded_ = ok != 0;
  status_ = send_ack(*stream_, 1);
  if (!status_) dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
}

AvailableStarterOutboundTransaction::AvailableStarterOutboundTransaction()
    : StarterOutboundTransaction(tx::AvailableStarterCmd, 3) {}

void AvailableStarterOutboundTransaction::do_command() {
  int pid = static_cast<int>(getpid());
  dprintfx(D_ALWAYS, "Sending starter pid %d.\n", pid);
  stream_->encode();
  status_ = stream_->route(pid);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) dprintfx(D_ALWAYS, " could not send Starter Pid %d, errno=%d.\n", pid, errno);
}

StartupFailureOutboundTransaction::StartupFailureOutboundTransaction(int pid, const string& message)
    : OutboundTransAction(tx::StarterFailure, SOCKET_STREAM), pid_(pid), message_(message) {
  setRouteNibbles(kOriginStarter, kOriginStartd);
}

int StartupFailureOutboundTransaction::reInit(int /*attempts*/) {
  remaining_--;
  return _reinit_rc = remaining_ > 0 ? 1 : 0;
}

void StartupFailureOutboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "%s Sending startup failure message to parent Starter.\n", Starter::step_id);
  stream_->encode();
  int pid = pid_;
  status_ = stream_->route(pid);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s Could not send process id to parent Starter, errno=%d.\n", Starter::step_id, errno);
    return;
  }
  string text = message_;
  status_ = stream_->route(text);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s Could not send startup error message to parent Starter, errno=%d.\n", Starter::step_id,
             errno);
    return;
  }
  int ack = -1;
  status_ = recv_ack(*stream_, ack);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s Could not receive acknowledgement from parent Starter, errno=%d.\n", Starter::step_id,
             errno);
    return;
  }
  acked_ = ack == 1;
}

int sendStartupFailure(const char* socketPath, const string& message) {
  // The child may have closed or reused the descriptor of the starter's log: nothing of the
  // child may reach it.
  Printer::disablePrint();
  if (socketPath == nullptr || socketPath[0] == '\0') return -1;
  auto* q = new MachineStreamQueue(socketPath, SOCKET_STREAM);
  auto* tx = new StartupFailureOutboundTransaction(static_cast<int>(getpid()), message);
  tx->get_ref(nullptr);
  // The child is single-threaded like its parent: the queue sends before it returns.
  q->enQueue(tx, nullptr);
  bool told = tx->succeeded();
  tx->rel_ref(nullptr);
  q->deleteQueue();
  return told ? 0 : -1;
}

// ---- who may send what ---------------------------------------------------------------------

int starterPeerAllowed(int transaction, int peerUid, int adminUid, int jobUid) {
  bool root = peerUid == 0;
  bool admin = adminUid >= 0 && peerUid == adminUid;
  bool user = jobUid >= 0 && peerUid == jobUid;
  switch (transaction) {
    case tx::Ping:
    case tx::SendJobStepCmd:
    case tx::JobLimit:
    case tx::JobStepCmd:
    case tx::InitiateExec:
    case tx::CompleteJob:
    case tx::CkptOrder:
    case tx::PreemptJob:
    case tx::JobResume: return root || admin ? 0 : 1;
    case tx::StarterFailure:
    case tx::QueryJobs:
    case tx::CkptUpdate:
    case tx::GfJobInfoCmd: return root || admin || user ? 0 : 1;
    // The launcher's task manager runs as the job's user.
    case tx::TaskInstancePidsUpdateCmd: return root || user ? 0 : 1;
    default: return 1;
  }
}

// ---- inbound -------------------------------------------------------------------------------

namespace {

// Non-zero (logged) when the peer may not send transaction number: judged by the MUNGE
// identity of the connection, never by a name in the request.
int refusedPeer(const Identity* id, int number) {
  int uid = id && id->uid() != Identity::kNoUid ? static_cast<int>(id->uid()) : -1;
  int jobUid = -1;
  Starter* s = Starter::theStarter;
  if (s != nullptr && s->job() != nullptr && s->job()->credential() != nullptr) jobUid = s->job()->credential()->uid;
  int admin = TovlanUid == static_cast<uid_t>(-1) ? -1 : static_cast<int>(TovlanUid);
  if (uid < 0 || starterPeerAllowed(number, uid, admin, jobUid) != 0) {
    dprintfx(D_ALWAYS, "%s Transaction %d refused from uid %d.\n", Starter::step_id, number, uid);
    return 1;
  }
  return 0;
}

// Base of the starter's handlers: refuses peers the table above does not allow.
class StarterInbound : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override {
    return refusedPeer(identity(), static_cast<int>(stream_->controlWord() & 0x00FFFFFF));
  }
};

class PingInboundTransaction : public StarterInbound {
 public:
  using StarterInbound::StarterInbound;
  void do_command() override { status_ = send_ack(*stream_, 1); }
};

class SendJobInboundTransaction : public StarterInbound {
 public:
  using StarterInbound::StarterInbound;
  void do_command() override {
    dprintfx(D_STARTER, "%s Received SEND JOB command.\n", Starter::step_id);
    Job* job = Starter::theStarter ? Starter::theStarter->job() : nullptr;
    if (job == nullptr) {
      dprintfx(D_ALWAYS, "%s Could not route job, errno=%d.\n", Starter::step_id, 0);
      status_ = 0;
      return;
    }
    stream_->encode();
    stream_->setRouteWord(kRouteJobToStartd);
    status_ = stream_->route(job);
    stream_->setRouteWord(0);
    if (!status_) {
      dprintfx(D_ALWAYS, "%s Could not route job, errno=%d.\n", Starter::step_id, errno);
      return;
    }
    int pid = static_cast<int>(getpid());
    status_ = stream_->route(pid);
    if (!status_) {
      dprintfx(D_ALWAYS, "%s Could not route pid %d, errno=%d.\n", Starter::step_id, pid, errno);
      return;
    }
    status_ = stream_->endofrecord(1);
    if (!status_) dprintfx(D_ALWAYS, "%s Could not send job, errno=%d.\n", Starter::step_id, errno);
  }
};

class JobStepInboundTransaction : public StarterInbound {
 public:
  using StarterInbound::StarterInbound;
  void do_command() override {
    Job* job = new Job();
    job->get_ref("JobStepCmd");
    stream_->decode();
    stream_->setRouteWord(kRouteJobStep);
    int ok = stream_->route(job);
    stream_->setRouteWord(0);
    if (ok) ok = stream_->skiprecord();
    if (!ok) {
      dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", Starter::step_id);
      if (Starter::theStarter) Starter::theStarter->setReturnCode(1);
      job->rel_ref("JobStepCmd");
      status_ = 0;
      return;
    }
    status_ = send_ack(*stream_, 1);
    if (!status_) {
      dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
    } else if (Starter::theStarter) {
      Starter::theStarter->assignJob(job);
    }
    job->rel_ref("JobStepCmd");
  }
};

class TaskInstancePidsUpdateInboundTransAction : public StarterInbound {
 public:
  using StarterInbound::StarterInbound;
  void do_command() override {
    stream_->decode();
    int n = 0;
    status_ = stream_->route(n);
    std::vector<int> pids;
    for (int i = 0; status_ && i < n; i++) {
      int pid = 0;
      status_ = stream_->route(pid);
      pids.push_back(pid);
    }
    if (status_) status_ = stream_->skiprecord();
    if (!status_ || n < 0) {
      dprintfx(D_ALWAYS, "%s Could not receive process id from zrxd, errno=%d.\n", Starter::step_id, errno);
      status_ = 0;
      return;
    }
    string text;
    for (size_t i = 0; i < pids.size(); i++)
      text += string(" Task[") + string(std::to_string(i).c_str()) + "]=" + string(std::to_string(pids[i]).c_str());
    dprintfx(D_FULLDEBUG, "%s Received task instance pids %s from zrxd.\n", Starter::step_id, text.c_str());
    JobMgr* m = Starter::theStarter ? Starter::theStarter->jobManager() : nullptr;
    if (m) m->updateTaskPids(pids);
    status_ = send_ack(*stream_, 1);
    if (!status_) dprintfx(D_ALWAYS, "%s Could not send acknowledgement tp zrxd, errno=%d.\n", Starter::step_id, errno);
  }
};

class QueryJobInboundTransaction : public StarterInbound {
 public:
  using StarterInbound::StarterInbound;
  void do_command() override {
    dprintfx(D_STARTER, "%s Received QUERY JOB command.\n", Starter::step_id);
    stream_->decode();
    status_ = Element::route_decode(*stream_) != nullptr;  // the parameters: read, none of them used
    if (status_) status_ = stream_->skiprecord();
    if (!status_) {
      dprintfx(D_ALWAYS, "%s Cannot receive query parms, errno=%d.\n", Starter::step_id, errno);
      return;
    }
    // The whole job when the step's manager fetched it from the schedd (the parallel step's
    // first machine); a serial step's manager holds none, and only the end marker goes back.
    stream_->encode();
    JobMgr* m = Starter::theStarter ? Starter::theStarter->jobManager() : nullptr;
    if (Job* full = m != nullptr ? m->fetchedJob() : nullptr) {
      stream_->setRouteWord(kRouteJobToQuery);
      Element* e = full;
      status_ = stream_->route(e);
      stream_->setRouteWord(0);
      if (!status_) {
        dprintfx(D_ALWAYS, "%s Cannot send job to client, errno=%d.\n", Starter::step_id, errno);
        return;
      }
    }
    Element* end = Element::allocate_int(9);
    status_ = stream_->route(end);
    end->deallocate();
    if (status_) status_ = stream_->endofrecord(1);
    if (!status_) dprintfx(D_ALWAYS, "%s Cannot send ending integer indicator, errno=%d.\n", Starter::step_id, errno);
  }
};

// StarterFailure (87): a child of the step could not start its program.
class StartupFailureInboundTransaction : public StarterInbound {
 public:
  using StarterInbound::StarterInbound;
  void do_command() override {
    dprintfx(D_ALWAYS, "%s Receiving startup failure message from child starter.\n", Starter::step_id);
    stream_->decode();
    int pid = -1;
    status_ = stream_->route(pid);
    if (!status_) {
      dprintfx(D_ALWAYS, "%s Could not receive process id from child Starter, errno=%d.\n", Starter::step_id, errno);
      return;
    }
    string message;
    status_ = stream_->route(message);
    if (status_) status_ = stream_->skiprecord();
    if (!status_) {
      dprintfx(D_ALWAYS, "%s Could not receive startup error message from child Starter, errno=%d.\n", Starter::step_id,
               errno);
      return;
    }
    dprintfx(D_FULLDEBUG, "%s Received startup failure message from child starter, pid=%d.\n", Starter::step_id, pid);
    // Recorded before the answer: the child exits once answered, and its exit must find the
    // failure already marked.
    JobMgr* m = Starter::theStarter ? Starter::theStarter->jobManager() : nullptr;
    if (m != nullptr) m->childStartupFailure(pid, message);
    status_ = send_ack(*stream_, 1);
    if (!status_)
      dprintfx(D_ALWAYS, "%s Could not send acknowledgement child Starter, errno=%d.\n", Starter::step_id, errno);
  }
};

// GfJobInfoCmd (151): the Gridframe partition and job name of the step, for the library's
// programming interface in a Gridframe job.
class GfJobInfoInboundTransaction : public StarterInbound {
 public:
  using StarterInbound::StarterInbound;
  void do_command() override {
    dprintfx(D_STARTER, "%s Receiving request for Gridframe job info.\n", Starter::step_id);
    Job* job = Starter::theStarter && Starter::theStarter->jobManager() ? Starter::theStarter->job() : nullptr;
    void* cursor = nullptr;
    Step* step = job != nullptr ? job->stepList().getFirstJobStep(cursor) : nullptr;
    if (step == nullptr) {
      // Asked before a step was assigned: nothing to tell, the connection is closed.
      dprintfx(D_ALWAYS, "%s No step is assigned; Gridframe job info cannot be sent.\n", Starter::step_id);
      status_ = 0;
      return;
    }
    stream_->encode();
    string partition = step->gfPartitionId;
    dprintfx(D_STARTER, "%s Gridframe partition id %s.\n", Starter::step_id, partition.c_str());
    status_ = stream_->route(partition);
    if (!status_) {
      dprintfx(D_ALWAYS, "%s Could not send Gridframe partition id to API, errno=%d.\n", Starter::step_id, errno);
      return;
    }
    string name = step->id();
    dprintfx(D_STARTER, "%s Gridframe Job Name %s.\n", Starter::step_id, name.c_str());
    status_ = stream_->route(name);
    if (status_) status_ = stream_->endofrecord(1);
    if (!status_) {
      dprintfx(D_ALWAYS, "%s Could not send Gridframe job name to API, errno=%d.\n", Starter::step_id, errno);
      return;
    }
    int ack = -1;
    status_ = recv_ack(*stream_, ack);
    if (!status_)
      dprintfx(D_ALWAYS, "%s Could not receive ack or skip record from API, errno=%d.\n", Starter::step_id, errno);
  }
};

// The peer rule of StarterInbound for handlers whose base is the library's.
template <class Base>
class StarterGuarded : public Base {
 public:
  using Base::Base;
  int commandFilter() override {
    return refusedPeer(this->identity(), static_cast<int>(this->stream_->controlWord() & 0x00FFFFFF));
  }
};

// CkptUpdate (93) from a local client that checkpoints the step itself: it asks whether it
// may (answered with one int, the startd deciding), then reports the start and the end,
// which the status file keeps and the startd is told of. While the starter's own checkpoint
// program runs, a client's end report is not taken (the program's own report follows). A
// report that names another step than this starter's is dropped, so a client cannot report
// for a step that is not its own.
class StarterCkptUpdateData : public CkptUpdateData {
 public:
  int processCkptStart(Step* step) override {
    JobMgr* m = manager(step);
    if (m == nullptr) return 0;
    CkptUpdateData::processCkptStart(step);
    m->saveCkptStartData();
    m->sendCkptUpdate(this);
    return 0;
  }
  int processCkptEnd(Step* step) override {
    JobMgr* m = manager(step);
    if (m == nullptr) return 0;
    if (m->ckptRunning()) {
      dprintfx(D_ALWAYS, "%s Checkpoint end report of a local client ignored: the checkpoint program runs.\n",
               Starter::step_id);
      return 0;
    }
    CkptUpdateData::processCkptEnd(step);
    m->saveCkptEndData(endTime > 0 ? endTime : static_cast<int>(qv_time()), rc);
    m->sendCkptUpdate(this);
    m->enforceActionAfterCkpt(rc, 0);
    return 0;
  }
  int processCkptStartFail(Step* step) override {
    JobMgr* m = manager(step);
    if (m == nullptr) return 0;
    step->ckptInProgress = 0;
    step->ckptStartTime = 0;
    m->sendCkptUpdate(this);
    m->enforceActionAfterCkpt(-1, 0);
    return 0;
  }
  int requestCkpt(Step* step) override {
    JobMgr* m = manager(step);
    answer = REFUSED;
    if (m == nullptr) return 1;
    string why;
    if (m->requestCkpt(startTime > 0 ? startTime : static_cast<int>(qv_time()), why) == 1) {
      answer = GRANTED;
    } else {
      step->ckptInProgress = 0;
      step->ckptStartTime = 0;
    }
    return 1;
  }

 private:
  // The job manager when the report is for its step, else null (logged).
  JobMgr* manager(Step* step) {
    JobMgr* m = Starter::theStarter ? Starter::theStarter->jobManager() : nullptr;
    if (m == nullptr || step == nullptr || step->id() != stepId) {
      dprintfx(D_ALWAYS, "%s Checkpoint update (event %d) for %s is not for this step; ignored.\n", Starter::step_id,
               event, stepId.c_str());
      return nullptr;
    }
    return m;
  }
};

class StarterCkptUpdateInboundTransaction : public StarterGuarded<CkptUpdateInboundTransaction> {
 public:
  using StarterGuarded::StarterGuarded;
  CkptUpdateData* allocateData() override { return new StarterCkptUpdateData; }
  void updateReceived(CkptUpdateData& data) override {
    Job* job = Starter::theStarter ? Starter::theStarter->job() : nullptr;
    void* cursor = nullptr;
    Step* step = job != nullptr ? job->stepList().getFirstJobStep(cursor) : nullptr;
    if (step == nullptr || data.processData(step) < 0) {
      // No step, or an event the report does not know: nothing to grant.
      data.answer = CkptUpdateData::REFUSED;
      dprintfx(D_ALWAYS, "%s Checkpoint update (event %d) not processed.\n", Starter::step_id, data.event);
    }
  }
};

// CkptOrder (94): read and judged as the library does (the startd's stamp), then carried out
// by the step's manager when it names this starter's step.
class StarterCkptOrderInboundTransaction : public StarterGuarded<CkptOrderInboundTransaction> {
 public:
  using StarterGuarded::StarterGuarded;
  void orderReceived(CkptParms& parms) override {
    JobMgr* m = Starter::theStarter ? Starter::theStarter->jobManager() : nullptr;
    Job* job = Starter::theStarter ? Starter::theStarter->job() : nullptr;
    void* cursor = nullptr;
    Step* step = job != nullptr ? job->stepList().getFirstJobStep(cursor) : nullptr;
    if (m == nullptr || step == nullptr || step->id() != parms.stepId) {
      dprintfx(D_ALWAYS, "%s Checkpoint order (type %d) for %s is not for this step; ignored.\n", Starter::step_id,
               parms.ckptType, parms.stepId.c_str());
      return;
    }
    m->ckptOrder(parms);
  }
};

// The startd's orders without a body: InitiateExecutable (64), CompleteJob (89), JobPreempt
// (95) and JobResume (96). No answer.
template <int kNumber>
class StepOrderInboundTransaction : public StarterInbound {
 public:
  using StarterInbound::StarterInbound;
  void do_command() override {
    stream_->decode();
    status_ = stream_->skiprecord();
    JobMgr* m = Starter::theStarter ? Starter::theStarter->jobManager() : nullptr;
    switch (kNumber) {
      case tx::InitiateExec:
        dprintfx(D_STARTER, "%s Received INITIATE EXECUTABLE command.\n", Starter::step_id);
        if (m) m->initiateExecOrder();
        break;
      case tx::CompleteJob:
        dprintfx(D_STARTER, "%s Received COMPLETE JOB command.\n", Starter::step_id);
        if (m) m->completeOrder();
        break;
      case tx::PreemptJob:
        if (m) m->preemptOrder();
        break;
      case tx::JobResume:
        if (m) m->unpreemptOrder();
        break;
    }
  }
};

// JobLimit (78): the limit type and the limit; no answer.
class JobLimitInboundTransaction : public StarterInbound {
 public:
  using StarterInbound::StarterInbound;
  void do_command() override {
    stream_->decode();
    int type = -1;
    status_ = stream_->route(type);
    QvLimit* limit = nullptr;
    if (status_) status_ = stream_->route(limit);
    if (status_) status_ = stream_->skiprecord();
    // The decoded limit is reference counted; this handler holds it for its own use only.
    if (limit != nullptr) limit->get_ref("JobLimit");
    if (!status_ || limit == nullptr) {
      dprintfx(D_ALWAYS, "%s Could not receive limit from Startd, errno=%d.\n", Starter::step_id, errno);
      if (limit != nullptr) limit->rel_ref("JobLimit");
      status_ = 0;
      return;
    }
    JobMgr* m = Starter::theStarter ? Starter::theStarter->jobManager() : nullptr;
    if (m) m->limitExceeded(type, *limit);
    limit->rel_ref("JobLimit");
  }
};

// The starter's one table: one row per transaction it answers.
const CommandRow kStarterCommands[] = {
    QV_COMMAND(tx::Ping, "Ping", PingInboundTransaction),
    QV_COMMAND(tx::SendJobStepCmd, "SendJob", SendJobInboundTransaction),
    QV_COMMAND(tx::JobLimit, "JobLimit", JobLimitInboundTransaction),
    QV_COMMAND(tx::JobStepCmd, "JobStepCmd", JobStepInboundTransaction),
    QV_COMMAND(tx::StarterFailure, "StarterFailure", StartupFailureInboundTransaction),
    QV_COMMAND(tx::InitiateExec, "InitiateExecutable", StepOrderInboundTransaction<tx::InitiateExec>),
    QV_COMMAND(tx::QueryJobs, "QueryJob", QueryJobInboundTransaction),
    QV_COMMAND(tx::CompleteJob, "CompleteJob", StepOrderInboundTransaction<tx::CompleteJob>),
    QV_COMMAND(tx::CkptOrder, "CkptOrder", StarterCkptOrderInboundTransaction),
    QV_COMMAND(tx::CkptUpdate, "CkptUpdate", StarterCkptUpdateInboundTransaction),
    QV_COMMAND(tx::PreemptJob, "JobPreempt", StepOrderInboundTransaction<tx::PreemptJob>),
    QV_COMMAND(tx::JobResume, "JobResume", StepOrderInboundTransaction<tx::JobResume>),
    QV_COMMAND(tx::TaskInstancePidsUpdateCmd, "TaskInstancePidsUpdateCmd", TaskInstancePidsUpdateInboundTransAction),
    QV_COMMAND(tx::GfJobInfoCmd, "GfJobInfoCmd", GfJobInfoInboundTransaction),
};

}  // namespace

void fillStarterCommandTable(CommandTable& t) { t.fill(kStarterCommands); }

#include "starter/StarterTransactions.h"

#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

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
#include "qvapi/transaction/TransactionNames.h"
#include "qvapi/model/Limits.h"
#include "starter/SerialMgr.h"
#include "starter/Starter.h"

// ---- outbound ----------------------------------------------------------------------------

StarterOutboundTransaction::StarterOutboundTransaction(int number, int retryLimit)
    : OutboundTransAction(number, SOCKET_STREAM), limit_(retryLimit) {
  setRouteNibbles(5, 4);
}

int StarterOutboundTransaction::reInit(int /*attempts*/) {
  retries_++;
  dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", Starter::step_id,
           transaction_name(number()), retries_);
  if (retries_ <= limit_) return _reinit_rc = 1;
  string where = getQueueMachineName();
  bool unixQueue = where.length() > 0 && where.c_str()[0] == '/';
  // The TCP destination is named by its port: the schedd's for the requests to it (59, 81),
  // the local startd's for the rest.
  const bool toSchedd = number() == 59 || number() == 81;
  if (!unixQueue)
    where = string(std::to_string(toSchedd ? destinationSettings().scheddPort : destinationSettings().startdPort).c_str());
  dprintfx(D_ALWAYS, "%s Failed to transmit %s outbound transaction to %s%s.\n", Starter::step_id,
           transaction_name(number()), unixQueue ? "path " : "port ", where.c_str());
  if (Starter::theStarter != nullptr) Starter::theStarter->setReturnCode(unixQueue ? 2 : 1);
  if (unixQueue) retries_ = 0;
  return _reinit_rc = 0;
}

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(Job* job, const string& stepId)
    : StarterOutboundTransaction(88, 3), job_(job), stepId_(stepId) {}

void SendJobStepOutboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "%s Sending request for job step, %s.\n", Starter::step_id, stepId_.c_str());
  stream_->encode();
  string id = stepId_;
  status_ = stream_->route(id);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s GetStep failed, could not send job step id, errno=%d.\n",
             Starter::step_id, errno);
    return;
  }
  int found = 0;
  status_ = recv_ack(*stream_, found);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n",
             Starter::step_id, errno);
    return;
  }
  if (found == 0) {
    dprintfx(D_ALWAYS, "%s Request for job step from Startd failed.\n", Starter::step_id);
    if (Starter::theStarter != nullptr) Starter::theStarter->setReturnCode(1);
    return;
  }
  stream_->decode();
  stream_->setRouteWord(kRouteJobFromStartd);
  Job* j = job_;
  int ok = stream_->route(j);
  stream_->setRouteWord(0);
  if (ok) ok = stream_->skiprecord();
  if (!ok) {
    // The job stays incomplete; the start-up finds no step in it and exits 7.
    dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", Starter::step_id);
  }
  status_ = send_ack(*stream_, 1);
  if (!status_) dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
}

AvailableStarterOutboundTransaction::AvailableStarterOutboundTransaction()
    : StarterOutboundTransaction(129, 3) {}

void AvailableStarterOutboundTransaction::do_command() {
  int pid = static_cast<int>(getpid());
  dprintfx(D_ALWAYS, "Sending starter pid %d.\n", pid);
  stream_->encode();
  status_ = stream_->route(pid);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) dprintfx(D_ALWAYS, " could not send Starter Pid %d, errno=%d.\n", pid, errno);
}

// ---- who may send what ---------------------------------------------------------------------

int starterPeerAllowed(int transaction, int peerUid, int adminUid, int jobUid) {
  bool root = peerUid == 0;
  bool admin = adminUid >= 0 && peerUid == adminUid;
  bool user = jobUid >= 0 && peerUid == jobUid;
  switch (transaction) {
    case 75: case 88: case 78: case 128: case 64: case 89: case 94: case 95: case 96:
      return root || admin ? 0 : 1;
    case 87:
    case 31: case 93: case 151:
      return root || admin || user ? 0 : 1;
    case 122:
      return root ? 0 : 1;
    default:
      return 1;
  }
}

// ---- inbound -------------------------------------------------------------------------------

namespace {

// Base of the starter's handlers: refuses peers the table above does not allow.
class StarterInbound : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override {
    const Identity* id = identity();
    int uid = id && id->uid() != Identity::kNoUid ? static_cast<int>(id->uid()) : -1;
    int jobUid = -1;
    Starter* s = Starter::theStarter;
    if (s != nullptr && s->job() != nullptr && s->job()->credential() != nullptr)
      jobUid = s->job()->credential()->uid;
    int number = static_cast<int>(stream_->controlWord() & 0x00FFFFFF);
    int admin = TovlanUid == static_cast<uid_t>(-1) ? -1 : static_cast<int>(TovlanUid);
    if (uid < 0 || starterPeerAllowed(number, uid, admin, jobUid) != 0) {
      dprintfx(D_ALWAYS, "%s Transaction %d refused from uid %d.\n", Starter::step_id, number, uid);
      return 1;
    }
    return 0;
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
      dprintfx(D_ALWAYS, "%s Could not receive process id from zrxd, errno=%d.\n",
               Starter::step_id, errno);
      status_ = 0;
      return;
    }
    // Serial steps take no task pids from outside (the master task reports its own).
    status_ = send_ack(*stream_, 1);
    if (!status_)
      dprintfx(D_ALWAYS, "%s Could not send acknowledgement tp zrxd, errno=%d.\n",
               Starter::step_id, errno);
  }
};

class QueryJobInboundTransaction : public StarterInbound {
 public:
  using StarterInbound::StarterInbound;
  void do_command() override {
    dprintfx(D_STARTER, "%s Received QUERY JOB command.\n", Starter::step_id);
    stream_->decode();
    Element* parms = nullptr;
    status_ = stream_->route(parms);
    if (parms != nullptr) parms->deallocate();
    if (status_) status_ = stream_->skiprecord();
    if (!status_) {
      dprintfx(D_ALWAYS, "%s Cannot receive query parms, errno=%d.\n", Starter::step_id, errno);
      return;
    }
    // A serial step's manager holds no full job: only the end marker goes back.
    stream_->encode();
    Element* end = Element::allocate_int(9);
    status_ = stream_->route(end);
    end->deallocate();
    if (status_) status_ = stream_->endofrecord(1);
    if (!status_)
      dprintfx(D_ALWAYS, "%s Cannot send ending integer indicator, errno=%d.\n", Starter::step_id,
               errno);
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
    SerialMgr* m = Starter::theStarter ? Starter::theStarter->jobManager() : nullptr;
    switch (kNumber) {
      case 64:
        dprintfx(D_STARTER, "%s Received INITIATE EXECUTABLE command.\n", Starter::step_id);
        // A serial step starts its master task itself; the order has nothing to start.
        break;
      case 89:
        dprintfx(D_STARTER, "%s Received COMPLETE JOB command.\n", Starter::step_id);
        if (m) m->completeOrder();
        break;
      case 95:
        if (m) m->preemptOrder();
        break;
      case 96:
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
    SerialMgr* m = Starter::theStarter ? Starter::theStarter->jobManager() : nullptr;
    if (m) m->limitExceeded(type, *limit);
    limit->rel_ref("JobLimit");
  }
};

}  // namespace

void fillStarterCommandTable(CommandTable& t) {
  t.set(75, "Ping", &CommandDriver<PingInboundTransaction>::run);
  t.set(88, "SendJob", &CommandDriver<SendJobInboundTransaction>::run);
  t.set(78, "JobLimit", &CommandDriver<JobLimitInboundTransaction>::run);
  t.set(128, "JobStepCmd", &CommandDriver<JobStepInboundTransaction>::run);
  t.set(87, "StarterFailure", &NotBuilt<InboundTransAction>::run);
  t.set(64, "InitiateExecutable", &CommandDriver<StepOrderInboundTransaction<64>>::run);
  t.set(31, "QueryJob", &CommandDriver<QueryJobInboundTransaction>::run);
  t.set(89, "CompleteJob", &CommandDriver<StepOrderInboundTransaction<89>>::run);
  t.set(94, "CkptOrder", &NotBuilt<InboundTransAction>::run);
  t.set(93, "CkptUpdate", &NotBuilt<InboundTransAction>::run);
  t.set(95, "JobPreempt", &CommandDriver<StepOrderInboundTransaction<95>>::run);
  t.set(96, "JobResume", &CommandDriver<StepOrderInboundTransaction<96>>::run);
  t.set(122, "TaskInstancePidsUpdateCmd",
        &CommandDriver<TaskInstancePidsUpdateInboundTransAction>::run);
  t.set(151, "GfJobInfoCmd", &NotBuilt<InboundTransAction>::run);
}

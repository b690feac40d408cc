/*
 * Carries out an order to move a job to another cluster. do_command decodes and acknowledges the
 * order, and moveJob then checks and marks the job's steps, stores them with the cluster
 * information, and picks the road out. The job is sent from here if this schedd is an outbound one
 * for the target; otherwise it is forwarded to the first local schedd that is. Results reach the
 * waiting command through answer, apart from the acknowledgement, and refusals share one helper
 * that also deals with the move hold.
 */
#include "schedd/ScheddMoveJob.h"

#include <vector>

#include "qvapi/base/Mutex.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/element/Element.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/model/parms/QvMoveJobParms.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/RemoteReturnData.h"
#include "schedd/QmDaemon.h"
#include "schedd/RemoteJobOutbound.h"
#include "schedd/ScheddGateway.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

namespace {

constexpr const char* kFn = "MoveJobInboundTransaction::do_command";
constexpr const char* kProgram = "qvmovejob";

// Guards the two hooks below. Users copy a hook under the lock and call it after unlocking, so a
// hook may take its time or set another hook without blocking on this mutex.
Mutex g_hookMu;
MoveJobInboundTransaction::Answer g_answer GUARDED_BY(g_hookMu);
MoveJobInboundTransaction::Forward g_forward GUARDED_BY(g_hookMu);

// The host part of a job id ("host.number").
string hostOfId(const string& id) {
  // Cuts at the last dot, so "node1.site.42" gives "node1.site". An id with no dot, or with its
  // last dot in first place, comes back whole.
  int dot = id.rfind('.');
  return dot > 0 ? id.substr(0, dot) : id;
}

// A text for the waiting qvmovejob: information (0) or the outcome (1) with rc.
void answer(QvMoveJobParms& p, int dataType, int rc, const string& text) {
  MoveJobInboundTransaction::Answer hook;
  {
    MutexLock g(g_hookMu);
    hook = g_answer;
  }
  if (hook) {
    hook(dataType, rc, text);
    return;
  }
  // Without remote command parameters there is nobody to send the text to, and it goes no further.
  if (p.remoteCmdParms() != nullptr)
    sendCmdReturnData(*p.remoteCmdParms(), RETURN_DIRECT, dataType, tx::MoveJob, rc, text);
}

// Gives 0 when the transaction was queued; moveJob takes any other value as a failure.
int forward(Machine* m, OutboundTransAction* tx) {
  MoveJobInboundTransaction::Forward hook;
  {
    MutexLock g(g_hookMu);
    hook = g_forward;
  }
  return hook ? hook(m, tx) : queueSchedd(m, tx);
}

// The central manager lets the job's steps go from the move hold (a hold order of type 3).
void releaseMoveHold(QmDaemon& d, const string& jobId) {
  auto* release = new QvHoldParms(CMD_FROM_DAEMON);
  release->get_ref(__PRETTY_FUNCTION__);
  release->jobList.push_back(jobId);
  d.sendHoldCmd(release, QvHoldParms::SYSTEM_RELEASE);
  release->rel_ref(__PRETTY_FUNCTION__);
}

// What the move writes into the job's cluster information; made at the first step that passes.
void setUpClusterInfo(Job& job, const string& jobId, const string& origin, const string& remote,
                      const string& originHost) {
  // Who submitted the job, and where, is written only when the record is created, so a job that
  // already carries one keeps its first origin. The fields after this block are overwritten by
  // every call.
  ClusterInfo* info = job.clusterInfo();
  if (info == nullptr) {
    info = new ClusterInfo;
    job.setClusterInfo(info);
    if (job.credential() != nullptr) info->submittingUser = job.credential()->userName;
    info->submittingCluster = origin;
    info->scheddHistory.push_back(hostOfId(jobId));
    info->submittingSchedd = hostOfId(jobId);
  }
  // moveJob calls this for each step it marks, so without the clearing a job of three steps would
  // list the target cluster three times.
  info->requestedClusters.clear();
  info->requestedClusters.push_back(remote);
  info->destinationCluster = remote;
  info->sendingCluster = origin;
  info->schedulingCluster = remote;
  info->commandCluster = origin;
  info->commandHost = originHost;
  info->metricRequest = 0;
  info->moved = 1;
}

// The local cluster's name, "" without a multicluster record.
string localClusterName() {
  QvCluster* c = QvConfig::this_cluster;
  QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
  if (mc == nullptr) return string();
  // The name is copied out before the reference is given back, as the record need not outlive it.
  string name = mc->localCluster() != nullptr ? mc->localCluster()->name() : string();
  mc->rel_ref(QV_FUNC_NAME);
  return name;
}

}  // namespace

// Setting an empty hook brings back the real answer to the command.
void MoveJobInboundTransaction::TEST_setAnswer(Answer a) {
  MutexLock g(g_hookMu);
  g_answer = std::move(a);
}

void MoveJobInboundTransaction::TEST_setForward(Forward f) {
  MutexLock g(g_hookMu);
  g_forward = std::move(f);
}

void MoveJobInboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.decode();
  ElementPtr e = Element::route_decode(s);
  QvMoveJobParms* p = e != nullptr ? element_cast<QvMoveJobParms>(e).release() : nullptr;
  if (p == nullptr) {
    dprintfx(D_ALWAYS, "MoveJob: Cannot receive command parameters.\n");
    status_ = 0;
    return;
  }
  p->get_ref(__PRETTY_FUNCTION__);
  s.skiprecord();
  // Sent before the job is looked at, so it says only that the order arrived and nothing about the
  // move. If it cannot be sent, the move is not started.
  status_ = send_ack(s, -1);
  if (!status_) {
    dprintfx(D_ALWAYS, "MoveJob: Error sending ack to central manager.\n");
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  QmDaemon* d = QmDaemon::theQmDaemon;
  // The result is dropped because moveJob reports to the command itself, and status_ stands for
  // the acknowledgement alone.
  if (d != nullptr) (void)moveJob(*d, *p);
  p->rel_ref(__PRETTY_FUNCTION__);
}

// Returns 0 when the job was sent or queued to another schedd. Otherwise it gives -1 (gateway off,
// or forwarding failed), -33 (job not found), -32 (a step not idle or already moving), -34 (job
// queue not updated), -4 (no outbound schedd), or whatever sendRemoteJob returned.
int MoveJobInboundTransaction::moveJob(QmDaemon& d, QvMoveJobParms& p) {
  const char* me = d.myName();
  const string jobId = p.jobId;
  const RemoteCmdParms* rp = p.remoteCmdParms();
  // The cluster named in the remote command parameters wins over the order's own target, which
  // serves when those parameters are missing or leave the name empty.
  const string remote = rp != nullptr && rp->remoteCluster.length() > 0 ? rp->remoteCluster : p.targetCluster;
  string origin = rp != nullptr ? rp->origClusterName : string();
  if (origin.length() == 0) origin = localClusterName();
  const string originHost = rp != nullptr ? rp->origHostName : string();
  string message;
  bool alreadyMoving = false;

  // Step 6 of every refusal: the command told, the move hold let go unless another move of
  // the job is under way (that move still needs it).
  auto failed = [&](int status) {
    // An empty message means that the command has its answer already, as after sendRemoteJob; then
    // only the move hold is dealt with.
    if (message.length() > 0) {
      dprintfx(D_ALWAYS, "%s", message.c_str());
      answer(p, RETURN_OUTCOME, status, message);
    }
    if (!alreadyMoving) releaseMoveHold(d, jobId);
    return status;
  };

  if (!d.gateway().on()) {
    QvCluster* c = QvConfig::this_cluster;
    QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
    const bool none = c == nullptr || !c->multicluster() || mc == nullptr;
    if (mc != nullptr) mc->rel_ref(QV_FUNC_NAME);
    string why = d.gateway().offReason();
    if (why.length() == 0) why = "multicluster is not configured";
    dprintfx(D_ALWAYS, "MoveJobCmd: job %s cannot be moved to cluster %s: %s.\n", jobId.c_str(), remote.c_str(),
             why.c_str());
    if (none)
      message.sprintf("%s: No multicluster environment found.\n", kProgram);
    else
      message.sprintf("%s: Job %s cannot be moved: %s.\n", kProgram, jobId.c_str(), why.c_str());
    return failed(-1);
  }

  ScheddJob* record = d.findJob(jobId);
  if (record == nullptr) {
    dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, 55, 1,
                 "%s: Cannot move job %s because the job was not found.\n", me, jobId.c_str());
    return failed(-33);
  }
  // Gives back the reference from findJob. Every return from here on has to run it, and job may be
  // used only before that; the refusals above leave while no record is held.
  auto release = [&] { ScheddJob::traceRelease(kFn, jobId, record->rel_ref(kFn)); };
  Job* job = record->job;
  int status = 0;
  const int steps = job->stepList().size();
  // Stops at the first step that cannot be moved. Marks set on earlier steps are not undone here
  // but left to the release order that failed sends.
  for (int i = 0; i < steps && status == 0; i++) {
    Step* listed = job->stepList().step(i);
    if (listed == nullptr) continue;
    ScheddStep* s = d.findStep(listed->id(), kFn);
    if (s == nullptr) continue;
    // The state check, the marking and the store happen under one hold of the lock, so no other
    // holder can change the step between them.
    s->Lock(kFn);
    Step* st = s->step;
    if (st->state() != STATE_IDLE) {
      dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, 55, 2,
                   "%s: 2512-383 Cannot move job %s because step %s is not in an idle state. Current state is %s\n", me,
                   jobId.c_str(), s->stepId.c_str(), st->stateName());
      status = -32;
    } else if (st->flags & Step::MOVE_HOLD) {
      dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, 55, 7,
                   "%s: 2512-388 Cannot move job %s because the job is already in the process of being moved.\n", me,
                   jobId.c_str());
      status = -32;
      alreadyMoving = true;
    } else {
      // The receiving cluster gives the step back the flags it had before the move.
      st->stepVars().savedFlags = st->flags;
      // Set only after the flags were saved above; the other way round, the saved value would
      // carry the move hold with it.
      st->flags |= Step::MOVE_HOLD;
      setUpClusterInfo(*job, jobId, origin, remote, originHost);
      job->commandPort = rp != nullptr ? rp->socketPort : 0;
      if (d.storeStep(st, kFn) < 0) {
        dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, 55, 3,
                     "%s: Cannot move job %s because update of job queue on %s failed.\n", me, jobId.c_str(),
                     d.localMachine() != nullptr ? d.localMachine()->name().c_str() : "");
        status = -34;
      }
    }
    if (status != 0) dprintfx(D_ALWAYS, "(CONVOY) %s: %s", kFn, message.c_str());
    s->UnLock(kFn);
    // Comes after the unlock, because the step must not go away while its lock is held.
    s->rel_stepRef(kFn);
  }
  // The job's own record carries the cluster information and the command's port.
  if (status == 0 && d.jobQueue() != nullptr && d.jobQueue()->update(job) < 0) {
    dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, 55, 3,
                 "%s: Cannot move job %s because update of job queue on %s failed.\n", me, jobId.c_str(),
                 d.localMachine() != nullptr ? d.localMachine()->name().c_str() : "");
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", kFn, message.c_str());
    status = -34;
  }
  if (status != 0) {
    failed(status);
    release();
    return status;
  }

  QvMachine* own = d.localMachine();
  if (own != nullptr && own->amIOutboundMachine(remote.c_str()) == 1) {
    // This schedd sends the job itself; sendRemoteJob answers the command on every road.
    status = sendRemoteJob(d, job->clusterInfo(), record, kProgram);
    if (status != 0) failed(status);
    release();
    return status;
  }
  std::vector<string> names;
  QvCluster* c = QvConfig::this_cluster;
  QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
  // Without a multicluster record rc is 1, the code for an unknown target, which leads to the last
  // refusal below.
  const int rc = mc != nullptr ? mc->getLocalOutboundScheddList(remote.c_str(), names) : 1;
  if (mc != nullptr) mc->rel_ref(QV_FUNC_NAME);
  if (rc == 0 && !names.empty()) {
    // Done before the transaction is built, so the job is forwarded under its submitting
    // credential when it has one.
    if (job->submittingCredential() != nullptr) job->setCredential(job->submittingCredential());
    std::vector<Machine*> machines;
    for (const string& n : names) machines.push_back(Machine::get_machine(n.c_str()));
    auto* tx = new ForwardRemoteJobOutboundTransaction(d, record, machines, kProgram);
    // Copied while the machine references are held, because the message needs the name after they
    // are given back.
    const string first = machines[0]->name();
    const int queued = forward(machines[0], tx);
    // The result of forward is looked at only afterwards, so the references are returned whether
    // or not the queueing worked.
    for (Machine* m : machines) m->rel_ref(kFn);
    if (queued != 0) {
      message.sprintf("%s: 2512-374 Error occured processing remote job %s.\n", kProgram, jobId.c_str());
      dprintfx(D_ALWAYS, "(CONVOY) %s: %s", kFn, message.c_str());
      failed(-1);
      release();
      return -1;
    }
    dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, 2, 179, "Job %1$s assigned to local outbound Schedd %2$s.\n",
                 jobId.c_str(), first.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", kFn, message.c_str());
    // Sent as information and not as the outcome, since the job has so far only been queued to the
    // other schedd.
    answer(p, RETURN_INFORMATION, 0, message);
    release();
    return 0;
  }
  // Unknown or local target (1, 2) and a target without inbound schedds or a cluster without
  // outbound ones (3, 4) say the same, from two catalogue sets.
  const int set = rc == 3 || rc == 4 ? 55 : 1;
  dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, set, 120,
               "%s: 2512-256 An outbound schedd for cluster %s is not configured.\n", me, remote.c_str());
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", kFn, message.c_str());
  failed(-4);
  release();
  return -4;
}

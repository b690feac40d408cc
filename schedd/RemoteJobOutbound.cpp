/*
 * Sends a job to another schedd over one stream and tells the submitter how it went: straight to
 * an inbound schedd of another cluster (137), or to an outbound schedd of this cluster that can
 * pass it on (138). An arrived job enters through routeRemoteJob, which picks the road and calls
 * sendRemoteJob or queues the forwarding transaction itself. A queued transaction runs do_command
 * and leaves its result in status_; reInit then decides between another attempt, the next schedd
 * of the list and giving up. The transaction holds references on the job record and the machines
 * for its whole life, so both outlast the caller's own references. Where an answer and a cleanup
 * both happen, the answer goes first, because it is made from the job that the cleanup ends.
 */
#include "schedd/RemoteJobOutbound.h"

#include "qvapi/base/Mutex.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/RemoteReturnData.h"
#include "schedd/ClusterMetric.h"
#include "schedd/QmConvoy.h"
#include "schedd/CopyOutputFiles.h"
#include "schedd/QmDaemon.h"
#include "schedd/RemoteOnLocalOutbound.h"
#include "schedd/RemoveMovedJobOutbound.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddGateway.h"
#include "schedd/ScheddJob.h"

namespace {

// Guards the hook below, which is set on one thread and read by transactions answering on others.
Mutex g_answerMu;
// While this is empty, answers go out through sendSubmitReturnData.
RemoteJobOutboundTransaction::SubmitterAnswer g_answer GUARDED_BY(g_answerMu);

// Whether cluster is the local cluster of the configuration in force.
bool isLocalCluster(const string& cluster) {
  // A job without a sending or target cluster yields an empty name here, which counts as not
  // local.
  if (cluster.length() == 0) return false;
  QvCluster* c = QvConfig::this_cluster;
  QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
  const bool local = mc != nullptr && mc->isThisMyLocalCluster(cluster.c_str()) != 0;
  // getMCluster hands out a reference, so it is given back on this one path before the result is
  // returned.
  if (mc != nullptr) mc->rel_ref(QV_FUNC_NAME);
  return local;
}

// The host part of a job id ("host.number").
string hostOfId(const string& id) {
  // The last dot is the one that counts, as a host name may hold dots itself: "e1.7" gives "e1"
  // and "a.b.7" gives "a.b". An id with no dot, or with its last dot in front, comes back whole.
  int dot = id.rfind('.');
  return dot > 0 ? id.substr(0, dot) : id;
}

}  // namespace

// Passing nullptr restores the real answers. An answer already under way works on its own copy, so
// the former hook can still run shortly after this returns.
void RemoteJobOutboundTransaction::TEST_setSubmitterAnswer(SubmitterAnswer answer) {
  MutexLock g(g_answerMu);
  g_answer = std::move(answer);
}

// Takes a reference on each machine and on the job record; the destructor gives them back. The
// caller may therefore release its own machine references once the transaction is queued. job must
// be non-null and have a job, since both are read in the initialiser list. A job whose clusterInfo
// has moved == 1 is answered under command 143, any other under 34.
RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(QmDaemon& daemon, int number, ScheddJob* job,
                                                           const std::vector<Machine*>& machines,
                                                           const char* commandName)
    : OutboundTransAction(number, SOCKET_STREAM),
      d_(daemon),
      machineList_(machines),
      scheddJob_(job),
      job_(job->job),
      clusterInfo_(job->job->clusterInfo()),
      commandName_(commandName != nullptr ? commandName : "qvsubmit"),
      replyCommand_(clusterInfo_ != nullptr && clusterInfo_->moved == 1 ? 143 : 34) {
  const char* fn = "RemoteJobOutboundTransaction";
  for (Machine* m : machineList_) m->get_ref(fn);
  job_->lock();
  // The id is copied once under the job's lock, so later messages can name the job without locking
  // it, even after it has been terminated.
  jobId_ = job_->id();
  job_->unlock();
  int n = scheddJob_->get_ref(fn);
  dprintfx(D_CONVOY, "%s: Job %s, jobRef count incremented to %d.\n", fn, jobId_.c_str(), n);
}

RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction() {
  const char* fn = "~RemoteJobOutboundTransaction";
  for (Machine* m : machineList_) m->rel_ref(fn);
  // rel_ref returns the count that is left. At 0 the record is gone, so the messages below use the
  // transaction's own jobId_ and not the record.
  int n = scheddJob_->rel_ref(fn);
  if (n == 0)
    dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, jobId_.c_str(), n);
  else
    dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d.\n", fn, jobId_.c_str(), n);
}

// Common way out for answers to the submitter, used by the transactions and by the routing
// functions at the end. A job without cluster information keeps the returnType it was given,
// because its empty sending cluster is not local.
void answerSubmitter(Job& job, int returnType, int dataType, int command, int rc, const string& text) {
  RemoteJobOutboundTransaction::SubmitterAnswer hook;
  {
    MutexLock g(g_answerMu);
    // The hook is copied under the lock and called after it is released, so it may take locks of
    // its own or run long without holding up other answers.
    hook = g_answer;
  }
  // A job that never left this cluster (the local road) has no schedd of another cluster to
  // relay its answers: they go straight to the waiting command.
  if (returnType == RETURN_VIA_SCHEDD &&
      isLocalCluster(job.clusterInfo() != nullptr ? job.clusterInfo()->sendingCluster : string()))
    returnType = RETURN_DIRECT;
  if (hook)
    hook(job, returnType, dataType, command, rc, text);
  else
    sendSubmitReturnData(job, returnType, dataType, command, rc, text);
}

// Progress only: RETURN_INFORMATION with rc 0, built from message_, which the caller must have
// filled first.
void RemoteJobOutboundTransaction::inform(int command) {
  answerSubmitter(*job_, RETURN_DIRECT, RETURN_INFORMATION, command, 0, message_);
}

// The final result for the submitter, as RETURN_OUTCOME with rc. It reads job_ and message_, so it
// has to come before cleanupJob.
void RemoteJobOutboundTransaction::fail(int command, int rc) {
  answerSubmitter(*job_, RETURN_DIRECT, RETURN_OUTCOME, command, rc, message_);
}

// Null for an index outside the list; reQueueTx takes that as the sign that no destination is
// left.
Machine* RemoteJobOutboundTransaction::current() const {
  return machineIndex_ >= 0 && machineIndex_ < static_cast<int>(machineList_.size()) ? machineList_[machineIndex_]
                                                                                     : nullptr;
}

// Compares by host name, not by pointer. With either machine unknown the answer is false, so such
// a destination is still tried.
bool RemoteJobOutboundTransaction::isOwnMachine(const Machine* m) const {
  const QvMachine* own = d_.localMachine();
  return m != nullptr && own != nullptr && nameCompare(m->name().c_str(), own->name().c_str()) == 0;
}

// Called after a failed attempt. Returns 1 to try the same schedd again, 2 when reQueueTx has
// queued the transaction to another one, and 0 when the job is given up. With a retryLimit_ of 2,
// say, the first two calls return 1 and the third moves on to the next schedd.
int RemoteJobOutboundTransaction::reInit(int /*attempts*/) {
  retryCount_ += 1;
  if (retryCount_ <= retryLimit_) return _reinit_rc = 1;
  // Read before reQueueTx advances the index, so the message names the schedd that failed and not
  // the next one.
  Machine* m = current();
  dprintfx(D_ALWAYS, "(CONVOY) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d times.\n",
           jobId_.c_str(), m != nullptr ? m->name().c_str() : remoteSchedd_.c_str(), retryCount_);
  int rc = reQueueTx();
  if (rc != 0) return _reinit_rc = rc;
  message_.sprintf("%s: 2539-837 The job %s failed to connect to the remote Schedd.\n", commandName_.c_str(),
                   jobId_.c_str());
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", "RemoteJobOutboundTransaction::reInit", message_.c_str());
  // The list is exhausted. -2 sets this apart from the -1 used when a schedd was reached but the
  // transfer failed.
  fail(replyCommand_, -2);
  cleanupJob(-1);
  return _reinit_rc = 0;
}

// Ends this schedd's part in the job; failed is 0 after a hand-over and nonzero otherwise. For a
// moved job e1.7, schedd e1 keeps the job, and on failure also releases its hold. Any other schedd
// removes its copy, after telling e1 if the move failed. A job that is not being moved is removed
// whether the hand-over worked or not.
void RemoteJobOutboundTransaction::cleanupJob(int failed) {
  const char* fn = "RemoteJobOutboundTransaction::cleanupJob";
  const bool moved = clusterInfo_ != nullptr && clusterInfo_->moved == 1;
  const QvMachine* own = d_.localMachine();
  const string host = hostOfId(jobId_);
  const bool scheddHostHere = own != nullptr && nameCompare(own->name().c_str(), host.c_str()) == 0;
  if (failed != 0 && moved) {
    // The move failed: the job's schedd lets the job go from the move hold, told by
    // RemoveMovedJob (144) with status -1 when it is another schedd of this cluster.
    if (scheddHostHere) {
      dprintfx(D_CONVOY, "(CONVOY) %s: Job %s was not moved; it is released from hold.\n", fn, jobId_.c_str());
      auto* release = new QvHoldParms(CMD_FROM_DAEMON);
      // This reference keeps the parameters alive across sendHoldCmd and is dropped right after
      // it.
      release->get_ref(fn);
      release->jobList.push_back(jobId_);
      d_.sendHoldCmd(release, QvHoldParms::SYSTEM_RELEASE);
      release->rel_ref(fn);
    } else {
      Machine* m = Machine::get_machine(host.c_str());
      // A failure to queue the notice is only logged; the local copy is still removed below.
      if (m == nullptr || queueSchedd(m, new RemoveMovedJobOutboundTransaction(jobId_, -1)) != 0)
        dprintfx(D_ALWAYS, "(CONVOY) %s: Job %s was being moved; its schedd host %s cannot be told of the failure.\n",
                 fn, jobId_.c_str(), host.c_str());
      if (m != nullptr) m->rel_ref(fn);
    }
  }
  if (moved && scheddHostHere) return;  // the moved job itself stays with its schedd
  // The spool files go first, while the job they are found by is still filed; terminateJob then
  // removes the job.
  d_.clearSpoolDirectory(job_);
  d_.terminateJob(job_, 0);
}

// ---- 137 ----------------------------------------------------------------------------------

SubmitRemoteJobOutboundTransaction::SubmitRemoteJobOutboundTransaction(QmDaemon& daemon, ScheddJob* job,
                                                                       const std::vector<Machine*>& machines,
                                                                       const char* commandName,
                                                                       const string& targetCluster)
    : RemoteJobOutboundTransaction(daemon, tx::RemoteJobCmd, job, machines, commandName), target_(targetCluster) {}

// Ends an attempt whose outcome is final. The record's lock is held until the cleanup is done, and
// the record itself survives terminateJob through the reference taken in the constructor. Callers
// must return right after this, as the lock is no longer theirs.
void SubmitRemoteJobOutboundTransaction::settled(int failed) {
  cleanupJob(failed);
  scheddJob_->UnLock("SubmitRemoteJobOutboundTransaction::do_command");
}

// Order on the stream: job record, first ack, executables, job command file, second ack, cluster
// input files. status_ 0 marks a broken stream, which reInit may repeat; status_ 1 means the
// attempt is over, whatever its result. The record's lock is taken once and held throughout, so
// each return must go through UnLock or settled, but not both.
void SubmitRemoteJobOutboundTransaction::do_command() {
  const char* fn = "SubmitRemoteJobOutboundTransaction::do_command";
  remoteSchedd_ = getQueueMachineName();
  dprintfx(D_CONVOY, "(CONVOY) %s: Sending job %s to remote Schedd %s.\n", fn, jobId_.c_str(), remoteSchedd_.c_str());
  QvStream& s = *stream_;
  scheddJob_->Lock(fn);  // the job's own lock: the record is routed under it
  s.encode();
  {
    // The braces end the scope as soon as the job is routed, before the acknowledgements and files
    // use the same stream.
    RouteWordScope scope(s, routeFlag());
    Element* e = job_;
    status_ = s.route(e);
  }
  if (!status_) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending remote job %s to remote Schedd %s.\n", fn, jobId_.c_str(),
             remoteSchedd_.c_str());
    // Nothing is cleaned up on a stream failure: the job and its spool files must still be here
    // for the next attempt.
    scheddJob_->UnLock(fn);
    return;
  }
  if (!(status_ = s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending endofrecord.\n", fn);
    scheddJob_->UnLock(fn);
    return;
  }
  dprintfx(D_CONVOY, "%s: Receiving first ack.\n", fn);
  int ack = 1;
  if (!recv_ack(s, ack)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "(CONVOY) %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n", fn,
             jobId_.c_str());
    scheddJob_->UnLock(fn);
    return;
  }
  // From here the other side has spoken: whatever happens, the attempt is not repeated.
  status_ = 1;
  // The code only chooses the log line. Any value other than 1, an unknown one included, takes the
  // same way out below: the job is cleaned up as failed, and this end sends the submitter no
  // answer of its own.
  switch (ack) {
    case 1: break;
    case 2:
      dprintfx(D_ALWAYS, "(CONVOY) %s: Remote Schedd %s received an invalid copy of Job %s.\n", fn,
               remoteSchedd_.c_str(), jobId_.c_str());
      break;
    case 3:
      dprintfx(D_ALWAYS, "(CONVOY) %s: Remote Schedd %s was unable to insert Job %s into its Schedd BTrees.\n", fn,
               remoteSchedd_.c_str(), jobId_.c_str());
      break;
    case 4:
      dprintfx(D_ALWAYS, "(CONVOY) %s: Remote Schedd %s was unable to find recently arrived job %s in its job tree.\n",
               fn, remoteSchedd_.c_str(), jobId_.c_str());
      break;
    case 5:
      dprintfx(D_ALWAYS, "%s: 2512-258 Remote Schedd %s is not configured as an inbound_hosts for this cluster.\n",
               "qvsubmit", remoteSchedd_.c_str());
      break;
    case 6:
      dprintfx(D_ALWAYS, "(CONVOY) %s: Remote Schedd %s is in the drained state.\n", fn, remoteSchedd_.c_str());
      break;
    default: break;
  }
  if (ack != 1) {
    settled(-1);
    return;
  }
  message_.sprintf("Job %s assigned to remote inbound Schedd %s.\n", jobId_.c_str(), remoteSchedd_.c_str());
  // Sent once the first ack is 1, before any file goes over, so the submitter may still get a
  // failure after this message.
  inform(tx::RemoteJobCmd);

  dprintfx(D_CONVOY, "%s: Sending executables.\n", fn);
  if (QmConvoy(d_).sendExecutablesFromSpool(*job_, s) < 0) {
    message_.sprintf(
        "%s: 2539-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for job %s.\n",
        commandName_.c_str(), remoteSchedd_.c_str(), jobId_.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message_.c_str());
    fail(replyCommand_, -1);
    settled(-1);
    return;
  }
  dprintfx(D_CONVOY, "%s: Sending the user's JCF.\n", fn);
  // The file is named by the job's queue key, padded to six digits: key 7 gives job000007.jcf.
  const string jcf = d_.spoolFile("%s/job%06d.jcf", JobQueue::queueKeyOf(job_));
  // Sets the stream to sending again, whatever direction the steps before left it in.
  s.encode();
  if (NetFile::send(s, jcf.c_str()) < 0) {
    message_.sprintf(
        "%s: 2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job %s.\n",
        commandName_.c_str(), remoteSchedd_.c_str(), jobId_.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message_.c_str());
    fail(replyCommand_, -1);
    settled(-1);
    return;
  }
  ack = 1;
  if (!recv_ack(s, ack)) {
    // The other side may have kept the job by now: the stream failure counts as a failed
    // attempt, as it does before the first acknowledgement.
    status_ = 0;
    dprintfx(D_ALWAYS,
             "(CONVOY) %s: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n", fn,
             jobId_.c_str());
    scheddJob_->UnLock(fn);
    return;
  }
  // Only 0 is a refusal here, unlike the first ack, where only 1 is an acceptance.
  if (ack == 0) {
    dprintfx(D_ALWAYS,
             "(CONVOY) %s: Received an ack indicating the remote inbound Schedd encountered an error during routing of "
             "data for remote job %s.\n",
             fn, jobId_.c_str());
    settled(-1);
    return;
  }
  dprintfx(D_CONVOY, "%s: Sending cluster input files.\n", fn);
  message_ = "";
  // Read as the owner by qvuserproxy and relayed file by file; the hand-over is done whatever
  // comes of it (the inbound schedd answers the submitter when it cannot take them all).
  const int inputs = job_->clusterInputFiles.count() > 0 ? scheddJob_->job->sendClusterInputFiles(s, message_) : 0;
  if (inputs != 0) dprintfx(D_ALWAYS, "%s: %s", fn, message_.c_str());
  // A result of -1 is logged but not answered from here; any other nonzero result is answered as a
  // failure. Neither stops the hand-over.
  if (inputs != 0 && inputs != -1) fail(replyCommand_, -1);
  // The output files come back here (58): this schedd keeps where they go and for whom.
  if (inputs == 0 && job_->clusterOutputFiles.count() > 0) d_.outputReturns().expect(*job_, target_);
  // The other cluster has the job now, so the cleanup runs as a success and no move hold is
  // released.
  settled(0);
}

// Returns 2 once the transaction is queued to a further schedd and 0 when none is left. Each
// recursive call advances the index by one, so the recursion ends at the end of the list.
int SubmitRemoteJobOutboundTransaction::reQueueTx() {
  machineIndex_ += 1;
  Machine* next = current();
  if (next == nullptr) return 0;
  if (isOwnMachine(next)) {
    // The job would come back to its own cluster here; that road is not built, so this
    // destination is not tried.
    dprintfx(D_ALWAYS, "(CONVOY) %s: Job %s cannot be taken by this schedd as an inbound schedd of cluster %s.\n",
             "SubmitRemoteJobOutboundTransaction::reQueueTx", jobId_.c_str(), target_.c_str());
    return reQueueTx();
  }
  // Gives the new schedd the full number of attempts. It is reset before queueing because the
  // transaction may run as soon as it is queued.
  retryCount_ = 0;
  if (d_.gateway().queueInterCluster(next, target_.c_str(), this) != 0) return reQueueTx();
  return 2;
}

// ---- 138 ----------------------------------------------------------------------------------

ForwardRemoteJobOutboundTransaction::ForwardRemoteJobOutboundTransaction(QmDaemon& daemon, ScheddJob* job,
                                                                         const std::vector<Machine*>& machines,
                                                                         const char* commandName)
    : RemoteJobOutboundTransaction(daemon, tx::ForwardRemoteJobCmd, job, machines, commandName) {}

// Answers, cleans up and sets cleanedUp_. After this a caller may still set status_ to 0 for a
// broken stream: reInit sees the flag and stops instead of sending a job that has been removed.
void ForwardRemoteJobOutboundTransaction::errorReport() {
  message_.sprintf("%s: 2512-374 Error occured processing remote job %s.\n", commandName_.c_str(), jobId_.c_str());
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", "ForwardRemoteJobOutboundTransaction", message_.c_str());
  fail(-1, -1);
  cleanupJob(-1);
  cleanedUp_ = true;
}

// Order on the stream: job record, first ack, executables, a flag record, job command file, second
// ack. Unlike 137, the job is locked only while it is routed, and after success this schedd does
// no cleanup. A lost ack leaves the job untouched with status_ 0, so the whole sequence can be
// repeated.
void ForwardRemoteJobOutboundTransaction::do_command() {
  const char* fn = "ForwardRemoteJobOutboundTransaction";
  remoteSchedd_ = getQueueMachineName();
  dprintfx(D_CONVOY, "(CONVOY) %s: Job %s queued to Schedd %s.\n", fn, jobId_.c_str(), remoteSchedd_.c_str());
  QvStream& s = *stream_;
  s.encode();
  {
    RouteWordScope scope(s, routeFlag());
    job_->lock();
    Element* e = job_;
    status_ = s.route(e);
    job_->unlock();
  }
  if (!status_) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending remote job %s to Schedd %s.\n", fn, jobId_.c_str(),
             remoteSchedd_.c_str());
    return;
  }
  if (!(status_ = s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending endofrecord.\n", fn);
    return;
  }
  int ack = 0;
  if (!recv_ack(s, ack)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "(CONVOY) %s: Cannot receive acknowledgement for job %s from Schedd.\n", fn, jobId_.c_str());
    return;
  }
  status_ = 1;
  if (ack != 1) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Received ack %d indicating an error from the Schedd.\n", fn, ack);
    errorReport();
    return;
  }
  if (QmConvoy(d_).sendExecutablesFromSpool(*job_, s) < 0) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error routing executables.\n", fn);
    errorReport();
    return;
  }
  s.encode();
  // Goes as a record of its own between the executables and the job command file, so the receiving
  // end has to read it before the file.
  int flag = 1;
  if (!s.route(flag)) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending users JCF status to Schedd %s.\n", fn, remoteSchedd_.c_str());
    errorReport();
    status_ = 0;
    return;
  }
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending endofrecord.\n", fn);
    errorReport();
    status_ = 0;
    return;
  }
  dprintfx(D_CONVOY, "%s: Sending the user's JCF.\n", fn);
  const string jcf = d_.spoolFile("%s/job%06d.jcf", JobQueue::queueKeyOf(job_));
  dprintfx(D_CONVOY | D_FULLDEBUG, "(CONVOY) %s: fname =%s\n", fn, jcf.c_str());
  if (NetFile::send(s, jcf.c_str()) < 0) {
    message_.sprintf(
        "%s: 2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job %s.\n",
        commandName_.c_str(), remoteSchedd_.c_str(), jobId_.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message_.c_str());
    fail(-1, -1);
    cleanupJob(-1);
    cleanedUp_ = true;
    return;
  }
  ack = 0;
  if (!recv_ack(s, ack)) {
    status_ = 0;
    dprintfx(D_ALWAYS,
             "(CONVOY) %s: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n", fn,
             jobId_.c_str());
    return;
  }
  // status_ stays 1 here: the other schedd has answered, so the refusal is final and the attempt
  // is not repeated.
  if (ack == 0) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Received an ack indicating an error from the remote inbound Schedd.\n", fn);
    errorReport();
  }
  // Handed over: the copy here stays.
}

int ForwardRemoteJobOutboundTransaction::reInit(int attempts) {
  // A job already cleaned up here is gone: sending it again would send a removed job.
  if (cleanedUp_) return _reinit_rc = 0;
  return RemoteJobOutboundTransaction::reInit(attempts);
}

// Same results as for 137: 2 when queued, 0 at the end of the list. The index moves at least once,
// so the schedd that just failed is left behind, and entries naming this schedd are passed over.
int ForwardRemoteJobOutboundTransaction::reQueueTx() {
  do {
    machineIndex_ += 1;
  } while (current() != nullptr && isOwnMachine(current()));
  Machine* next = current();
  if (next == nullptr) return 0;
  retryCount_ = 0;
  if (queueSchedd(next, this) != 0) return reQueueTx();
  return 2;
}

// ---- sendRemoteJob ------------------------------------------------------------------------

int sendRemoteJob(QmDaemon& daemon, ClusterInfo* info, ScheddJob* record, const char* prefix) {
  string text;
  if (info == nullptr || record == nullptr) {
    text.sprintf("%s: Internal error, job does not have a clusterInfo object.  Cannot process it as a remote job.\n",
                 prefix);
    dprintfx(D_ALWAYS, "(CONVOY)sendRemoteJob: %s", text.c_str());
    return 1;
  }
  Job* job = record->job;
  // Only the first requested cluster counts; with none the target is empty and is not taken for
  // the local cluster by name here, but passed on to the configuration's checks.
  const string target = info->requestedClusters.empty() ? string() : info->requestedClusters[0];
  dprintfx(D_CONVOY, "(CONVOY)Received request to send job to cluster %s\n", target.c_str());
  QvMachine* own = daemon.localMachine();
  const string ownName = own != nullptr ? own->name() : string();
  info->outboundSchedds.push_back(ownName);

  auto answer = [&](int dataType, int rc) { answerSubmitter(*job, RETURN_DIRECT, dataType, -1, rc, text); };
  std::vector<string> names;
  // Starts as a failure, so a configuration without a multicluster part ends in the refusal below.
  int rc = 1;
  QvCluster* c = QvConfig::this_cluster;
  QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
  bool local = false;
  if (mc == nullptr) {
    text.sprintf("%s: No multicluster environment found.\n", prefix);
  } else if (mc->isThisMyLocalCluster(target.c_str()) != 0) {
    // The job's target is this cluster: it is taken here, on the local road.
    local = true;
    rc = daemon.gateway().on() ? 0 : 1;
    if (rc != 0)
      text.sprintf("%s: Job %s cannot be taken for cluster %s: %s.\n", prefix, job->id().c_str(), target.c_str(),
                   daemon.gateway().offReason().c_str());
    mc->rel_ref(QV_FUNC_NAME);
  } else {
    rc = mc->getRemoteInboundScheddList(target.c_str(), names, text);
    // An empty list is turned into a failure because names[0] and machines[0] are read further
    // down.
    if (rc == 0 && names.empty()) {
      text.sprintf("%s: 2512-259 No inbound_hosts are configured for the remote cluster \"%s\".\n", prefix,
                   target.c_str());
      rc = 1;
    }
    mc->rel_ref(QV_FUNC_NAME);
  }
  if (rc == 0 && !local && !daemon.gateway().gateway()) {
    text.sprintf("%s: This Schedd cannot send jobs to cluster %s: %s.\n", prefix, target.c_str(),
                 daemon.gateway().offReason().length() > 0 ? daemon.gateway().offReason().c_str()
                                                           : "it is not a gateway with TLS in force");
    rc = 1;
  }
  // Only the first name is checked, as it is the one queued to directly. This schedd's name later
  // in the list is skipped by reQueueTx.
  if (rc == 0 && !local && nameCompare(names[0].c_str(), ownName.c_str()) == 0) {
    text.sprintf("%s: Job %s cannot be taken by this Schedd as an inbound Schedd of cluster %s.\n", prefix,
                 job->id().c_str(), target.c_str());
    rc = 1;
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "(CONVOY)sendRemoteJob: %s", text.c_str());
    // -4 tells a job that could not be sent at all from the -1 of one that failed after it was
    // assigned to this schedd.
    answer(RETURN_OUTCOME, -4);
    return rc;
  }
  // The submitter hears of this schedd before the transaction can tell of the next one.
  text.sprintf("Job %s assigned to local outbound Schedd %s.\n", job->id().c_str(), ownName.c_str());
  answer(RETURN_INFORMATION, 0);
  if (local) {
    if (queueRemoteOnLocal(daemon, record, prefix) == 0) return 0;
    text.sprintf("%s: 2512-374 Error occured processing remote job %s.\n", prefix, job->id().c_str());
    dprintfx(D_ALWAYS, "(CONVOY)sendRemoteJob: %s", text.c_str());
    answer(RETURN_OUTCOME, -1);
    return 1;
  }
  std::vector<Machine*> machines;
  for (const string& n : names) machines.push_back(Machine::get_machine(n.c_str()));
  // The transaction gets the whole list but is queued to the first machine; the others are reached
  // through reQueueTx when that one fails.
  auto* tx = new SubmitRemoteJobOutboundTransaction(daemon, record, machines, prefix, target);
  rc = daemon.gateway().queueInterCluster(machines[0], target.c_str(), tx);
  // Drops the references from get_machine, whether or not queueing worked; the transaction took
  // its own.
  for (Machine* m : machines) m->rel_ref("sendRemoteJob");
  if (rc != 0) {
    text.sprintf("%s: 2512-374 Error occured processing remote job %s.\n", prefix, job->id().c_str());
    dprintfx(D_ALWAYS, "(CONVOY)sendRemoteJob: %s", text.c_str());
    answer(RETURN_OUTCOME, -1);
    return 1;
  }
  return 0;
}

// ---- the road of an arrived job that names other clusters -----------------------------------

int routeRemoteJob(QmDaemon& daemon, ScheddJob* record) {
  const char* fn = "routeRemoteJob";
  Job* job = record->job;
  ClusterInfo* info = job->clusterInfo();
  const char* prefix = info->answerProgram();
  const string target = info->requestedClusters.empty() ? string() : info->requestedClusters[0];
  string text;
  // Answers the submitter, then clears the spool files and terminates the job, and returns 0 so
  // that callers can return its result directly. The job must not be used afterwards.
  auto refuse = [&](int command, int rc = -1) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, text.c_str());
    answerSubmitter(*job, RETURN_DIRECT, RETURN_OUTCOME, command, rc, text);
    daemon.clearSpoolDirectory(job);
    daemon.terminateJob(job, 0);
    return 0;
  };
  QvMachine* own = daemon.localMachine();
  // The schedd the job was submitted to is the first one it reached.
  if (info->submittingSchedd.length() == 0 && own != nullptr) info->submittingSchedd = own->name();
  if (info->metricRequest != 0) {
    // The metric exit chooses the cluster, in a thread of its own; the job goes on from there.
    if (processClusterMetric(daemon, record, text) == 0) return 1;
    return refuse(info->answerCommand());
  }
  // A job for this very cluster takes the local road on this schedd; an outbound schedd for
  // the target sends the job itself.
  if (isLocalCluster(target) || (own != nullptr && own->amIOutboundMachine(target.c_str()) != 0)) {
    // sendRemoteJob has already answered the submitter on failure, so the job is only removed
    // here; going through refuse would answer twice.
    if (sendRemoteJob(daemon, info, record, prefix) == 0) return 1;
    daemon.clearSpoolDirectory(job);
    daemon.terminateJob(job, 0);
    return 0;
  }
  // Any other schedd hands the job to an outbound schedd of its own cluster for the target.
  std::vector<string> names;
  QvCluster* c = QvConfig::this_cluster;
  QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
  // Without a multicluster configuration rc is 1, which leads to the same refusal as an empty
  // list.
  int rc = mc != nullptr ? mc->getLocalOutboundScheddList(target.c_str(), names) : 1;
  if (mc != nullptr) mc->rel_ref(QV_FUNC_NAME);
  std::vector<Machine*> machines;
  // This schedd is left out of its own list, or the job would be forwarded back to itself. If it
  // was the only entry, machines stays empty and the job is refused.
  for (const string& n : names)
    if (own == nullptr || nameCompare(n.c_str(), own->name().c_str()) != 0)
      machines.push_back(Machine::get_machine(n.c_str()));
  if (rc != 0 || machines.empty()) {
    // The list can hold machines even when rc is nonzero, so their references are given back
    // before the refusal.
    for (Machine* m : machines) m->rel_ref(fn);
    text.sprintf("%s: 2512-256 An outbound schedd for cluster %s is not configured.\n", prefix, target.c_str());
    // As sendRemoteJob's refusals of a cluster it cannot send to: the command ends with -4.
    return refuse(-1, -4);
  }
  auto* tx = new ForwardRemoteJobOutboundTransaction(daemon, record, machines, prefix);
  rc = queueSchedd(machines[0], tx);
  for (Machine* m : machines) m->rel_ref(fn);
  if (rc != 0) {
    text.sprintf("%s: 2512-374 Error occured processing remote job %s.\n", prefix, job->id().c_str());
    return refuse(-1);
  }
  return 1;
}

/*
 * Takes a job sent by a schedd of another cluster and either admits it here or undoes what was
 * done for it. do_command drives one exchange on a single stream: receiveJob decodes and checks
 * the record, the job is inserted, and then acknowledgements alternate with reading what the
 * sender transmits next. Two acknowledgements pace the sender, so a failing step must answer at
 * most once per stage; after the second, none is left to report a failure. message_ is shared by
 * the steps: the one that fails fills it, and it is then logged or sent to the submitter. Once the
 * job's record is locked, refusals leave through endRefused, which expects that lock to be held.
 */
#include "schedd/RemoteJobInbound.h"

#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/element/Element.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/QmConvoy.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/RemoteJobOutbound.h"
#include "schedd/ScheddGateway.h"
#include "schedd/ScheddJob.h"
#include "schedd/UserProxyProcess.h"

namespace {

// Names the transaction in log lines and also tags the references and locks taken on the job and
// its record, so a reference taken in receiveJob is released under the same tag in do_command.
const char* const kFn = "RemoteJobInboundTransaction";

// Ends the proxy's child (once) and lets the handle go.
void endProxy(UserProxyProcess*& proxy) {
  // A null handle covers both a start that produced no child and a second call, because the
  // caller's pointer is reset below.
  if (proxy == nullptr) return;
  proxy->childTermination();
  proxy->rel_ref();
  proxy = nullptr;
}

// Whether host is one of the schedds the configuration names for cluster.
bool configuredSchedd(const string& cluster, const string& host) {
  // Without a multicluster configuration, or when the list for cluster cannot be read, the answer
  // is false, so a schedd counts as configured only on a positive match.
  QvCluster* c = QvConfig::this_cluster;
  QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
  if (mc == nullptr) return false;
  std::vector<string> hosts;
  bool found = false;
  if (mc->getRemoteScheddList(cluster.c_str(), hosts) == 0)
    for (const string& h : hosts)
      if (nameCompare(h.c_str(), host.c_str()) == 0) found = true;
  // Reached on a match and on a miss alike, so the reference that came with getMCluster is let go
  // once either way.
  mc->rel_ref(QV_FUNC_NAME);
  return found;
}

}  // namespace

// A failed write leaves status_ at 0, a successful one at 1, whatever value was sent: ack(0) that
// gets through still gives status 1. The value tells the sender about the job, the status tells
// whether the stream worked.
bool RemoteJobInboundTransaction::ack(int value) {
  status_ = send_ack(*stream_, value) > 0 ? 1 : 0;
  return status_ != 0;
}

void RemoteJobInboundTransaction::logMessage() { dprintfx(D_ALWAYS, "(CONVOY) %s: %s", kFn, message_.c_str()); }

// Speaks to the submitter, not to the sending schedd, which hears through ack. message_ must be
// set first and is left as it was.
void RemoteJobInboundTransaction::refuseToSubmitter(int command) {
  answerSubmitter(*job_, RETURN_VIA_SCHEDD, RETURN_OUTCOME, command, -1, message_);
}

// An empty message_ means there is nothing to tell. Emptying it afterwards matters to
// inputFilesReceived, which takes a result of -1 with no text to mean that the sender informs the
// submitter; text left over from the re-parse could be taken for a failure on this side.
void RemoteJobInboundTransaction::informSubmitter() {
  if (message_.length() == 0) return;
  answerSubmitter(*job_, RETURN_VIA_SCHEDD, RETURN_INFORMATION, replyCommand_, 0, message_);
  message_ = "";
}

// job_ stays valid through both calls because the transaction holds its own reference, which
// callers drop only afterwards. Call it only once insertJob has succeeded; earlier refusals just
// release the job.
void RemoteJobInboundTransaction::cleanupJob() {
  d_->clearSpoolDirectory(job_);
  d_->terminateJob(job_, 0);
}

// Runs between the two acknowledgements. Success sends nothing, since the second acknowledgement
// must wait for the mapping and the re-parse; a failure may send it here as 0, so the caller must
// not acknowledge again.
bool RemoteJobInboundTransaction::receiveFiles(QvStream& s, int key, std::vector<string>& spooled) {
  const char* fn = kFn;
  dprintfx(D_CONVOY, "(CONVOY) %s: Receiving executables.\n", fn);
  s.decode();
  s.skiprecord();
  // Only a positive result is success. On 0 or less the job command file is not read, and jcf
  // stays 0.
  const int exes = d_->receiveSubmitExecutables(job_, s);
  int jcf = 0;
  if (exes > 0) {
    // Names are collected for spoolSynced. With key 42 and two executables they end in
    // job000042.ickpt.0 and job000042.ickpt.1, and the job command file in job000042.jcf.
    for (int i = 0; i < static_cast<int>(job_->executables.size()); i++)
      spooled.push_back(d_->spoolFile("%s/job%06d.ickpt.%d", key, i));
    dprintfx(D_CONVOY, "(CONVOY) %s: Receiving users JCF.\n", fn);
    s.skiprecord();
    jcf = d_->receiveSubmitUsersJCF(job_, s);
    if (jcf > 0) spooled.push_back(d_->spoolFile("%s/job%06d.jcf", key));
  }
  if (exes <= 0 || jcf <= 0) {
    // A stream that broke on the way cannot carry the acknowledgement; one still in step does.
    if (exes >= 0) ack(0);
    if (exes <= 0)
      message_.sprintf(
          "%s2539-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for job %s.\n",
          prefix_.c_str(), localSchedd_.c_str(), jobId_.c_str());
    else
      message_.sprintf(
          "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job %s.\n",
          prefix_.c_str(), localSchedd_.c_str(), jobId_.c_str());
    logMessage();
    logMessage();
    return false;
  }
  return true;
}

// Must follow mapUserCredential, because it checks the job's local credential. A job without one
// is checked under an empty user name, and a missing multicluster configuration counts as a
// refusal.
bool RemoteJobInboundTransaction::userIncluded() {
  QvCluster* c = QvConfig::this_cluster;
  QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
  Credential* local = job_->credential();
  int refused =
      mc == nullptr ? 1 : mc->checkClusterUserExcludeInclude(local != nullptr ? local->userName.c_str() : "", message_);
  if (mc != nullptr) mc->rel_ref(QV_FUNC_NAME);
  if (refused == 0) return true;
  ack(0);
  // The submitter's texts end in a newline; one is added only if the check's own text lacks it.
  if (message_.length() > 0 && message_[message_.length() - 1] != '\n') message_ += "\n";
  logMessage();
  return false;
}

// On true, job_ holds one reference that do_command must release, and info_, replyCommand_ and
// prefix_ are set. On false nothing has been inserted, so there is no cleanup, and the submitter
// is not addressed from here.
bool RemoteJobInboundTransaction::receiveJob(QvStream& s) {
  const char* fn = kFn;
  d_ = QmDaemon::theQmDaemon;
  const Identity* peer = identity();
  const string who = peer != nullptr ? peer->getIdentity() : string("an unknown peer");
  dprintfx(D_CONVOY | D_FULLDEBUG, "(CONVOY) %s: Receiving remote job from %s.\n", fn, who.c_str());
  s.decode();
  ElementPtr e = Element::route_decode(s);
  job_ = element_cast<QmJob>(e).release();
  if (job_ == nullptr || d_ == nullptr) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Cannot receive job from outbound Schedd %s.\n", fn, who.c_str());
    // The job was detached from its smart pointer by release, so when the daemon is missing it is
    // given a reference and dropped at once.
    if (job_ != nullptr) {
      job_->get_ref(fn);
      job_->rel_ref(fn);
    }
    job_ = nullptr;
    status_ = 0;
    return false;
  }
  job_->get_ref(fn);
  job_->lock();
  jobId_ = job_->id();
  job_->unlock();
  localSchedd_ = d_->localMachine() != nullptr ? d_->localMachine()->name() : string();

  // Only a gateway of another cluster, over TLS, while multicluster work is on here.
  const string peerCluster = peer != nullptr && peer->transport() == Transport::Tls ? peer->remoteCluster() : string();
  // peerCluster is empty for a missing identity or a transport other than TLS, and the second test
  // below refuses on that. The gateway's own reason comes first when multicluster work is off.
  string why;
  if (!d_->gateway().on())
    why = d_->gateway().offReason();
  else if (peerCluster.length() == 0)
    why = "jobs of another cluster arrive only over its authenticated TLS link";
  if (why.length() > 0) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Job %s from %s is refused: %s\n", fn, jobId_.c_str(), who.c_str(), why.c_str());
    ack(0);
    job_->rel_ref(fn);
    return false;
  }

  info_ = job_->clusterInfo();
  if (info_ == nullptr) {
    ack(2);
    // The program prefix comes from the cluster information, which is absent here, so the text
    // starts with an empty one.
    message_.sprintf("%s2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n", "", jobId_.c_str(),
                     localSchedd_.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s %s", fn, message_.c_str());
    job_->rel_ref(fn);
    return false;
  }
  // From here on, answers carry the command and program name given by the job's cluster
  // information instead of the defaults 34 and "qvsubmit: ".
  replyCommand_ = info_->answerCommand();
  prefix_ = string(info_->answerProgram()) + ": ";
  // The sending cluster is the one whose certificate the peer holds, whatever the record says.
  if (info_->sendingCluster != peerCluster) {
    ack(5);
    message_.sprintf(
        "%s2539-845 The selected inbound Schedd %s is not configured to receive remote jobs from cluster %s.\n",
        prefix_.c_str(), localSchedd_.c_str(), info_->sendingCluster.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: job %s names sending cluster %s but comes from cluster %s: %s", fn, jobId_.c_str(),
             info_->sendingCluster.c_str(), peerCluster.c_str(), message_.c_str());
    job_->rel_ref(fn);
    return false;
  }
  // Answers are relayed through the schedd that sent the job: the outbound schedd's own name,
  // which it adds before sending, when the configuration names it for that cluster.
  info_->sendingSchedd = "";
  if (!info_->outboundSchedds.empty() && configuredSchedd(peerCluster, info_->outboundSchedds.back()))
    info_->sendingSchedd = info_->outboundSchedds.back();

  return true;
}

// Comes after the second acknowledgement, so failures cannot be acknowledged any more. A result of
// 0 means all files arrived; -1 means the stream is still in step; any other value marks it
// spoiled, and do_command then ends the connection.
bool RemoteJobInboundTransaction::inputFilesReceived(QvStream& s, UserProxyProcess* proxy, bool* spoiled) {
  const int inputs = job_->receiveClusterInputFiles(proxy, s, message_);
  if (inputs == 0) {
    informSubmitter();
    return true;
  }
  *spoiled = inputs != -1;
  // A sender that was not ready (-1 here, no text) tells the submitter why itself; after any
  // other failure the sender says nothing (it was told this side was not ready, or an error of
  // the file alone left both sides at -1), so the submitter hears it from here.
  if (inputs == -1 && message_.length() == 0) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: The outbound Schedd did not send the cluster input files of job %s.\n", kFn,
             jobId_.c_str());
    return false;
  }
  // Also reached by -1 with a text, such as an error of one file alone: the submitter is told, but
  // the stream stays usable.
  logMessage();
  refuseToSubmitter(replyCommand_);
  return false;
}

// Called only after the cluster input files have arrived, when no acknowledgement remains, so a
// failed sync goes straight to the submitter.
bool RemoteJobInboundTransaction::spoolSynced(const std::vector<string>& spooled) {
  // The files are on disk before the job joins the queue (as at every arrival).
  string why;
  if (d_->syncSpoolFiles(spooled, &why) == 0) return true;
  message_.sprintf("%sThe Schedd %s cannot write the files of job %s to its spool: %s\n", prefix_.c_str(),
                   localSchedd_.c_str(), jobId_.c_str(), why.c_str());
  logMessage();
  refuseToSubmitter(replyCommand_);
  return false;
}

// Needs resolvePathNames to have run. A name such as /home/ann/in.dat passes, while in.dat or an
// empty name is refused. It stops at the first bad name, which also keeps the acknowledgement to
// one.
bool RemoteJobInboundTransaction::clusterFileNamesUsable() {
  for (RefList<ClusterFile>* list : {&job_->clusterInputFiles, &job_->clusterOutputFiles})
    for (int i = 0; i < list->count(); i++) {
      const string& name = QmJob::remoteName(*list->at(i));
      if (name.length() > 0 && name.c_str()[0] == '/') continue;
      ack(0);
      message_.sprintf("%sThe cluster file %s of job %s is not a full path name on cluster %s.\n", prefix_.c_str(),
                       name.c_str(), jobId_.c_str(), info_->schedulingCluster.c_str());
      logMessage();
      return false;
    }
  return true;
}

// Its refusals take the place of the first acknowledgement, so it must run before ack(1) and sends
// nothing when the job is accepted.
bool RemoteJobInboundTransaction::acceptsHere() {
  const char* fn = kFn;
  dprintfx(D_CONVOY, "(CONVOY) %s: Checking if this Schedd is in the drained state.\n", fn);
  const int state = d_->daemonState();
  if (state == QmDaemon::DRAINED || state == QmDaemon::DRAINING) {
    ack(6);
    message_.sprintf("%s2539-844 The selected inbound Schedd %s is in the drained state.\n", prefix_.c_str(),
                     localSchedd_.c_str());
    logMessage();
    return false;
  }
  dprintfx(D_CONVOY,
           "(CONVOY) %s: Checking if this Schedd is an inbound Schedd for the sending cluster, %s, of job %s.\n", fn,
           info_->sendingCluster.c_str(), jobId_.c_str());
  // A schedd that does not know its own machine cannot show it is an inbound one, so it refuses
  // with the same 5 as an unconfigured one.
  if (d_->localMachine() == nullptr || d_->localMachine()->amIInboundMachine(info_->sendingCluster.c_str()) == 0) {
    ack(5);
    message_.sprintf(
        "%s2539-845 The selected inbound Schedd %s is not configured to receive remote jobs from cluster %s.\n",
        prefix_.c_str(), localSchedd_.c_str(), info_->sendingCluster.c_str());
    logMessage();
    return false;
  }
  return true;
}

// The order follows what the sender expects: record, first acknowledgement, executables and job
// command file, second acknowledgement, cluster input files. A new check must answer in the stage
// where it stands: the codes of the first acknowledgement, 0 for the second, or the submitter
// alone after that.
void RemoteJobInboundTransaction::do_command() {
  const char* fn = kFn;
  QvStream& s = *stream_;
  if (!receiveJob(s)) return;
  QmConvoy convoy(*d_);
  Credential* from = job_->submittingCredential();
  const string user = from != nullptr ? from->userName : string();
  int mapperRc = 0;
  string mapped, mapperMessage;
  // Runs before the record is locked, since the mapper is outside work. With no mapper configured,
  // mapperRc stays 0 and mapped empty, and mapUserCredential gets those values later.
  if (QmConvoy::userMapperPath().length() > 0)
    mapperRc = convoy.userMapperProcess(user, info_->submittingCluster, mapped, mapperMessage);

  // Nothing was inserted on failure, so this branch releases the job without cleanupJob.
  if (d_->insertJob(job_, 0) != 0) {
    ack(3);
    message_.sprintf("%s2539-841 The Schedd cannot insert job %s into the Schedd BTrees.\n", prefix_.c_str(),
                     jobId_.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s %s", fn, message_.c_str());
    refuseToSubmitter(replyCommand_);
    job_->rel_ref(fn);
    return;
  }
  // The lookup goes by id and yields the record whose lock guards the rest. If it fails there is
  // no lock to release, so this branch cleans up by hand instead of through endRefused.
  record_ = d_->findJob(jobId_);
  if (record_ == nullptr) {
    ack(4);
    message_.sprintf(
        "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further processing of the "
        "job will occur.\n",
        prefix_.c_str(), jobId_.c_str());
    logMessage();
    refuseToSubmitter(replyCommand_);
    cleanupJob();
    job_->rel_ref(fn);
    return;
  }
  ScheddJob* record = record_;
  // Ends the exchange: the job copy removed (with the lock held, as every refusal below has it)
  // and every reference let go.
  auto endRefused = [&]() RELEASE_GENERIC(record) {
    cleanupJob();
    record->UnLock(fn);
    record->rel_ref(fn);
    job_->rel_ref(fn);
  };
  record->Lock(fn);
  if (!acceptsHere()) {
    refuseToSubmitter(replyCommand_);
    endRefused();
    return;
  }
  dprintfx(D_CONVOY, "(CONVOY) %s: Sending first ack.\n", fn);
  // The sender starts on the executables once it reads this 1. If the write fails, ack has already
  // set the status to 0, and the exchange ends without a word to the submitter.
  if (!ack(1)) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn, jobId_.c_str());
    endRefused();
    return;
  }
  // The job keeps its id; its spool files go by a queue key of this schedd's.
  const int key = d_->createCluster();
  job_->queueKey = key;
  dprintfx(D_CONVOY, "(CONVOY) %s: Setting the jobqueue_key for job, %s, to %d.\n", fn, jobId_.c_str(), key);

  std::vector<string> spooled;
  if (!receiveFiles(s, key, spooled)) {
    refuseToSubmitter(replyCommand_);
    endRefused();
    return;
  }

  dprintfx(D_CONVOY, "(CONVOY) %s: Calling mapUserCredential.\n", fn);
  // A null result means the owner was mapped; otherwise the returned text belongs to this method,
  // which copies it and deletes it.
  if (string* refused = convoy.mapUserCredential(*record, mapperRc, mapped, mapperMessage)) {
    ack(0);
    message_ = *refused;
    delete refused;
    logMessage();
    refuseToSubmitter(replyCommand_);
    endRefused();
    return;
  }
  if (!userIncluded()) {
    refuseToSubmitter(replyCommand_);
    endRefused();
    return;
  }
  info_->scheddHistory.push_back(localSchedd_);
  dprintfx(D_CONVOY, "(CONVOY) %s: Calling resolvePathNames.\n", fn);
  // Paths are resolved only after the owner has been mapped, because they are resolved for the
  // local user, and before the check that they are full names.
  record->resolvePathNames();
  if (!clusterFileNamesUsable()) {
    refuseToSubmitter(replyCommand_);
    endRefused();
    return;
  }
  // The user proxy runs without the record's lock; the failure branch below takes it again because
  // endRefused releases it.
  record->UnLock(fn);

  dprintfx(D_CONVOY, "(CONVOY) %s: Executing qvuserproxy to reparse user's JCF.\n", fn);
  UserProxyProcess* proxy = nullptr;
  // Emptied so that whatever is sent after the re-parse is the proxy's own text.
  message_ = "";
  const int reparse = job_->startUserProxy(*d_, message_, proxy, "-w");
  // With cluster input files the re-parse child waits for its write list: whoever gives up
  // the road ends it.
  auto letProxyGo = [&proxy]() { endProxy(proxy); };
  if (reparse != 0) {
    letProxyGo();
    dprintfx(D_CONVOY, "(CONVOY) %s: Sending ack %d to sender.\n", fn, 0);
    ack(0);
    logMessage();
    refuseToSubmitter(replyCommand_);
    record->Lock(fn);
    endRefused();
    return;
  }
  informSubmitter();

  record->Lock(fn);
  // The job keeps its id (and its steps theirs): only the schedd that holds it changes.
  dprintfx(D_CONVOY, "(CONVOY) %s: Setting job's scheddHost to %s.\n", fn, localSchedd_.c_str());
  // Done before the second acknowledgement, so the job already names this schedd as its host when
  // the sender learns of the success.
  job_->moveScheddHost(localSchedd_.c_str());
  dprintfx(D_CONVOY, "(CONVOY) %s: Sending second ack.\n", fn);
  if (!ack(1)) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn, jobId_.c_str());
    letProxyGo();
    endRefused();
    return;
  }
  dprintfx(D_CONVOY, "(CONVOY) %s: Receiving cluster input files.\n", fn);
  bool spoiled = false;
  const bool received = inputFilesReceived(s, proxy, &spoiled);
  // The child is ended whether or not the files arrived, before the sync and the admission.
  letProxyGo();
  // The sync is tried only when the files arrived. If it fails, spoiled is still false and the
  // connection keeps its status.
  if (!received || !spoolSynced(spooled)) {
    endRefused();
    // The stream may hold file content nobody reads: the connection ends with this exchange.
    if (spoiled) status_ = 0;
    return;
  }
  // The last step that can refuse: the files are already synced, and a failure still removes the
  // job through endRefused.
  if (convoy.processRemoteJob(*record, message_) != 0) {
    refuseToSubmitter(replyCommand_);
    endRefused();
    return;
  }
  // Success releases the lock and both references but skips cleanupJob, so the job stays with this
  // schedd.
  record->UnLock(fn);
  record->rel_ref(fn);
  job_->rel_ref(fn);
}

#include "schedd/RemoteOnLocalOutbound.h"

#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/transaction/Destinations.h"
#include "schedd/QmConvoy.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/UserProxyProcess.h"

namespace {

const char* const kFn = "RemoteOnLocalOutboundTransaction::do_command";

// Ends the re-parse child the road no longer needs and lets go of the handle. The child's
// last words as it is ended (it writes into the text it was given) are not the reason the
// submitter is to hear: text keeps what it held.
void letProxyGo(UserProxyProcess*& proxy, string& text) {
  if (proxy == nullptr) return;
  const string kept = text;
  proxy->childTermination();
  proxy->rel_ref();
  dprintfx(D_CONVOY, "%s: User proxy process reference count decremented.\n", kFn);
  proxy = nullptr;
  text = kept;
}

}  // namespace

RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(QmDaemon& daemon, ScheddJob* job,
                                                                   const char* commandName, Machine* localMachine)
    : RemoteJobOutboundTransaction(daemon, tx::RemoteJobCmd, job, {}, commandName), localMachine_(localMachine) {
  if (localMachine_ != nullptr) {
    localMachine_->get_ref("RemoteOnLocalOutboundTransaction");
    // Named before any attempt: a give-up of the queue's names this machine.
    remoteSchedd_ = localMachine_->name();
  }
}

RemoteOnLocalOutboundTransaction::~RemoteOnLocalOutboundTransaction() {
  if (localMachine_ != nullptr) localMachine_->rel_ref("~RemoteOnLocalOutboundTransaction");
}

void RemoteOnLocalOutboundTransaction::refused() {
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", kFn, message_.c_str());
  fail(replyCommand_, -1);
  // As a failed hand-over: a moved job whose schedd is this one leaves its move hold.
  cleanupJob(-1);
}

void RemoteOnLocalOutboundTransaction::do_command() {
  // Nothing here can fail on a stream: the attempt is never repeated.
  status_ = 1;
  QmConvoy convoy(d_);
  QmJob* job = scheddJob_->job;

  // 1. The user mapper runs before the job is locked: it may take its time.
  string user, submittingCluster;
  scheddJob_->Lock(kFn);
  if (Credential* c = job->credential()) user = c->userName;
  if (clusterInfo_ != nullptr) submittingCluster = clusterInfo_->submittingCluster;
  scheddJob_->UnLock(kFn);
  const bool mapper = QmConvoy::userMapperPath().length() > 0;
  int mapperRc = 0;
  string mapped, mapperMessage;
  if (mapper) mapperRc = convoy.userMapperProcess(user, submittingCluster, mapped, mapperMessage);

  // 2. Only a job that carries its cluster information takes this road.
  scheddJob_->Lock(kFn);
  if (clusterInfo_ == nullptr) {
    message_.sprintf("%s2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n", "", jobId_.c_str(),
                     remoteSchedd_.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", kFn, message_.c_str());
    fail(-1, -1);
    scheddJob_->UnLock(kFn);
    cleanupJob(0);
    return;
  }
  clusterInfo_->sendingSchedd = remoteSchedd_;

  // 3. Who the job runs as. A job submitted on this cluster was authenticated here and keeps
  // its credential unless a mapper is set; a job from another cluster is mapped as any is.
  if (mapper || !job->submittedHere()) {
    dprintfx(D_CONVOY, "(CONVOY) %s: Calling mapUserCredential.\n", kFn);
    if (string* why = convoy.mapUserCredential(*scheddJob_, mapperRc, mapped, mapperMessage)) {
      message_ = *why;
      delete why;
      scheddJob_->UnLock(kFn);
      refused();
      return;
    }
  }

  // 4. The local cluster's user limits.
  {
    QvCluster* c = QvConfig::this_cluster;
    QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
    Credential* cred = job->credential();
    message_ = "";
    const int out =
        mc == nullptr ? 1 : mc->checkClusterUserExcludeInclude(cred != nullptr ? cred->userName.c_str() : "", message_);
    if (mc != nullptr) mc->rel_ref(QV_FUNC_NAME);
    if (out != 0) {
      if (message_.length() == 0) message_ = "No multicluster environment found.";
      if (message_[message_.length() - 1] != '\n') message_ += "\n";
      scheddJob_->UnLock(kFn);
      refused();
      return;
    }
  }

  // 5. This schedd takes the job as its inbound schedd.
  clusterInfo_->scheddHistory.push_back(remoteSchedd_);
  scheddJob_->resolvePathNames();
  scheddJob_->UnLock(kFn);

  // 6. The job command file parsed again as the owner, with this cluster's classes.
  dprintfx(D_CONVOY, "(CONVOY) %s: Executing qvuserproxy to reparse user's JCF.\n", kFn);
  UserProxyProcess* proxy = nullptr;
  message_ = "";
  if (job->startUserProxy(d_, message_, proxy, "-rw") != 0) {
    letProxyGo(proxy, message_);
    refused();
    return;
  }
  if (message_.length() > 0) {
    inform(replyCommand_);
    message_ = "";
  }

  // 7. The job keeps its id (and its steps theirs): only the schedd that holds it changes.
  scheddJob_->Lock(kFn);
  dprintfx(D_CONVOY, "(CONVOY) %s: Setting job's scheddHost to %s.\n", kFn, remoteSchedd_.c_str());
  job->moveScheddHost(remoteSchedd_.c_str());

  // 8. The cluster input files, from their local to their remote names, as the owner.
  dprintfx(D_CONVOY, "(CONVOY) %s: Copying local cluster input files.\n", kFn);
  if (job->copyLocalClusterInputFiles(proxy, message_) != 0) {
    letProxyGo(proxy, message_);
    scheddJob_->UnLock(kFn);
    refused();
    return;
  }
  letProxyGo(proxy, message_);
  if (message_.length() > 0) {
    inform(replyCommand_);
    message_ = "";
  }

  // 9. Where the job went, then its admission (which answers the submitter's wait).
  message_.sprintf("Job %s assigned to remote inbound Schedd %s.\n", jobId_.c_str(), remoteSchedd_.c_str());
  dprintfx(D_CONVOY, "%s: %s", kFn, message_.c_str());
  inform(-1);
  message_ = "";
  if (convoy.processRemoteJob(*scheddJob_, message_) != 0) {
    scheddJob_->UnLock(kFn);
    refused();
    return;
  }
  scheddJob_->UnLock(kFn);
}

int queueRemoteOnLocal(QmDaemon& daemon, ScheddJob* job, const char* commandName) {
  const QvMachine* own = daemon.localMachine();
  Machine* self = own != nullptr ? Machine::get_machine(own->name().c_str()) : nullptr;
  if (self == nullptr) return -1;
  const int rc = queueLocal(self, new RemoteOnLocalOutboundTransaction(daemon, job, commandName, self));
  self->rel_ref("queueRemoteOnLocal");
  return rc;
}

/*
 * Handles jobs that pass between clusters. Two site programs are run through runInstallationExit
 * under one time limit: the metric exit picks a cluster from a list of candidates, and the user
 * mapper turns a foreign user name into a local one. mapUserCredential gives an arriving job its
 * local identity from the mapper's result, and processRemoteJob checks, stores, answers and queues
 * the job. sendExecutablesFromSpool writes a job's spooled executables to a stream. Failures come
 * back as text, in a message argument or in a new string that the caller owns.
 */
#include "schedd/QmConvoy.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/config/param.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/files/SafeOpen.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/transaction/lib/RemoteReturnData.h"
#include "schedd/JobArrivedOutboundTransaction.h"
#include "schedd/QmDaemon.h"
#include "schedd/RemoteJobOutbound.h"
#include "schedd/ScheddChildren.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddProcesses.h"
#include "schedd/ScheddStep.h"

namespace {

constexpr uint64_t kMessage = D_ALWAYS | D_NLS | D_NOHEADER;
constexpr const char* kMapperName = "cluster_user_mapper";

// Holds the multicluster record's reference for its scope.
class MClusterHold {
 public:
  // Takes over a reference instead of adding one, so the pointer must already carry it. Null is
  // accepted and simply means there is no multicluster record.
  explicit MClusterHold(QvMCluster* mc) : mc_(mc) {}
  ~MClusterHold() {
    if (mc_ != nullptr) mc_->rel_ref(QV_FUNC_NAME);
  }
  // A copy would release the same reference a second time.
  MClusterHold(const MClusterHold&) = delete;
  MClusterHold& operator=(const MClusterHold&) = delete;
  QvMCluster* get() const { return mc_; }
  string name() const { return mc_ != nullptr ? mc_->name() : string(); }

 private:
  QvMCluster* mc_;
};

// 2539-830: the mapper was not started, or killed before it answered.
void mapperNotRun(const string& user, const string& cluster, string& message) {
  dprintfToBuf(message, kMessage, 56, 5,
               "%s2539-830 User mapping was requested for user name %s on cluster %s, but an error occurred "
               "invoking the user mapper installation exit.\n",
               "", user.c_str(), cluster.c_str());
}

}  // namespace

string QmConvoy::userMapperPath() {
  return QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->cluster_user_mapper() : string();
}

int QmConvoy::exitTimeout() {
  // 60 applies when no cluster configuration is loaded.
  return QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->cluster_exit_timeout() : 60;
}

int QmConvoy::minJobUid() { return paramInt("MIN_JOB_UID", 100); }

// Judges what the mapper printed before it is used as a login name. "ann.b" passes; "-ann",
// "../ann", "ann b" and a name of 33 characters do not. The ranges are spelled out so that the
// result does not depend on the locale.
bool QmConvoy::validUserName(const string& name) {
  const int n = name.length();
  if (n < 1 || n > 32) return false;
  const char* s = name.c_str();
  if (s[0] == '-' || s[0] == '.') return false;
  for (int i = 0; i < n; i++) {
    const char c = s[i];
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

string QmConvoy::clusterMetricPath() {
  return QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->cluster_metric() : string();
}

// Expands "any", in any letter case, to the members that accept jobs, and keeps the order of the
// request without duplicates. With members a and b open for sending and c not, a request for "b
// any" gives b, a.
std::vector<string> QmConvoy::metricCandidates(const QvMCluster& mc, const std::vector<string>& requested) {
  std::vector<string> out;
  auto addOnce = [&out](const string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (const string& r : requested) {
    if (strcasecmp(r.c_str(), "any") != 0) {
      addOnce(r);
      continue;
    }
    for (int i = 0; i < mc.memberCount(); i++)
      if (mc.usage(i).sendTo) addOnce(mc.member(i)->name());
  }
  return out;
}

// To be called before runClusterMetric, which does not test the path itself. Returns 0 when the
// exit can be used and 3, not -1, when it cannot, with the reason in message.
int QmConvoy::checkClusterMetric(const string& jobId, string& message) {
  const char* fn = "processClusterMetric";
  const string path = clusterMetricPath();
  dprintfx(D_CONVOY, "(CONVOY) processClusterMetric: CLUSTER_METRIC=%s\n", path.c_str());
  if (path.length() == 0) {
    dprintfToBuf(message, kMessage, 56, 3,
                 "%s2539-828 The job %s requested %s decision, but the cluster is not configured for %s.\n",
                 "qvsubmit: ", jobId.c_str(), "cluster_metric", "CLUSTER_METRIC");
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message.c_str());
    return 3;
  }
  for (const int mode : {0, 4, 1}) {
    if (qv_accessx(path.c_str(), mode, QV_ACC_ALL) == 0) continue;
    // errno is saved at once because the logging calls that follow may change it.
    const int e = errno;
    dprintfx(D_ALWAYS,
             "(CONVOY) processClusterMetric: Cannot access cluster metric installation exit %s. Job not submitted, "
             "errno=%d [%s].\n",
             path.c_str(), e, strerror(e));
    dprintfToBuf(message, kMessage, 56, 1,
                 "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                 "qvsubmit: ", "cluster_metric", path.c_str(), e, strerror(e));
    return 3;
  }
  return 0;
}

// Returns 0 with the chosen name in cluster, or -1 with cluster empty. The exit gets the job id,
// the number of candidates and then their names: for east and west the arguments after the path
// are the id, 2, east, west.
int QmConvoy::runClusterMetric(const string& jobId, const std::vector<string>& clusters, string& cluster,
                               string& message) {
  const char* fn = "metricProcess";
  const string path = clusterMetricPath();
  cluster.clear();
  message.clear();
  // Only fills in the message; each place that uses it still has to log and return for itself.
  auto failed = [&]() {
    dprintfToBuf(message, kMessage, 56, 2,
                 "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s installation "
                 "exit.\n",
                 "qvsubmit: ", jobId.c_str(), "cluster_metric", "cluster_metric");
  };
  ArgList args;
  // Every argument that cannot be added counts -1, so the sum is 0 only when the whole list is
  // complete. A shortened list would no longer match the count passed before the names.
  int added = (args.add(path.c_str()) < 0 ? -1 : 0) + (args.add(jobId.c_str()) < 0 ? -1 : 0) +
              (args.add((string() + static_cast<int>(clusters.size())).c_str()) < 0 ? -1 : 0);
  for (const string& c : clusters) added += args.add(c.c_str()) < 0 ? -1 : 0;
  if (added < 0) {
    message.sprintf("(CONVOY) metricProcess: Cannot prepare arguments for cluster metric installation exit %s.\n",
                    path.c_str());
    dprintfx(D_ALWAYS, "%s\n", message.c_str());
    return -1;
  }
  ExitRun run;
  // A non-zero result means that the exit never started. A time limit, a signal or a bad exit
  // status shows up only in run and is tested further down.
  if (runInstallationExit(args, "Cluster Metric", exitTimeout(), scheddFileDirectory(d_), run) != 0) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Process::open failed to spawn %s, errno=%d [%s].\n", fn, path.c_str(),
             run.openErrno, strerror(run.openErrno));
    failed();
    return -1;
  }
  if (dprintf_flag_is_set(D_CONVOY)) {
    string list;
    for (const string& c : clusters) list += c + " ";
    dprintfx(D_CONVOY, "(CONVOY) metricProcess: invoked program %s with jobid %s, size %d, cluster list : %s\n",
             path.c_str(), jobId.c_str(), static_cast<int>(clusters.size()), list.c_str());
  }
  if (run.readCount < 0) return -1;  // a failed read: the message stays empty
  if (run.readCount > 0)
    dprintfx(D_CONVOY, "(CONVOY) metricProcess: metric returned cluster %s.\n", run.answer.c_str());
  const int status = run.exitStatus();
  dprintfx(status != 0 ? D_ALWAYS : D_CONVOY, "(CONVOY) metricProcess: metric program exited with %d\n", status);
  // Killed (at the time limit or by a signal): whatever it printed is not a decision.
  if (run.timedOut || run.termsig() != 0 || status != 0) {
    failed();
  } else if (run.answer.length() == 0) {
    message.sprintf("%s The %s installation exit returned NULL cluster name.\n", "qvsubmit: ", "cluster_metric");
  } else {
    cluster = run.answer;
    return 0;
  }
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message.c_str());
  return -1;
}

QvMCluster* QmConvoy::localMCluster() {
  return QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->getMCluster() : nullptr;
}

// Logs the refusal and hands back a new string that the caller must delete. In mapUserCredential a
// null result stands for success.
string* QmConvoy::refusal(const char* op, const string& text) {
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", op, text.c_str());
  return new string(text);
}

// Returns 0 with the local name in mapped, or -1 with mapped empty and the reason in message. It
// changes no job: the result is passed on to mapUserCredential.
int QmConvoy::userMapperProcess(const string& user, const string& cluster, string& mapped, string& message) {
  const char* fn = "userMapperProcess";
  const string path = userMapperPath();
  mapped.clear();
  message.clear();
  // The exit runs as the administrative account: every user must be able to reach it.
  for (const int mode : {0, 4, 1}) {
    if (qv_accessx(path.c_str(), mode, QV_ACC_ALL) == 0) continue;
    const int e = errno;
    dprintfToBuf(message, kMessage, 56, 1,
                 "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n", "", kMapperName,
                 path.c_str(), e, strerror(e));
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message.c_str());
    return -1;
  }
  ArgList args;
  const int added = (args.add(path.c_str()) < 0 ? -1 : 0) + (args.add(user.c_str()) < 0 ? -1 : 0) +
                    (args.add(cluster.c_str()) < 0 ? -1 : 0) + (args.add("1") < 0 ? -1 : 0);
  if (added < 0) {
    message.sprintf("%s Cannot prepare arguments for user mapper installation exit %s.\n", "", path.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message.c_str());
    return -1;
  }
  dprintfx(D_CONVOY, "(CONVOY) userMapperProcess: Invoking user mapper installation exit: %s \n", path.c_str());
  ExitRun run;
  if (runInstallationExit(args, "Cluster User Mapper", exitTimeout(), scheddFileDirectory(d_), run) != 0) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Process::open failed to spawn %s, errno=%d [%s].\n", fn, path.c_str(),
             run.openErrno, strerror(run.openErrno));
    mapperNotRun(user, cluster, message);
    return -1;
  }
  dprintfx(D_CONVOY, "(CONVOY) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
           path.c_str(), run.termsig(), run.coredump(), run.exitStatus());
  int rc = 0;
  if (run.timedOut || run.termsig() != 0) {
    // Killed (at the time limit or by a signal): whatever it printed is not an answer.
    mapperNotRun(user, cluster, message);
    rc = -1;
  } else if (run.readCount <= 0 || !validUserName(run.answer)) {
    dprintfToBuf(message, kMessage, 56, 6,
                 "%s2539-831 The Schedd did not receive the mapped user name from the user mapper program %s.\n", "",
                 path.c_str());
    rc = -1;
  } else if (run.exitStatus() != 0) {
    // Only a mapper that says it succeeded names the user a remote job runs as.
    dprintfToBuf(message, kMessage, 56, 7, "%s2539-832 The user mapper program %s failed with rc = %d.\n", "",
                 path.c_str(), run.exitStatus());
    rc = -1;
  } else {
    mapped = run.answer;
    dprintfx(D_CONVOY,
             "(CONVOY) userMapperProcess: User mapper exit mapped user name %s from cluster %s to user name %s.\n",
             user.c_str(), cluster.c_str(), mapped.c_str());
  }
  if (rc != 0) dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message.c_str());
  return rc;
}

// Sets the credential the job will run under, or returns the reason why it may not run here. On a
// refusal the job's credential is left as it was.
string* QmConvoy::mapUserCredential(ScheddJob& record, int mapperRc, const string& mapped,
                                    const string& mapperMessage) {
  const char* fn = "mapUserCredential";
  Job* job = record.job;
  MClusterHold mc(localMCluster());
  string text;
  string local;
  if (userMapperPath().length() == 0) {
    // No mapping: the user keeps the name, and the local stanza must admit it by name.
    Credential* from = job->submittingCredential();
    const string user = from != nullptr ? from->userName : string();
    // Without a mapper, an empty include_users refuses everyone instead of admitting everyone:
    // foreign names are taken over unchanged only when the site has listed users explicitly.
    if (mc.get() == nullptr || mc.get()->localCluster()->include_users().empty()) {
      text.sprintf(
          "The cluster %s takes no job of another cluster's user %s: it has neither a user mapper "
          "(CLUSTER_USER_MAPPER) nor include_users.\n",
          mc.name().c_str(), user.c_str());
      return refusal(fn, text);
    }
    if (mc.get()->checkClusterUserExcludeInclude(user.c_str(), text) != 0) return refusal(fn, text + "\n");
    local = user;
  } else {
    // Returned without refusal() because userMapperProcess has already logged its failure.
    if (mapperRc != 0) return new string(mapperMessage);
    dprintfx(D_CONVOY, "(CONVOY) %s: mapped user name is %s, message is %s, rc = %d\n", fn, mapped.c_str(),
             mapperMessage.c_str(), mapperRc);
    local = mapped;
  }
  // From this machine's password database by name: the peer's uid and gid are never used.
  auto* cred = new Credential;
  // This reference covers the checks on every path. It is dropped at the end, so on success the
  // credential lives on through the job, and on a refusal nothing else holds it.
  cred->get_ref(fn);
  string* refused = nullptr;
  // The empty name is caught first, so no lookup is made for it.
  if (local.length() == 0 || cred->getCredentials(local.c_str()) == 1) {
    dprintfToBuf(text, kMessage, 56, 4,
                 "%s2539-829 The mapped user name %s for job %s is not a valid user on cluster %s.\n", "",
                 local.c_str(), job->id().c_str(), mc.name().c_str());
    refused = refusal(fn, text);
  } else if (cred->uid == 0 || cred->uid < minJobUid()) {
    text.sprintf(
        "The user %s (uid %d) of job %s may not run jobs of another cluster on cluster %s: uid 0 and uids "
        "below MIN_JOB_UID %d are refused.\n",
        local.c_str(), cred->uid, job->id().c_str(), mc.name().c_str(), minJobUid());
    refused = refusal(fn, text);
  } else {
    job->setCredential(cred);
  }
  cred->rel_ref(fn);
  return refused;
}

void QmDaemon::addTotalSteps(int n) {
  // The addition reads and then writes the total; without the lock two threads could lose one of
  // their updates.
  ExclusiveHold hold(count_lock);
  totalSteps_ += n;
}

namespace {

// The directory part of path ("" when it has none).
string directoryOf(const string& path) {
  // "/u/ann/sim" gives "/u/ann". Both "sim" and "/sim" give the empty string, the latter because
  // its only slash is at position 0.
  const char* slash = strrchr(path.c_str(), '/');
  if (slash == nullptr) return string();
  return string(path.c_str(), static_cast<int>(slash - path.c_str()));
}

// The checks of one step of an arriving job: a checkpointing step whose checkpoint execute
// directory the job gave as its executable's own directory is restarted from the executable
// here, which must then exist on this machine. 0, or -1 with 2512-034 in message.
int checkStepExecutable(Step& step, const char* program, string& message) {
  StepVars& vars = step.stepVars();
  if (vars.checkpoint != StepVars::CHECKPOINT_YES && vars.checkpoint != StepVars::CHECKPOINT_INTERVAL) return 0;
  Task* master = step.masterTask();
  const string exe = master != nullptr ? master->taskVars().executable : string();
  const string& dir = vars.rare().ckptExecuteDir;
  // For executable /u/ann/sim, a job-given directory of /u/ann is cleared and the file must then
  // exist here. With /ckpt the directory stays and the file is not looked at.
  if (dir.length() > 0 && vars.ckptExecDirSrc == StepVars::FROM_JOB && dir == directoryOf(exe)) {
    vars.setRare().ckptExecuteDir.clear();
    vars.ckptExecDirSrc = StepVars::NOT_SET;
  }
  struct stat sb;
  // The directory is read again because the block above may just have cleared it. An empty
  // executable name counts as not found.
  if (vars.rare().ckptExecuteDir.length() == 0 && (exe.length() == 0 || stat(exe.c_str(), &sb) != 0)) {
    dprintfToBuf(message, kMessage, 1, 26, "%1$s: 2512-034 File %2$s not found.\n", program, exe.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

// Returns 0 once the job is stored and queued, or -1 with the reason in message. A failure is not
// answered to the submitter from here, so the caller has to pass the message on. The group check
// reads the job's credential, so mapUserCredential must have set the local one before.
int QmConvoy::processRemoteJob(ScheddJob& record, string& message) {
  const char* fn = "processRemoteJob";
  Job* job = record.job;
  dprintfx(D_CONVOY, "(CONVOY) processRemoteJob: Checking job %s for submission.\n", job->id().c_str());
  MClusterHold mc(localMCluster());
  ClusterInfo* info = job->clusterInfo();
  const char* program = info != nullptr ? info->answerProgram() : "qvsubmit";
  const int command = info != nullptr ? info->answerCommand() : 34;
  message.clear();
  // Class and group limits come from the local multicluster record; without one these checks are
  // skipped. They run first, before any step is changed.
  if (mc.get() != nullptr) {
    StepList& steps = job->stepList();
    for (int i = 0; i < steps.size(); i++) {
      if (mc.get()->checkClusterClassExcludeInclude(steps.step(i)->stepVars().jobClass.c_str(), message) != 0) {
        message += "\n";
        return -1;
      }
    }
    Credential* cred = job->credential();
    if (mc.get()->checkClusterGroupExcludeInclude(cred != nullptr ? cred->groupName.c_str() : "", message) != 0) {
      message += "\n";
      return -1;
    }
  }
  StepList& steps = job->stepList();
  for (int i = 0; i < steps.size(); i++) {
    ScheddStep* s = d_.findStep(steps.step(i), fn);
    if (s == nullptr) continue;
    if (info != nullptr && info->moved == 1) {
      // A moved step takes back the flags it had before its move began (the moving schedd
      // saved them); it is never held here by the other cluster's move.
      Step* st = steps.step(i);
      const int saved = st->stepVars().savedFlags;
      // Saved flags of 0 count as nothing saved, and the current flags are kept. MOVE_HOLD is
      // masked out in both cases.
      st->flags = (saved != 0 ? saved : st->flags) & ~Step::MOVE_HOLD;
    }
    const int rc = checkStepExecutable(*steps.step(i), program, message);
    // Released before rc is tested, so the early return does not leave a reference behind.
    s->rel_stepRef(fn);
    if (rc != 0) return -1;
  }
  JobQueue* q = d_.jobQueue();
  const bool traced = dprintf_flag_is_set(D_FULLDEBUG);
  // The sizes are read only when the trace below will print them, since they serve nothing but its
  // differences.
  const int64_t dataBefore = q != nullptr && traced ? q->dataSize() : 0;
  const int64_t fileBefore = q != nullptr && traced ? q->fileSize() : 0;
  // A job that takes the local road was stored when it arrived here: its record is rewritten
  // with what the re-parse made of it.
  const bool known = q != nullptr && q->holds(JobQueue::queueKeyOf(job));
  // The job must be in the queue before the submitter hears of success: once told so, the
  // submitter counts on it surviving a restart. A missing queue is handled like a failed write.
  if (q == nullptr || (known ? q->update(job) : q->store(job, 1)) < 0) {
    dprintfx(D_ALWAYS,
             "(CONVOY) processRemoteJob: Cannot store job %s in JobQueue. No further processing will occur.\n",
             job->id().c_str());
    dprintfToBuf(message, kMessage, 2, 182, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", "qvsubmit",
                 job->id().c_str());
    return -1;
  }
  if (traced)
    dprintfx(D_FULLDEBUG, "%s: Job %s[%s] stored in Job Queue -- Data size = %d(%d), File size increased by %d(%d)\n",
             fn, job->id().c_str(), job->name.c_str(), static_cast<int>(q->dataSize()),
             static_cast<int>(q->dataSize() - dataBefore), static_cast<int>(q->fileSize()),
             static_cast<int>(q->fileSize() - fileBefore));
  string submitted;
  dprintfToBuf(submitted, kMessage, 2, 177, "Job %1$s has been submitted to cluster \"%2$s\"\n", job->id().c_str(),
               mc.name().c_str());
  // Without cluster information there is nobody to answer, but the job is already stored, so it is
  // still queued and the method returns 0.
  if (info != nullptr)
    answerSubmitter(*job, 0, 1, command, 0, submitted);
  else
    dprintfx(D_ALWAYS,
             "(CONVOY) processRemoteJob: Could not send remote return data \"%s\" to local outbound schedd.\n",
             submitted.c_str());
  // Building the transaction takes its own reference on the record, so the caller may release its
  // reference while the order waits.
  d_.queueNegotiator(new JobArrivedOutboundTransaction(&record));
  d_.addTotalSteps(job->stepList().size());
  // Woken last, so the timer's work finds the job stored, its order queued and its steps counted.
  d_.contextTimer().wakeup();
  return 0;
}

// Sends each distinct spool executable once. The result is -1 on failure, otherwise what the last
// send returned, not a sum over the files; a job without steps gives 0.
int QmConvoy::sendExecutablesFromSpool(Job& job, QvStream& s) {
  const char* fn = "sendExecutablesFromSpool";
  std::vector<int> sent;
  int64_t rc = 0;
  s.encode();
  StepList& steps = job.stepList();
  for (int i = 0; i < steps.size() && rc >= 0; i++) {
    ScheddStep* step = d_.findStep(steps.step(i), fn);
    if (step == nullptr) {
      rc = -1;
      break;
    }
    Task* master = steps.step(i)->masterTask();
    // Steps that run the same program share a spool index: indexes 0, 0, 1 send two files. A step
    // without a master task uses index 0.
    const int index = master != nullptr ? master->taskVars().spoolIndex : 0;
    if (std::find(sent.begin(), sent.end(), index) != sent.end()) {
      step->rel_stepRef(fn);
      continue;
    }
    // For queue key 12 and index 0 the file name is job000012.ickpt.0.
    const string path = d_.spoolFile("%s/job%06d.ickpt.%d", JobQueue::queueKeyOf(&job), index);
    // No lock: a spool executable takes its final name only once it arrived whole.
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
      dprintfx(D_ALWAYS, "sendExecutablesFromSpool: Cannot find executable %s.\n", path.c_str());
      rc = -1;
    } else {
      rc = NetFile::send(s, path.c_str());
      // Recorded only after a successful send; a failure ends the loop through rc, after the step
      // reference is released below.
      if (rc >= 0) sent.push_back(index);
    }
    step->rel_stepRef(fn);
  }
  // The 64-bit result is capped to fit an int: 3000000000 comes back as 2147483647 instead of
  // wrapping to a negative number that would read as a failure.
  return rc < 0 ? -1 : static_cast<int>(rc > 0x7fffffff ? 0x7fffffff : rc);
}

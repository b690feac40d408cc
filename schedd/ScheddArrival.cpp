// Job numbers and the arrival of a job from the submit command.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qvapi/base/Clock.h"
#include "qvapi/config/param.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/jcf/ClassLimits.h"
#include "qvapi/jcf/DefaultClass.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/security/RequestIdentity.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/element/DiscardElement.h"
#include "schedd/JobArrivedOutboundTransaction.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/RemoteJobOutbound.h"
#include "schedd/ScheddCmOrders.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "qvapi/base/Mutex.h"

namespace {

// Senders of this version or later send the job command file flag after the executables.
constexpr int kJcfFlagVersion = 100;

// The arriving job's own reference, released when the arrival is over whatever happened.
struct JobHold {
  Job* job;
  const char* label;
  ~JobHold() {
    if (job != nullptr) job->rel_ref(label);
  }
};

// The arrival's claim on its queue key, given back when the arrival is over: by then the job
// is stored under it or gone.
struct KeyClaim {
  QmDaemon* d = nullptr;
  int key = 0;
  ~KeyClaim() {
    if (d != nullptr) d->releaseArrivalKey(key);
  }
};

// The first step, locked from the second answer to the end of the arrival so that no status
// change reaches the new job before it has been handed on.
struct StepHold {
  ScheddStep* step = nullptr;
  const char* label = nullptr;
  void release() {
    if (step == nullptr) return;
    step->UnLock(label);
    dprintfx(D_LOCKING, "AR: %s: step %s is unlocked.\n", label, step->stepId.c_str());
    step->rel_stepRef(label);
    step = nullptr;
  }
  ~StepHold() { release(); }
};

string storeFailureText(JobQueue& q) {
  string text;
  const int e = q.lastErrno();
  if (e != 0)
    text.sprintf("cannot store the job in the job queue %s: %s", q.base().c_str(), strerror(e));
  else
    text.sprintf("cannot store the job in the job queue %s", q.base().c_str());
  return text;
}

}  // namespace

void QmDaemon::abandonArrival(Job* job) {
  clearSpoolDirectory(job);
  // Also when the store failed part-way: records it did write under the (claimed) key go.
  if (jobQueue_ != nullptr && jobQueue_->terminate(job) < 0)
    dprintfx(D_ALWAYS,
             "JOB_ARRIVED: Cannot remove refused job %s from the JobQueue; it is dropped at the next start.\n",
             job->id().c_str());
  deleteJob(job);
}

int QmDaemon::syncSpoolFiles(const std::vector<string>& files, string* why) {
  return spoolSync_.sync(spool(), files, why);
}

bool QmDaemon::claimArrivalKey(int key) {
  if (key <= 0) return false;
  MutexLock g(arrivingMu_);
  if (arrivingKeys_.count(key) != 0) return false;
  if (jobQueue_ != nullptr && jobQueue_->holds(key)) return false;
  arrivingKeys_.insert(key);
  return true;
}

void QmDaemon::releaseArrivalKey(int key) {
  MutexLock g(arrivingMu_);
  arrivingKeys_.erase(key);
}

int QmDaemon::createCluster() {
  if (jobQueue_ == nullptr) return -1;
  treeLockExclusive(QV_FUNC_NAME);
  int n = jobQueue_->getCluster();
  treeUnlock(QV_FUNC_NAME);
  return n;
}

int QmDaemon::totalSteps() {
  ExclusiveHold hold(count_lock);
  return totalSteps_;
}

int QmDaemon::deCryption(Job* job, QvStream& s) {
  const Identity* peer = s.identity().get();
  Credential* c = job->credential();
  if (peer == nullptr || c == nullptr) return -1;
  JobOwnerClaim claim;
  claim.uid = static_cast<uid_t>(c->uid);
  claim.userName = c->userName;
  SecurityPolicyPtr shared = securityPolicy();
  SecurityPolicy policy = shared ? *shared : SecurityPolicy();
  // The framework's policy leaves the job-owner limits at their defaults; they are the
  // schedd's keywords, read from the configuration in force.
  policy.allowRootJobs = param_has_value_ic("ALLOW_ROOT_JOBS", "true") || param_has_value_ic("ALLOW_ROOT_JOBS", "yes");
  string minUid = param("MIN_JOB_UID");
  if (minUid.length() > 0) policy.minJobUid = static_cast<uid_t>(atol(minUid.c_str()));
  string why;
  // A job forwarded by another schedd of this cluster (138) is the owner's, relayed by a
  // daemon; every other arrival comes from its owner's own connection.
  const bool forwarded = (s.controlWord() & 0x00FFFFFF) == tx::ForwardRemoteJobCmd;
  int rc = ::deCryption(claim, *peer, forwarded ? JobRelay::LocalSchedd : JobRelay::None, policy, why);
  if (rc < 0) dprintfx(D_SCHEDD, "JOB_ARRIVED: %s\n", why.c_str());
  return rc;
}

int QmDaemon::receiveExportedCreds(Job* /*job*/, QvStream& s) {
  // The submitter sends a count of exported credentials; none are exported in this system,
  // so any count means there is nothing to take over.
  s.decode();
  int count = 0;
  if (!s.route(count)) return 0;
  s.skiprecord();
  return 0;
}

int QmDaemon::receiveSubmitExecutables(Job* job, QvStream& s, string* failure) {
  const int key = JobQueue::queueKeyOf(job);
  const int n = static_cast<int>(job->executables.size());
  std::vector<string> placed;
  bool ok = n > 0;
  bool inStep = true;
  s.decode();
  // A file the spool cannot take is still read to its end (the stream stays in step), and so
  // are the files after it: the submitter sends them all before it reads the answer.
  for (int i = 0; inStep && i < n; i++) {
    string final = spoolFile("%s/job%06d.ickpt.%d", key, i);
    if (i > 0) s.skiprecord();
    string why;
    // Made in this key's shard of the spool (SpoolStage), where concurrent arrivals do not
    // queue for the spool directory's lock, and renamed to its final name, which this arrival
    // owns (its key is claimed and no queued job holds it), once it arrived whole: a cut
    // transfer removes the file, and one cut by a crash is swept at the next start, the job
    // not being queued. Not synced here either: the arrival syncs all of its files and the
    // directory in one go (stored()), before the job joins the queue.
    const string staged = stagedSpoolFile(final, key);
    int64_t got = NetFile::receive(s, staged.c_str(), 0700, &why, NetFile::kInPlace);
    if (got >= 0) {
      chmod(staged.c_str(), 0700);
      if (placeSpoolFile(staged, final, &why) != 0) got = -3;
    }
    if (got < 0) {
      dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", final.c_str(), errno);
      dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: %s\n", why.c_str());
      if (got == -3 && failure != nullptr && ok)
        failure->sprintf("cannot write the job's files to the spool directory %s: %s", spool().c_str(), why.c_str());
      ok = false;
      inStep = got == -3;
      continue;
    }
    dprintfx(D_SCHEDD, "RECEIVE_EXECUTABLES: Received file %s, %d bytes read.\n", final.c_str(), static_cast<int>(got));
    placed.push_back(final);
  }
  if (!ok)
    for (const string& f : placed) unlink(f.c_str());
  return ok ? 1 : inStep && n > 0 ? -1 : 0;
}

int QmDaemon::receiveSubmitUsersJCF(Job* job, QvStream& s, string* failure) {
  const int key = JobQueue::queueKeyOf(job);
  string name = spoolFile("%s/job%06d.jcf", key);
  string why;
  s.decode();
  // Made in the key's shard, renamed, and not synced, as the executables are
  // (receiveSubmitExecutables).
  const string staged = stagedSpoolFile(name, key);
  int64_t got = NetFile::receive(s, staged.c_str(), 0600, &why, NetFile::kInPlace);
  if (got >= 0 && placeSpoolFile(staged, name, &why) != 0) got = -3;
  if (got < 0) {
    dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", __PRETTY_FUNCTION__, name.c_str(), errno);
    if (got == -3 && failure != nullptr)
      failure->sprintf("cannot write the job's files to the spool directory %s: %s", spool().c_str(), why.c_str());
    unlink(name.c_str());
    return 0;
  }
  return 1;
}

namespace {

// One arrival from a submitter, step by step. A step answers false when the arrival ends
// there: it has then answered the submitter, or found that it cannot, and undone its part.
// label names the arrival (its caller) in every trace and reference the arrival takes.
class Arrival {
 public:
  Arrival(QmDaemon& d, QvStream& s, QmJob* job, const char* label)
      : fn_(label),
        d_(d),
        s_(s),
        job_(job),
        numbers_((s.controlWord() & 0x00FFFFFF) == tx::SubmitJob),
        hold_{job, label},
        first_{nullptr, label} {}

  // 0. Numbered here when the submitter left the number to this schedd (SubmitJob): the host
  // and number a GetJobid would have given, set on the job before anything reads its id.
  bool numbered();
  // 1. Genuine: the job's owner is the user who sent it, and it is a job this schedd runs.
  bool genuine();
  // 2. Filed in the trees under the queue key the submitter names, then the first answer.
  bool filed();
  // 3. The executables and the job command file (batch jobs), or an interactive job's start.
  bool filesReceived();
  // 4. Into the job queue, durable before the submitter hears that the job is taken.
  bool stored();
  // 4. The first step, locked until the job has been handed on, then the second answer.
  bool firstStepHeld();
  // 5. The credentials. False when the job ended there; *rc is then the arrival's result.
  bool credentialsTaken(int* rc);
  // 6. Handed to the central manager: 1, or 0 when the job went (it was not found, or its road
  // to another cluster refused it); 2 when it went on that road instead.
  int handedOn();

 private:
  // How much of the arrival a refusal undoes.
  enum class Undo {
    kNothing,     // nothing was filed yet
    kTrees,       // filed in the trees only
    kEverything,  // files, queue records and trees (abandonArrival)
  };
  // The one way out of a refused arrival: logs what (when given), undoes, and answers the
  // submitter when answer says so: with a reason of this schedd's own (its disk) the answer
  // that carries the text, so the submitter can say what went wrong; else the plain refusal.
  bool refuse(Undo undo, const char* what, const string& why = string(), bool answer = true);
  // The first answer: ack alone for JobArrived; for SubmitJob ack, the host and the number
  // the job was given ("" and -1 when it was not, "Drained" and -1 when this schedd is
  // drained), in one record. Non-zero when it was sent.
  int answerFirst(int ack, const string& host = string(), int number = -1);

  const char* const fn_;
  QmDaemon& d_;
  QvStream& s_;
  QmJob* job_;
  // Whether this schedd numbers the job (SubmitJob), and whether the first answer went.
  const bool numbers_;
  bool firstAnswered_ = false;
  JobHold hold_;
  KeyClaim claim_;
  StepHold first_;
  // The spool files filesReceived() placed, synced together by stored().
  std::vector<string> spooled_;
};

bool Arrival::refuse(Undo undo, const char* what, const string& why, bool answer) {
  if (what != nullptr) dprintfx(D_ALWAYS, "%s", what);
  first_.release();
  if (undo == Undo::kTrees) d_.deleteJob(job_);
  if (undo == Undo::kEverything) d_.abandonArrival(job_);
  if (!answer) return false;
  // A refusal before the first answer is that answer, in the transaction's own form.
  if (!firstAnswered_) {
    answerFirst(0);
    return false;
  }
  if (why.length() == 0) {
    send_ack(s_, 0);
    return false;
  }
  if (send_ack(s_, 2) <= 0) return false;
  string text = why;
  s_.encode();
  if (!s_.route(text) || !s_.endofrecord(1))
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot route the refusal text to the request.\n");
  return false;
}

int Arrival::answerFirst(int ack, const string& host, int number) {
  firstAnswered_ = true;
  if (!numbers_) return send_ack(s_, ack);
  s_.encode();
  string h = host;
  int rc = s_.route(ack);
  if (rc > 0) rc = s_.route(h);
  if (rc > 0) rc = s_.route(number);
  return rc > 0 ? s_.endofrecord(1) : rc;
}

bool Arrival::numbered() {
  if (!numbers_) return true;
  bool drained = false;
  const string host = jobNumberingHost(d_, &drained);
  if (drained) {
    dprintfx(D_ALWAYS, "SUBMIT_JOB: Schedd is drained. The job is not taken.\n");
    answerFirst(0, host, -1);
    return false;
  }
  // Whatever number and host the submitter sent are replaced: the job's id, the ids of its
  // steps (made from the job's) and its queue key are this schedd's from here on.
  const int number = d_.createCluster();
  if (number < 0) {
    dprintfx(D_ALWAYS, "SUBMIT_JOB: No job number could be given. The job is not taken.\n");
    return refuse(Undo::kNothing, nullptr);
  }
  job_->setScheddHost(host.c_str());
  job_->setNumber(number);
  job_->queueKey = number;
  dprintfx(D_SCHEDD, "SUBMIT_JOB: Job %s numbered %d.\n", job_->id().c_str(), number);
  return true;
}

bool Arrival::genuine() {
  if (d_.deCryption(job_, s_) < 0) {
    Credential* c = job_->credential();
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n", job_->scheddHost().c_str(),
             job_->number(), c != nullptr ? c->userName.c_str() : "");
    return refuse(Undo::kNothing, nullptr);
  }
  // Cluster files come as the two lists (staged below or on the job's road to another
  // cluster); the texts of an old record, or staging flags a submitter cannot know, are not
  // taken.
  if (!job_->legacyClusterFiles().empty() || job_->clusterFileFlags != 0) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s carries cluster files in a form this schedd does not take. Job refused.\n",
             job_->id().c_str());
    return refuse(Undo::kNothing, nullptr);
  }
  // A step naming no class is stored with its owner's default class, which every reader of
  // the step then sees; the class's limits are the ones in force, whatever the submitter sent.
  Credential* owner = job_->credential();
  for (int i = 0; i < job_->stepList().size(); i++) {
    Step* st = job_->stepList().step(i);
    if (st == nullptr) continue;
    if (assign_default_class(st->stepVars(), owner != nullptr ? owner->userName.c_str() : nullptr))
      dprintfx(D_SCHEDD, "JOB_ARRIVED: Step %s names no class and takes class %s.\n", st->id().c_str(),
               st->stepVars().jobClass.c_str());
    if (apply_class_limits(st->stepVars()) > 0)
      dprintfx(D_SCHEDD, "JOB_ARRIVED: Step %s takes limits of class %s.\n", st->id().c_str(),
               st->stepVars().jobClass.c_str());
  }
  return true;
}

bool Arrival::filed() {
  // The job joins the job queue only once everything it needs is on disk (stored()), so a
  // schedd that dies before then leaves no job without its files: the start-up sweep removes
  // whatever files such an arrival had written.
  if (d_.jobQueue() == nullptr) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
             job_->id().c_str());
    return refuse(Undo::kNothing, nullptr);
  }
  if (d_.insertJob(job_, 0) != 0) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
             job_->scheddHost().c_str(), job_->number());
    return refuse(Undo::kNothing, nullptr);
  }
  // The submitter names the key, and with it the spool files the job's files go to: a key
  // another job holds is refused before anything is written under it (and nothing of the
  // other job's is touched).
  const int key = JobQueue::queueKeyOf(job_);
  if (!d_.claimArrivalKey(key)) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s asks for queue key %d, which is not free. Job refused.\n",
             job_->id().c_str(), key);
    return refuse(Undo::kTrees, nullptr);
  }
  claim_.d = &d_;
  claim_.key = key;
  if (answerFirst(1, job_->scheddHost(), job_->number()) <= 0)
    return refuse(Undo::kEverything, nullptr, string(), false);
  return true;
}

bool Arrival::filesReceived() {
  if (job_->type == Job::INTERACTIVE) {
    // An interactive job brings no files; its steps start with the arrival (after filing,
    // which clears the start time of an idle step).
    StepList& steps = job_->stepList();
    time_t now = qv_time();
    for (int i = 0; i < steps.size(); i++) steps.step(i)->startTime = now;
    return true;
  }
  const char* failure = nullptr;
  string why;
  Machine* peer = s_.peerMachine();
  const int version = peer != nullptr ? peer->getLastKnownVersion() : s_.peerVersion();
  const int key = JobQueue::queueKeyOf(job_);
  const int count = static_cast<int>(job_->executables.size());
  {
    // The files go from the connection into this arrival's own spool files: nothing of the
    // daemon's shared state is touched (the job is only read, and nobody changes it before it
    // is handed on; the spool's name holds while the configuration hold does), so other
    // arrivals run meanwhile instead of taking thread control in turns at every record.
    ThreadControlReleaser released;
    s_.decode();
    s_.skiprecord();
    const int executables = d_.receiveSubmitExecutables(job_, s_, &why);
    if (executables <= 0) {
      failure = "JOB_ARRIVED: Cannot receive executables from request.\n";
    } else {
      for (int i = 0; i < count; i++) spooled_.push_back(d_.spoolFile("%s/job%06d.ickpt.%d", key, i));
    }
    // Files the spool could not take (-1) leave the stream in step: the rest of the arrival
    // is read, so that the refusal reaches the submitter.
    if (executables != 0 && version >= kJcfFlagVersion) {
      int flag = 0;
      s_.skiprecord();
      if (!s_.route(flag)) {
        failure = "JOB_ARRIVED: Cannot receive JCF flag from request.\n";
      } else if (flag != 0) {
        dprintfx(D_CONVOY, "(CONVOY)JOB_ARRIVED: Receiving users JCF.\n");
        s_.skiprecord();
        string jcfWhy;
        if (d_.receiveSubmitUsersJCF(job_, s_, &jcfWhy)) {
          spooled_.push_back(d_.spoolFile("%s/job%06d.jcf", key));
        } else if (failure == nullptr) {
          failure = "JOB_ARRIVED: Cannot receive users JCF from request.\n";
          why = jcfWhy;
        }
      }
    }
  }
  if (failure != nullptr) return refuse(Undo::kEverything, failure, why);
  return true;
}

bool Arrival::stored() {
  // The files and their names first, in one sync shared with the arrivals waiting at the
  // same time; then the job, in one sync of the queue, shared likewise.
  JobQueue* q = d_.jobQueue();
  string why;
  int64_t data = q->dataSize();
  int64_t file = q->fileSize();
  int rc = spooled_.empty() ? 0 : d_.syncSpoolFiles(spooled_, &why);
  if (rc == 0) {
    job_->lock();
    rc = q->store(job_, 1);
    job_->unlock();
    if (rc < 0) why = storeFailureText(*q);
  }
  if (rc < 0) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
             job_->id().c_str());
    if (why.length() > 0) dprintfx(D_ALWAYS, "JOB_ARRIVED: %s\n", why.c_str());
    return refuse(Undo::kEverything, nullptr, why);
  }
  if (dprintf_flag_is_set(D_FULLDEBUG))
    dprintfx(D_FULLDEBUG, "%s: Job %s[%s] stored in Job Queue -- Data size = %d(%d), File size increased by %d(%d)\n",
             fn_, job_->id().c_str(), job_->name.c_str(), static_cast<int>(q->dataSize() - data),
             static_cast<int>(q->dataSize()), static_cast<int>(q->fileSize() - file), static_cast<int>(q->fileSize()));
  return true;
}

bool Arrival::firstStepHeld() {
  StepList& steps = job_->stepList();
  Step* st = steps.size() > 0 ? steps.step(0) : nullptr;
  first_.step = st != nullptr ? d_.findStep(st, fn_) : nullptr;
  if (first_.step == nullptr) {
    dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n", fn_,
             st != nullptr ? st->id().c_str() : "", job_->id().c_str());
    return refuse(Undo::kEverything, nullptr);
  }
  first_.step->Lock(fn_);
  dprintfx(D_LOCKING, "AR: %s: step %s is locked.\n", fn_, first_.step->stepId.c_str());
  // A job of this cluster has its cluster input files copied to their remote names before it
  // is taken (as its owner); a job for another cluster takes them on its road there.
  if (job_->clusterInfo() == nullptr && job_->clusterInputFiles.count() > 0) {
    string text;
    job_->lock();
    const int copied = job_->copyLocalClusterInputFiles(nullptr, text);
    job_->unlock();
    if (copied != 0) {
      dprintfx(D_ALWAYS, "JOB_ARRIVED: The cluster input files of job %s cannot be copied; the job is refused.\n",
               job_->id().c_str());
      dprintfx(D_ALWAYS, "(CONVOY)%s: %s", fn_, text.c_str());
      // The job goes with whatever it placed; then the submitter hears why (ack 2, the text).
      dprintfx(D_CONVOY, "(CONVOY)%s: Routing error message to request.\n", fn_);
      return refuse(Undo::kEverything, nullptr, text);
    }
  }
  // The submitter not told the job is taken reports that the schedd did not answer: the job
  // goes again, as a refused one does.
  if (send_ack(s_, 1) <= 0) return refuse(Undo::kEverything, nullptr, string(), false);
  return true;
}

bool Arrival::credentialsTaken(int* rc) {
  *rc = 0;
  const int number = s_.controlWord() & 0x00FFFFFF;
  if (number == tx::JobArrived || number == tx::SubmitJob) {
    int got = d_.receiveExportedCreds(job_, s_);
    if (got > 0) {
      job_->lock();
      int urc = d_.jobQueue() != nullptr ? d_.jobQueue()->update(job_) : -1;
      job_->unlock();
      if (urc < 0) {
        first_.release();
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot update job %s in JobQueue. No further processing will occur.\n",
                 job_->id().c_str());
        d_.clearSpoolDirectory(job_);
        d_.terminateJob(job_, 1);
        return false;
      }
    } else if (got < 0) {
      if (job_->type == Job::INTERACTIVE) {
        first_.release();
        string text;
        text.sprintf("Error occured obtaining delegated DCE credentials for job %s[%s]. Job is not run.",
                     job_->id().c_str(), job_->name.c_str());
        d_.dontRun(job_, text);
        *rc = 1;
        return false;
      }
      d_.putJobOnUserHold(job_);
    }
  }
  if (Credential* c = job_->credential()) job_->setSubmittingCredential(c);
  return true;
}

int Arrival::handedOn() {
  ScheddJob* record = d_.findJob(job_->id());
  if (record != nullptr && job_->clusterInfo() != nullptr) {
    // A job for another cluster is not the central manager's: it goes on the road between
    // the clusters' gateways, which may remove it at once (so its first step is let go first).
    first_.release();
    const string id = job_->id();
    int rc = routeRemoteJob(d_, record);
    int n = record->rel_ref(fn_);
    ScheddJob::traceRelease(fn_, id, n);
    // Its steps are not this schedd's to count: they run on the other cluster.
    return rc == 0 ? 0 : 2;
  }
  if (record == nullptr) {
    string text;
    text.sprintf("Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
                 job_->id().c_str(), job_->name.c_str());
    first_.release();
    dprintfx(D_ALWAYS, "%s", text.c_str());
    if (job_->type == Job::INTERACTIVE) {
      d_.dontRun(job_, text);
    } else {
      d_.clearSpoolDirectory(job_);
      d_.terminateJob(job_, 1);
    }
    return 0;
  }
  d_.queueNegotiator(new JobArrivedOutboundTransaction(record));
  int n = record->rel_ref(fn_);
  ScheddJob::traceRelease(fn_, job_->id(), n);
  return 1;
}

}  // namespace

int QmDaemon::jobArrivedFromSubmit(QvStream& s, bool* answered) {
  if (answered != nullptr) *answered = true;
  const char* fn = QV_FUNC;
  dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
  s.decode();
  ElementPtr e = Element::route_decode(s);
  QmJob* job = element_cast<QmJob>(e).release();
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
    if (answered != nullptr) *answered = false;
    return 0;
  }
  job->get_ref(fn);
  Arrival arrival(*this, s, job, fn);
  int rc = 0;
  if (!arrival.numbered() || !arrival.genuine() || !arrival.filed() || !arrival.filesReceived() || !arrival.stored() ||
      !arrival.firstStepHeld() || !arrival.credentialsTaken(&rc))
    return rc;
  const int handed = arrival.handedOn();
  if (handed == 0) return 0;
  if (handed == 2) return 1;
  {
    ExclusiveHold hold(count_lock);
    totalSteps_ += job->stepList().size();
  }
  return 1;
}

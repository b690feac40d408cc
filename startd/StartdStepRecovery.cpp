// StartdStep: taking a step back after a startd restart. The step is rebuilt from its status
// file, its starter (which outlives a killed startd) is pinged, and the step either goes on
// with that starter or ends with the status the file and the starter's death give it.
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "qvapi/files/StatusFile.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/MachineQueue.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StepIdCheck.h"
#include "startd/StartdStepOutbound.h"
#include "startd/StarterProcess.h"
#include "startd/StepCompletion.h"

namespace {

// Records a restarted step may lack: a starter never started (6) and a step that never
// checkpointed (19 to 22) and a step never stopped (kStoppedRecord) count as 0 instead of
// failing the rebuild.
bool absentCountsAsZero(int record) {
  return record == 6 || (record >= 19 && record <= 22) || record == StartdStep::kStoppedRecord;
}

int restoreInt(StatusFile& f, int record, int* v) {
  int rc = f.restore(record, v);
  if (rc == StatusFile::kAbsent && absentCountsAsZero(record)) {
    *v = 0;
    return 0;
  }
  return rc;
}

// The step's own CPU limit from the machine's total (records 14 and 15 hold the limit times
// the initiators): unset, 0 and unlimited stay as they are.
int64_t perTaskLimit(int64_t total, int initiators) {
  if (initiators <= 1 || total <= 0 || total == QvLimit::UNLIMITED) return total;
  return total / initiators;
}

// Queues the transaction make builds around a completion semaphore and waits for it: the
// transaction releases the semaphore when it is destroyed, after its one attempt. The wait
// lends thread control and the configuration hold: the starter's reports that the answer may
// depend on are served by other threads that need both.
template <class Make>
void queueAndWait(MachineQueue* q, Make make) {
  Semaphore done(1, 0);
  takeDone(done);
  q->enQueue(make(&done), nullptr);
  {
    ThreadControlReleaser control;
    ConfigHoldReleaser config;
    takeDone(done);
  }
  giveDone(done);
}

}  // namespace

int StartdStep::restoreFromFile() {
  if (statusFile_ == nullptr || machineStatus_ == nullptr) return StatusFile::kCannotRead;
  int rc = machineStatus_->restoreStatus();
  if (rc != 0) return rc;
  StatusFile& f = statusFile_->file();
  if ((rc = f.restore(105, &className_)) != 0) return rc;
  string host;
  if ((rc = f.restore(107, &host)) != 0) return rc;
  if (job() != nullptr && host.length() > 0) job()->setScheddHost(host.c_str());
  if ((rc = f.restore(0, &userId_)) != 0) return rc;
  userName_ = string();
  struct passwd pw, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(static_cast<uid_t>(userId_), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    userName_ = found->pw_name;
  if ((rc = f.restore(14, &cpuHardLimit_)) != 0) return rc;
  if ((rc = f.restore(15, &cpuSoftLimit_)) != 0) return rc;
  int pid = 0;
  if ((rc = restoreInt(f, 6, &pid)) != 0) return rc;
  starterPid_ = pid;
  if ((rc = f.restore(13, &initiators_)) != 0) return rc;
  int key = -1;
  if ((rc = f.restore(24, &key)) != 0) return rc;
  jobKey = key;
  int dispatch = 0;
  if ((rc = f.restore(18, &dispatch)) != 0) return rc;
  dispatchTime = dispatch;
  int ckpt[4] = {};
  for (int i = 0; i < 4; i++)
    if ((rc = restoreInt(f, 19 + i, &ckpt[i])) != 0) return rc;
  // A checkpoint that was running, or ended, while no startd was here.
  ckptInProgress = ckpt[0];
  ckptStartTime = ckpt[1];
  ckptEndTime = ckpt[2];
  ckptEndCode = ckpt[3];
  ckptResend_ = ckpt[1] > 0;
  if ((rc = f.restore(23, &primaryNode_)) != 0) return rc;
  // Stopped by its time slice (or a preemption) when the startd stopped: it stays so until
  // it is resumed. A file from before the record was kept has none: not stopped.
  int stopped = 0;
  if ((rc = restoreInt(f, kStoppedRecord, &stopped)) != 0) return rc;
  stopped_ = stopped != 0 ? 1 : 0;
  return 0;
}

int StartdStep::reconstruct(const string& path, const string& executeDir) {
  Startd* sd = Startd::theStartd;
  statusFile_ = std::make_unique<StatusFileStore>(path.c_str());
  StatusFile& f = statusFile_->file();
  const string& me = sd->machineName();
  if (machineStatus(me.c_str()) == nullptr) {
    // A new entry starts PENDING in both its state and its previous state.
    addMachineStatus(me.c_str());
  }
  setNumber(f.stepNumber());
  Job* j = new Job();
  j->get_ref(__PRETTY_FUNCTION__);
  j->setNumber(f.jobNumber());
  j->setScheddHost(f.scheddHost().c_str());
  Credential* c = new Credential();
  j->setCredential(c);
  j->addStep(this);
  // The job now lives by its steps' references; the caller holds this step's.
  get_ref(__PRETTY_FUNCTION__);
  j->rel_ref(__PRETTY_FUNCTION__);
  StepVars* v = new StepVars();
  v->checkpoint = StepVars::CHECKPOINT_NO;
  setStepVars(v);
  (void)executeDir;
  id_ = id();
  // The JobStart's sender is not known after a restart: the schedd named in the id stands in
  // for it, so orders for the rebuilt step are still taken only from that machine.
  std::string host = stepIdHost(id_.c_str());
  setDispatcher(host.empty() ? f.scheddHost() : string(host.c_str()));
  machineStatus_ = machineStatus(me.c_str());
  if (machineStatus_ == nullptr) {
    string first = getFirstMachine();
    if (first.length() > 0)
      dprintfx(D_ALWAYS,
               "%s:Reconstruct failed to retrieve machine status for file %s, dir %s, machine %s. Wrong machine "
               "\"%s\" was found in job.\n",
               __PRETTY_FUNCTION__, path.c_str(), executeDir.c_str(), me.c_str(), first.c_str());
    else
      dprintfx(D_ALWAYS,
               "%s:Reconstruct failed to retrieve machine status for file %s, dir %s, machine %s. No machine found "
               "in the job.\n",
               __PRETTY_FUNCTION__, path.c_str(), executeDir.c_str(), me.c_str());
    return 0;
  }
  machineStatus_->setStatusFile(statusFile_.get());
  if (restoreFromFile() != 0) return 0;
  // A limit order names the step's limits to the starter: the rebuilt record carries them
  // instead of the empty record's unset ones.
  v->stepCpuLimit.setHard(perTaskLimit(cpuHardLimit_, initiators_));
  v->stepCpuLimit.setSoft(perTaskLimit(cpuSoftLimit_, initiators_));
  c->uid = userId_;
  c->userName = userName_;
  if (starterPid_ > 0) adoptedStarter_ = true;
  return 1;
}

void StartdStep::restoreUsageFromFile() {
  if (statusFile_ == nullptr || machineStatus_ == nullptr) return;
  StatusFile::UsageBlock job{}, starter{};
  StatusFile& f = statusFile_->file();
  rusage64 u{};
  // A job block that cannot be read counts as all zero; the starter's keeps its value.
  if (f.restore(2, &job) == 0) memcpy(&u, job.bytes, sizeof u);
  machineStatus_->taskRusage().setUsage(u);
  jobUsage_.setUsage(u);
  if (f.restore(3, &starter) == 0) {
    memcpy(&u, starter.bytes, sizeof u);
    machineStatus_->starterRusage().setUsage(u);
    starterUsage_.setUsage(u);
  }
}

void StartdStep::queueDeferredStatus() {
  MachineQueue* q = unixStreamQueue();
  if (q == nullptr) {
    // No starter was ever started: nothing answers; the step is handled as an unanswered Ping.
    pingFailed();
    return;
  }
  queueAndWait(q, [this](Semaphore* done) { return new PingOutboundTransaction(this, done); });
}

void StartdStep::fetchJob() {
  MachineQueue* q = unixStreamQueue();
  if (q == nullptr) {
    Startd::theStartd->starterTable().insertReconStep(this);
    return;
  }
  queueAndWait(q, [this](Semaphore* done) { return new SendJobOutboundTransaction(this, done); });
  // The old record's queue reached the starter; the listed step has its own.
  dropStarterQueue();
}

void StartdStep::fetchJobSchedd() {
  std::string host = stepIdHost(id_.c_str());
  if (host.empty() && job() != nullptr) host = job()->scheddHost().c_str();
  Machine* m = host.empty() ? nullptr : Machine::get_machine(host.c_str());
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "Could not fetch Job %s from schedd at %s. Changing status to REJECTED \n", id_.c_str(),
             host.c_str());
    if (machineStatus_ != nullptr) machineStatus_->state(Status::REJECTED);
    move_files();
    return;
  }
  Semaphore done(1, 0);
  takeDone(done);
  auto* tx = new SendJobObjectOutboundTransaction(this, &done);
  if (purgePort_ == -1)
    queueSchedd(m, tx);
  else
    queueTransaction(m, "Qorva_schedd", purgePort_, tx, SOCKET_STREAM);
  {
    // As for the Ping: the listed step's status goes out on other threads meanwhile.
    ThreadControlReleaser control;
    ConfigHoldReleaser config;
    takeDone(done);
  }
  giveDone(done);
}

void StartdStep::pingAnswered() {
  dprintfx(D_ALWAYS, "Step %s: starter %d is alive; the step goes on with it.\n", id_.c_str(),
           static_cast<int>(starterPid_));
  ExclusiveHold statusHold(statusLock);
  processStatus();
}

void StartdStep::pingFailed() {
  ExclusiveHold statusHold(statusLock);
  Step::writeLock(this, __PRETTY_FUNCTION__);
  if (finished_) {
    // The starter's final report came while the Ping was under way and has been sent; the
    // starter then ended, which failed the Ping. Reporting again would end the step twice.
    dprintfx(D_ALWAYS, "Step %s: its starter is gone after its final report; nothing more to send.\n", id_.c_str());
    Step::unlock(this, __PRETTY_FUNCTION__);
  } else if (isTerminated()) {
    // The step ended while no startd listened: its final status and usage are in the file.
    dprintfx(D_ALWAYS, "Step %s: its starter is gone; the step ended and its status is sent.\n", id_.c_str());
    starterPid_ = 0;
    adoptedStarter_ = false;
    restoreUsageFromFile();
    Step::unlock(this, __PRETTY_FUNCTION__);
    step_dies();
  } else if (flags_ & RECOVERY_STARTER) {
    Step::unlock(this, __PRETTY_FUNCTION__);
  } else {
    recover_starter();
    Step::unlock(this, __PRETTY_FUNCTION__);
  }
}

void StartdStep::recover_starter() {
  int oldPid = 0;
  if (statusFile_ != nullptr && statusFile_->file().restore(6, &oldPid) == 0 && oldPid > 0)
    Startd::theStartd->clean_starter_log(oldPid);
  flags_ = RECOVERY_STARTER;
  adoptedStarter_ = false;
  // The old starter's socket is gone; the new one listens on a socket of its own.
  starterPid_ = 0;
  dropStarterQueue();
  StarterProcess* p = new StarterProcess();
  p->beginHandOver();
  dprintfx(D_STARTD, "Step %s: Starting Qorva_starter in recovery mode\n", id_.c_str());
  int pid = p->exec_recover_starter(id_);
  if (pid < 1) {
    // Not spawned (or refused while shutting down): the object is still ours. The step keeps
    // its status; with no starter the next poll or order finds it, and a shutdown no longer
    // waits for it.
    delete p;
    Startd::theStartd->starterTable().starterGone();
    return;
  }
  starterPid_ = pid;
  p->handedOver();
  dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: Starting in recover mode. Starter process id = %d\n", id_.c_str(), pid);
  flags_ |= STARTER_STARTED;
  change_state(RECOVERY);
  int saved = pid;
  if (statusFile_ == nullptr || statusFile_->file().save(6, &saved) != 0) {
    dprintfx(D_ALWAYS, "JOB_RECOVERY: %s can't to write status file, errno = %d\n", id_.c_str(), errno);
    ::kill(pid, SIGKILL);
    Startd::theStartd->handleIOerror(__PRETTY_FUNCTION__);
  }
}

void StartdStep::failedRecovery() {
  Step::writeLock(this, __PRETTY_FUNCTION__);
  if (machineStatus_ != nullptr) {
    machineStatus_->state(Status::VACATED_2);
    machineStatus_->setMessage("Startd could not read Job Status File or reach the Starter.", Status::MSG_ERROR);
  }
  string text = "Startd could not read Job Status File or reach the Starter.";
  if (statusFile_ != nullptr) statusFile_->file().save(101, &text);
  Step::unlock(this, __PRETTY_FUNCTION__);
  // No starter takes care of the step any more: what its tasks left must not outlive the
  // step reported vacated, or a dispatch elsewhere would run the job twice.
  killRecordedGroups();
  ExclusiveHold statusHold(statusLock);
  processStatus();
  Startd::theStartd->wakePoll(false);
}

bool StartdStep::adoptedStarterGone() {
  if (!adoptedStarter_ || starterPid_ <= 0) return false;
  string comm = "/proc/" + string(static_cast<int>(starterPid_)) + "/comm";
  FILE* in = fopen(comm.c_str(), "re");
  char name[64] = {};
  bool alive = false;
  if (in != nullptr) {
    if (fgets(name, sizeof name, in) != nullptr) {
      name[strcspn(name, "\n")] = '\0';
      // The kernel keeps the first 15 bytes of the program name.
      alive = strncmp(name, "Qorva_starter", 13) == 0;
    }
    fclose(in);
  }
  return !alive;
}

#include "startd/StarterTable.h"

#include <signal.h>

#include <algorithm>

#include "qvapi/base/Clock.h"
#include "qvapi/base/version.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"
#include "startd/ProcessTable.h"
#include "startd/StartdCkptTimers.h"
#include "startd/StartdStep.h"
#include "startd/StartdSwitchTables.h"
#include "startd/StarterProcess.h"

namespace {
// The scheduler type of the configuration in force (QV_DEFAULT without one).
int localSchedulerType() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  int type = set != nullptr ? static_cast<int>(set->cluster().sched_type()) : SCHED_QV_DEFAULT;
  if (set != nullptr) set->rel_ref(__PRETTY_FUNCTION__);
  return type;
}
// The preemption support of the configuration in force (NONE without one).
int localPreemptionSupport() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  int type = set != nullptr ? static_cast<int>(set->cluster().preemption_support()) : PMPT_NONE;
  if (set != nullptr) set->rel_ref(__PRETTY_FUNCTION__);
  return type;
}
}  // namespace

void StarterTable::wakePoll(bool report) {
  if (hooks_.wakePoll) hooks_.wakePoll(report);
}

StarterTable::~StarterTable() {
  stopPrestarters();
  // The queues' threads stop before the steps they hold go.
  ckptQueues_.reset();
  std::vector<StartdStep*> steps;
  {
    MutexLock g(mu_);
    dprintfx(D_FULLDEBUG, "startd: starter table clean up begins, %d entries.\n", static_cast<int>(steps_.size()));
    steps.swap(steps_);
  }
  for (StartdStep* s : steps) s->rel_ref(__PRETTY_FUNCTION__);
  dprintfx(D_FULLDEBUG, "startd: starter table clean up finished\n");
  MutexLock g(policyMu_);
  if (policy_ != nullptr) policy_->rel_ref(__PRETTY_FUNCTION__);
  policy_ = nullptr;
}

void StarterTable::setRunpolicy(QvRunpolicy* p) {
  if (p != nullptr) p->get_ref(__PRETTY_FUNCTION__);
  MutexLock g(policyMu_);
  if (policy_ != nullptr) policy_->rel_ref(__PRETTY_FUNCTION__);
  policy_ = p;
}

int StarterTable::startersInUse() {
  MutexLock g(policyMu_);
  return policy_ != nullptr ? policy_->starter_inuse() : 0;
}

StartdStep* StarterTable::findLocked(const string& id) {
  for (StartdStep* s : steps_)
    if (s->stepId() == id) return s;
  return nullptr;
}

int StarterTable::duplicateJobKey(int key) {
  if (key == -1) return 0;
  for (StartdStep* s : steps_)
    if (s->jobKey == key) return 1;
  return 0;
}

int StarterTable::size() {
  MutexLock g(mu_);
  return static_cast<int>(steps_.size());
}

int StarterTable::addEntry(StartdStep* step) {
  bool duplicate = false;
  {
    MutexLock g(mu_);
    if (duplicateJobKey(step->jobKey)) {
      duplicate = true;
    } else {
      step->get_ref(__PRETTY_FUNCTION__);
      steps_.push_back(step);
    }
  }
  if (duplicate) {
    step->rejectJob(14, string());
    // Never listed, so removeEntry leaves it alone: its files go into "terminated" here, as
    // those of every other ended step do, and no later scan takes it for a live one.
    Step::writeLock(step, __PRETTY_FUNCTION__);
    step->finish();
    Step::unlock(step, __PRETTY_FUNCTION__);
    return -2;
  }
  // A step taken back while preempted has its starters free only where preemption frees them
  // (the backfill scheduler; see adjustPreempted): its resumption or its end gives them back
  // there, and its removal takes them away again. Elsewhere they stay in use all along.
  const bool preempted =
      step->machineStatusEntry() != nullptr && step->machineStatusEntry()->state() == Status::PREEMPTED;
  const int counted = preempted && localSchedulerType() == SCHED_BACKFILL ? 0 : step->initiators();
  {
    MutexLock g(policyMu_);
    if (policy_ != nullptr) {
      policy_->set_starter_inuse(policy_->starter_inuse() + counted);
      dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", __PRETTY_FUNCTION__,
               policy_->max_starters(), policy_->starter_inuse());
      if (step->className().length() > 0) {
        QvRunclass* rc = policy_->get_runclass(step->className().c_str());
        if (rc == nullptr) {
          // A class the configuration does not name gets a record of its own.
          rc = new QvRunclass(step->className(), 0, policy_);
          rc->setFlags(RUNCLASS_MADE_BY_STARTD);
          policy_->append_runclass_list(rc);
        }
        // Listed in its class even while its starters are free, as a step preempted here is.
        rc->incr_starter_inuse(counted, step->stepId());
      }
    }
  }
  // Under GANG, BACKFILL and API the startd loads the step's switch tables (under the default
  // scheduler its starter does). A failed load rejects the step, which stays listed and
  // leaves through removeEntry.
  const int sched = localSchedulerType();
  if (startdLoadsSwitchTables(sched)) {
    string why;
    if (loadStepSwitchTables(step, why) != 0) {
      step->rejectJob(10, why);
      return -2;
    }
  }
  Step::writeLock(step, __PRETTY_FUNCTION__);
  step->setupWallClock();
  Step::unlock(step, __PRETTY_FUNCTION__);
  if (cpuAffinity_->on()) {
    // A CPU of its own for the step; one rebuilt after a restart takes back the CPU its
    // starter is bound to. The rejected step stays listed and leaves through removeEntry.
    int left = cpuAffinity_->reserveCpu(step->stepId());
    if (left == -1) {
      step->rejectJob(25, string());
      return -2;
    }
    if (left >= 0 && step->starterPid() > 0) cpuAffinity_->recoverCpu(step->stepId(), step->starterPid());
  }
  return 1;
}

void StarterTable::removeEntry(StartdStep* step) {
  {
    MutexLock g(mu_);
    if (std::find(steps_.begin(), steps_.end(), step) == steps_.end()) return;
  }
  if (cpuAffinity_->on()) cpuAffinity_->clearAffinity(step->stepId(), step->starterPid());
  // The step leaves the table only once its files are in the terminated directory: a verify
  // order in between finds the step in one place or the other, never in neither (a schedd
  // told "not found" would run an ended step again).
  Step::writeLock(step, __PRETTY_FUNCTION__);
  step->dropCkptTimers();
  step->finish();
  Step::unlock(step, __PRETTY_FUNCTION__);
  {
    MutexLock g(mu_);
    auto it = std::find(steps_.begin(), steps_.end(), step);
    if (it == steps_.end()) return;  // another caller took it out meanwhile
    steps_.erase(it);
  }
  notifyChanged();
  {
    MutexLock g(policyMu_);
    if (policy_ != nullptr) {
      policy_->set_starter_inuse(policy_->starter_inuse() - step->initiators());
      QvRunclass* rc = step->className().length() ? policy_->get_runclass(step->className().c_str()) : nullptr;
      if (rc != nullptr) {
        rc->decr_starter_inuse(step->initiators(), step->stepId());
        if ((rc->flags() & RUNCLASS_MADE_BY_STARTD) && rc->starter_inuse() == 0)
          policy_->remove_runclass(step->className().c_str());
      }
    }
  }
  if (cleansSwitchTablesAtRemoval(localSchedulerType(), step->stopped() != 0, localPreemptionSupport()))
    cleanStepSwitchTables(step);
  else if (startdLoadsSwitchTables(localSchedulerType()))
    dprintfx(D_SWITCH, "Step %s leaves stopped: its switch tables are not cleaned.\n", step->stepId().c_str());
  step->rel_ref(__PRETTY_FUNCTION__);
  wakePoll(true);
  post(PrestarterSignal::POST_UPDATE);
}

int StarterTable::startdStateOk() {
  MutexLock g(mu_);
  if (globalState_ & SUSPEND) {
    dprintfx(D_ALWAYS, "JOB_START: Machine is Suspended. Job refused.\n");
    return 0;
  }
  if (globalState_ & FLUSH) {
    dprintfx(D_ALWAYS, "JOB_START: Machine is Flushed. Job refused.\n");
    return 0;
  }
  if (globalState_ & DRAIN) {
    dprintfx(D_ALWAYS, "JOB_START: Machine is Drained. Job refused.\n");
    return 0;
  }
  return 1;
}

int StarterTable::start_job_request(StartdStep* step) {
  int result;
  bool classOk = true;
  {
    MutexLock g(policyMu_);
    if (step->className().length() > 0) {
      QvRunclass* rc = policy_ != nullptr ? policy_->get_runclass(step->className().c_str()) : nullptr;
      classOk = rc != nullptr && !rc->drained();
    }
  }
  if (!startdStateOk()) {
    result = 2;
  } else if (!classOk) {
    result = 4;
  } else {
    result = jobStarts(step);
    if (result == 0 && hooks_.jobStarted) hooks_.jobStarted(step);
    wakePoll(true);
  }
  if (result != 0) step->rejectJob(result, string());
  return result;
}

int StarterTable::jobStarts(StartdStep* step) {
  Step::writeLock(step, __PRETTY_FUNCTION__);
  int result = 0;
  const char* release = qv_release();
  if (step->isTerminated()) {
    dprintfx(D_ALWAYS, "The job step %s was already terminated, exiting from jobStarts()\n", step->stepId().c_str());
    result = 3;
  } else if (step->type == Step::PVM) {
    dprintfx(D_ALWAYS, "The job step %s is a PVM job. Version %s of Qorvane for Linux does not support PVM.\n",
             step->stepId().c_str(), release);
    result = 16;
  } else if (step->type == Step::NQS) {
    dprintfx(D_ALWAYS, "The job step %s is an NQS job. Version %s of Qorvane for Linux does not support NQS.\n",
             step->stepId().c_str(), release);
    result = 17;
  } else if (!(hooks_.checkpointSupported && hooks_.checkpointSupported()) &&
             step->stepVars().checkpoint != StepVars::CHECKPOINT_NO) {
    dprintfx(D_ALWAYS,
             "The job step %s is a checkpointing job. Version %s of Qorvane for Linux does not support "
             "checkpointing on the current platform.\n",
             step->stepId().c_str(), release);
    result = 20;
  } else if (hooks_.jobMatch && !hooks_.jobMatch(step)) {
    result = 5;
  } else {
    result = step->start_job() >= 1 ? 0 : 3;
  }
  Step::unlock(step, __PRETTY_FUNCTION__);
  return result;
}

StartdStep* StarterTable::getEntry(const string& id) {
  MutexLock g(mu_);
  StartdStep* s = findLocked(id);
  if (s != nullptr) s->get_ref(__PRETTY_FUNCTION__);
  return s;
}

StartdStep* StarterTable::getEntry(pid_t starterPid) {
  MutexLock g(mu_);
  for (StartdStep* s : steps_) {
    if (s->starterPid() == starterPid) {
      s->get_ref(__PRETTY_FUNCTION__);
      return s;
    }
  }
  return nullptr;
}

int StarterTable::globalState() {
  MutexLock g(mu_);
  return globalState_;
}

void StarterTable::drain(int type) {
  dprintfx(D_ALWAYS, "Got DRAIN command%s.\n", type == 1 ? " due to switch table unload error" : "");
  bool already;
  {
    MutexLock g(mu_);
    already = (globalState_ & DRAIN) != 0;
    if (type != 1) {
      globalState_ = (globalState_ | DRAIN) & ~SWTBL_DRAIN;
    } else if (!already) {
      // A switch-table drain needs the adapter state of later work; it drains as a plain one.
      globalState_ |= DRAIN | SWTBL_DRAIN;
      dprintfx(D_FULLDEBUG, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n");
    }
  }
  if (already) {
    dprintfx(D_FULLDEBUG, "Already drained. DRAIN command ignored.\n");
    return;
  }
  wakePoll(true);
  post(PrestarterSignal::POST_KILL);
}

bool StarterTable::reaper(pid_t pid, int waitStatus, const std::function<bool()>& handingOver) {
  // A removal before the reap found the entry already; this finds nothing then.
  if (cpuAffinity_->on()) cpuAffinity_->clearAffinity("UNSPEC", pid);
  // Asked before the lookups as well as after them: a hand-over under way while they look
  // may end (its step records the pid) before the question after them.
  const bool handingBefore = handingOver && handingOver();
  StartdStep* step = getEntry(pid);
  if (step != nullptr) {
    step->reaper(waitStatus);
    step->rel_ref(__PRETTY_FUNCTION__);
    post(PrestarterSignal::POST_UPDATE);
  } else if (removeStarterProcess(pid)) {
    dprintfx(D_STARTD, "Prestarted Starter pid %d is deleted from starter table\n", static_cast<int>(pid));
  } else if (handingBefore || (handingOver && handingOver())) {
    // Asked after both lookups too: a prestarted starter taken for a step since the second
    // one has its hand-over flag set by then.
    return false;
  } else {
    if (hooks_.cleanStarterLog) hooks_.cleanStarterLog(pid);
    dprintfx(D_STARTD, "Starter pid %d not found in starter table\n", static_cast<int>(pid));
    dprintfx(D_STARTD, "It was probably removed when starter reported terminating status to startd\n");
  }
  wakePoll(false);
  return true;
}

// The caller holds step->statusLock; the header cannot name it (StartdStep is incomplete
// there), so the call is left unchecked.
void StarterTable::receive_status(StartdStep* step) NO_THREAD_SAFETY_ANALYSIS { step->receive_status(); }

void StarterTable::evaluate_situation(ExprContext* machine, const std::function<void(bool)>& hold) {
  string kill, vacate, suspend, cont;
  {
    MutexLock g(policyMu_);
    if (policy_ == nullptr) return;
    kill = policy_->kill_expr();
    vacate = policy_->vacate_expr();
    suspend = policy_->suspend_expr();
    cont = policy_->continue_expr();
  }
  std::vector<StartdStep*> steps;
  {
    MutexLock g(mu_);
    // A suspended machine evaluates no step: its CONTINUE must not undo the machine's order.
    if (globalState_ & SUSPEND) return;
    for (StartdStep* s : steps_) {
      s->get_ref(__PRETTY_FUNCTION__);
      steps.push_back(s);
    }
  }
  for (StartdStep* s : steps) {
    Step::writeLock(s, __PRETTY_FUNCTION__);
    if (hold) hold(true);
    int pending = s->evaluate_situation(kill, vacate, suspend, cont, machine);
    if (hold) hold(false);
    int flags = s->flagsWord();
    s->clearFlag(StartdStep::PENDING_KILL | StartdStep::PENDING_FLUSH);
    Step::unlock(s, __PRETTY_FUNCTION__);
    if (pending && (flags & StartdStep::PENDING_KILL))
      s->kill_job(0);
    else if (pending && (flags & StartdStep::PENDING_FLUSH))
      s->ckpt_and_vacate_order();
    s->rel_ref(__PRETTY_FUNCTION__);
  }
}

void StarterTable::terminate_job(int how, const string& id) {
  dprintfx(D_STARTD, "terminate_job: termination ordered for step %s.\n", id.c_str());
  StartdStep* step = getEntry(id);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
             id.c_str());
    return;
  }
  step->kill_job(how);
  step->rel_ref(__PRETTY_FUNCTION__);
}

void StarterTable::vacate_order(StartdStep* step) { step->vacate_order(SIGTSTP); }

std::vector<StartdStep*> StarterTable::referencedSteps() {
  MutexLock g(mu_);
  std::vector<StartdStep*> out;
  for (StartdStep* s : steps_) {
    s->get_ref(__PRETTY_FUNCTION__);
    out.push_back(s);
  }
  return out;
}

void StarterTable::kill_starters(int sig) {
  for (StartdStep* s : referencedSteps()) {
    if (s->starterPid() > 0) s->kill_starter(sig);
    s->rel_ref(__PRETTY_FUNCTION__);
  }
}

// ---- rebuilding after a restart ------------------------------------------------------------

void StarterTable::preemptEntry(StartdStep* step) { adjustPreempted(step, -1); }

void StarterTable::unpreemptEntry(StartdStep* step) { adjustPreempted(step, 1); }

void StarterTable::adjustPreempted(StartdStep* step, int sign) {
  // Only the backfill scheduler counts a suspended step's starters as free.
  if (localSchedulerType() != SCHED_BACKFILL) return;
  const int n = sign * step->initiators();
  {
    MutexLock g(policyMu_);
    if (policy_ == nullptr) return;
    policy_->set_starter_inuse(policy_->starter_inuse() + n);
    dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", __PRETTY_FUNCTION__,
             policy_->max_starters(), policy_->starter_inuse());
    QvRunclass* rc = step->className().length() > 0 ? policy_->get_runclass(step->className().c_str()) : nullptr;
    // The step stays listed in its class while preempted: only the count moves.
    if (rc != nullptr) rc->set_starter_inuse(rc->starter_inuse() + n);
  }
  // The machine report carries the new count at once.
  wakePoll(true);
}

namespace {
// Whether a step just listed in the table still runs. Listed, the step is the reaper's too (a
// dead starter's replacement ends it under the step lock), so its state is read under that lock.
bool runningOnceListed(StartdStep* step) {
  Step::readLock(step, __PRETTY_FUNCTION__);
  const bool terminated = step->isTerminated();
  Step::unlock(step, __PRETTY_FUNCTION__);
  return !terminated;
}
}  // namespace

void StarterTable::reconstruct_step(const string& path) {
  StartdStep* step = new StartdStep(0);
  if (step->reconstruct(path, hooks_.executeDirectory ? hooks_.executeDirectory() : string()) == 0) {
    if (step->job() == nullptr) {
      delete step;
      return;
    }
    if (step->starterPid() > 0) {
      // The starter still holds the whole step: it is asked for it (88); the answer lists the
      // step it sends, no answer this one as a failed recovery.
      dprintfx(D_ALWAYS, "Step of %s could not be rebuilt; asking its starter %d for the step.\n", path.c_str(),
               static_cast<int>(step->starterPid()));
      step->fetchJob();
    } else {
      // Only a starter holds what the file lost: without one the step ends as a failed
      // recovery, so its schedd learns of it.
      dprintfx(D_ALWAYS, "Step of %s could not be rebuilt and has no starter.\n", path.c_str());
      insertReconStep(step);
    }
    step->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  dprintfx(D_ALWAYS, "Step %s rebuilt from %s; starter pid %d.\n", step->stepId().c_str(), path.c_str(),
           static_cast<int>(step->starterPid()));
  if (step->starterPid() <= 0 && localSchedulerType() == SCHED_GANG) {
    // A gang step's starter is started by the gang order, which may not have come yet: the
    // schedd has the step, not a starter.
    dprintfx(D_ALWAYS, "starter not started yet, no need to check if it's alive\n");
    step->fetchJobSchedd();
  } else if (addEntry(step) == 1) {
    step->queueDeferredStatus();
    // A step whose starter still runs it is running: the gang engine takes it as it takes
    // the steps this startd starts.
    if (runningOnceListed(step) && hooks_.jobStarted) hooks_.jobStarted(step);
  }
  step->rel_ref(__PRETTY_FUNCTION__);
}

int StarterTable::insertStep(StartdStep* step) {
  step->get_ref(__PRETTY_FUNCTION__);
  int listed = 0;
  if (step->initialize() == 0) {
    Step::writeLock(step, __PRETTY_FUNCTION__);
    step->adoptStarter();
    Step::unlock(step, __PRETTY_FUNCTION__);
    listed = addEntry(step) == 1 ? 1 : 0;
  }
  if (listed) {
    if (step->starterPid() > 0) {
      dprintfx(D_ALWAYS, "Step %s: taken back from its starter %d.\n", step->stepId().c_str(),
               static_cast<int>(step->starterPid()));
      if (runningOnceListed(step) && hooks_.jobStarted) hooks_.jobStarted(step);
    } else {
      dprintfx(D_ALWAYS, "Step %s: taken back from its schedd.\n", step->stepId().c_str());
    }
    step->statusLock.p();
    step->processStatus();
    step->statusLock.v();
  }
  step->rel_ref(__PRETTY_FUNCTION__);
  return listed;
}

void StarterTable::insertReconStep(StartdStep* step) {
  if (addEntry(step) == 1) step->failedRecovery();
}

void StarterTable::checkAdoptedStarters() {
  for (StartdStep* s : referencedSteps()) {
    Step::writeLock(s, __PRETTY_FUNCTION__);
    bool gone = s->adoptedStarterGone();
    pid_t pid = s->starterPid();
    Step::unlock(s, __PRETTY_FUNCTION__);
    if (gone) {
      dprintfx(D_ALWAYS, "Step %s: its adopted starter %d has ended.\n", s->stepId().c_str(), static_cast<int>(pid));
      s->clearAdopted();
      reaper(pid, 0);
    }
    s->rel_ref(__PRETTY_FUNCTION__);
  }
}

// ---- shutdown ------------------------------------------------------------------------------

namespace {
int activeLocked(const std::vector<StartdStep*>& steps) {
  int n = 0;
  for (StartdStep* s : steps)
    if (s->starterPid() > 0) n++;
  return n;
}
}  // namespace

int StarterTable::activeStarters() {
  MutexLock g(mu_);
  return activeLocked(steps_);
}

void StarterTable::active_starters_wait(int seconds, Semaphore& shutdownLock) {
  int active = activeStarters();
  if (active < 1) {
    dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
    return;
  }
  dprintfx(D_ALWAYS, "Attempt to shut down with %d active starters. Will wait up to %d seconds.\n", active, seconds);
  shutdownLock.v();
  {
    // The wait lends thread control and the configuration hold: the starters' final
    // reports are served by other threads that need both.
    ThreadControlReleaser control;
    ConfigHoldReleaser config;
    std::unique_lock<std::mutex> lk(waitMu_);
    Clock& clock = Clock::get();
    clock.waitUntil(lk, changed_, clock.monotonicMs() + static_cast<int64_t>(seconds) * 1000,
                    [this] { return activeStarters() < 1; });
  }
  shutdownLock.p();
  active = activeStarters();
  if (active < 1)
    dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
  else
    dprintfx(D_ALWAYS, "Shutting down with %d active starters\n", active);
}

void StarterTable::starterGone() { notifyChanged(); }

void StarterTable::notifyChanged() {
  // Taken so that a waiter between its look at the table and its wait cannot miss this.
  std::lock_guard<std::mutex> g(waitMu_);
  changed_.notify_all();
}

void StarterTable::TEST_insert(StartdStep* step) {
  step->get_ref(__PRETTY_FUNCTION__);
  MutexLock g(mu_);
  steps_.push_back(step);
}

void StarterTable::cleanPrestarters() {
  dprintfx(D_STARTD, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
  {
    MutexLock g(preMu_);
    killAll(SIGTERM);
  }
  post(PrestarterSignal::POST_KILL);
  stopPrestarters();
}

// ---- prestarted starters ------------------------------------------------------------------

int StarterTable::startPrestartersThread() {
  {
    std::lock_guard<std::mutex> g(doneMu_);
    monitorDone_ = false;
  }
  monitorRunning_.store(true);
  int rc = Thread::start(ThreadAttrs(), &StarterTable::preStartersMain, this, 0, "StarterTable::preStartersMain");
  if (rc < 0) {
    monitorRunning_.store(false);
    std::lock_guard<std::mutex> g(doneMu_);
    monitorDone_ = true;
    dprintfx(D_ALWAYS, "Cannot start new pre_starters thread. rc = %d\n", rc);
    return -1;
  }
  return 0;
}

void StarterTable::preStartersMain(void* self) {
  StarterTable* t = static_cast<StarterTable*>(self);
  t->monitorPrestarters();
  std::lock_guard<std::mutex> g(t->doneMu_);
  t->monitorDone_ = true;
  t->doneCv_.notify_all();
}

void StarterTable::stopPrestarters() {
  monitorRunning_.store(false);
  signal_.close();
  std::unique_lock<std::mutex> lk(doneMu_);
  doneCv_.wait(lk, [this] { return monitorDone_; });
}

void StarterTable::killAll(int sig) {
  for (StarterProcess* p : available_) p->kill(sig);
  for (StarterProcess* p : spawned_) p->kill(sig);
  available_.clear();
  spawned_.clear();
}

void StarterTable::monitorPrestarters() {
  int code = PrestarterSignal::POST_UPDATE;
  for (;;) {
    if (code == PrestarterSignal::POST_RECONFIG) {
      dprintfx(D_STARTD, "POST_RECONFIG event is posted.\n");
      updatePrestarters(code);
    } else if (code == PrestarterSignal::POST_KILL) {
      dprintfx(D_STARTD, "POST_KILL event is posted.\n");
      MutexLock g(preMu_);
      killAll(SIGTERM);
    } else if (code != PrestarterSignal::NONE) {
      dprintfx(D_STARTD, "POST_UPDATE event is posted.\n");
      updatePrestarters(code);
    }
    if ((hooks_.shuttingDown && hooks_.shuttingDown()) || !monitorRunning_.load()) break;
    code = signal_.wait();
    if (!monitorRunning_.load()) break;
  }
  // A starter this thread spawned while the startd began shutting down was filed after the
  // shutdown's kill: none is left behind.
  MutexLock g(preMu_);
  killAll(SIGTERM);
  dprintfx(D_STARTD, "The Prestarted Starters Monitor thread is exiting.\n");
}

void StarterTable::updatePrestarters(int code) {
  if (globalState() & (DRAIN | FLUSH)) {
    dprintfx(D_STARTD, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
    return;
  }
  int maxStarters = 0, inUse = 0;
  {
    MutexLock g(policyMu_);
    if (policy_ != nullptr) {
      maxStarters = policy_->max_starters() >= 0 ? policy_->max_starters() : policy_->effective_max_starters();
      inUse = policy_->starter_inuse();
    }
  }
  int configured = prestartedStarters_.load();
  int target = prestarterTarget(maxStarters, inUse, configured);
  dprintfx(D_STARTD, "%s: The max_starters(%d) ,Starters in use(%d), and configured Prestarted Starters(%d).\n",
           __PRETTY_FUNCTION__, maxStarters, inUse, configured);
  int missing = 0;
  {
    MutexLock g(preMu_);
    while (static_cast<int>(spawned_.size() + available_.size()) > target) {
      std::vector<StarterProcess*>& from = spawned_.empty() ? available_ : spawned_;
      StarterProcess* p = from.back();
      from.pop_back();
      dprintfx(D_STARTD, "The excess pre started starter( Pid = %d) is killed.\n", static_cast<int>(p->pid()));
      p->kill(SIGTERM);
    }
    if (code == PrestarterSignal::POST_RECONFIG) {
      for (StarterProcess* p : available_) p->kill(SIGHUP);
      for (StarterProcess* p : spawned_) p->kill(SIGHUP);
    }
    missing = target - static_cast<int>(spawned_.size() + available_.size());
  }
  // Only this thread adds to the pool, so what was missing is still missing after each
  // spawn; what others take out meanwhile posts another update.
  for (; missing > 0; missing--) {
    StarterProcess* p = hooks_.spawnStarter ? hooks_.spawnStarter() : nullptr;
    if (p == nullptr) {
      dprintfx(D_STARTD, "Starter process could not be started.\n");
      return;
    }
    {
      MutexLock g(preMu_);
      spawned_.push_back(p);
    }
    dprintfx(D_STARTD, "Starter process is started.\n");
  }
}

int StarterTable::spawnedCount() {
  MutexLock g(preMu_);
  return static_cast<int>(spawned_.size() + available_.size());
}

void StarterTable::makeAvailable(pid_t pid) {
  MutexLock g(preMu_);
  for (auto it = spawned_.begin(); it != spawned_.end(); ++it) {
    if ((*it)->pid() == pid) {
      available_.push_back(*it);
      spawned_.erase(it);
      dprintfx(D_STARTD, "Prestarted starter (pid = %d) is available for a step.\n", static_cast<int>(pid));
      return;
    }
  }
  dprintfx(D_STARTD, "Starter(pid = %d) is not found in spawned_prestarters list.\n", static_cast<int>(pid));
}

StarterProcess* StarterTable::getAvailableStarterProcess() {
  StarterProcess* p = nullptr;
  {
    MutexLock g(preMu_);
    if (!available_.empty()) {
      p = available_.front();
      available_.erase(available_.begin());
      p->beginHandOver();  // under the pool's lock: the reaper's lookup of the pool takes it too
    }
  }
  if (p == nullptr) {
    dprintfx(D_STARTD, "GETSTARTER: NO Pre Started Starter found.\n");
    return nullptr;
  }
  post(PrestarterSignal::POST_UPDATE);
  return p;
}

int StarterTable::removeStarterProcess(pid_t pid) {
  StarterProcess* found = nullptr;
  bool wasAvailable = false;
  {
    MutexLock g(preMu_);
    for (auto* list : {&spawned_, &available_}) {
      for (auto it = list->begin(); it != list->end(); ++it) {
        if ((*it)->pid() == pid) {
          found = *it;
          wasAvailable = list == &available_;
          list->erase(it);
          break;
        }
      }
      if (found != nullptr) break;
    }
  }
  if (wasAvailable) post(PrestarterSignal::POST_UPDATE);
  if (found == nullptr) return 0;
  if (hooks_.cleanStarterLog) hooks_.cleanStarterLog(pid);
  // The caller (the wait thread) deletes the object after this returns.
  found->deleteStarterUnixPath();
  return 1;
}

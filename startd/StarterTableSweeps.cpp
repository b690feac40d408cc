// StarterTable: the walks over every listed step for one purpose: the usage sweep over the
// process table, the CPU limit check, the accounting totals, the verification of READY steps,
// the current counts, and the machine's Flush, Suspend and Resume orders.
#include <signal.h>

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/process/QvNetProcess.h"
#include "startd/ProcessTable.h"
#include "startd/StartdCkptTimers.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

StarterTable::StarterTable() : procs_(std::make_unique<ProcessTable>()), ckptQueues_(std::make_unique<CkptQueues>()) {
  procs_->setScale([this](rusage64& ru) {
    if (hooks_.scaleUsage) hooks_.scaleUsage(ru);
  });
}

// ---- usage, limits and accounting ------------------------------------------------------------

bool StarterTable::jobAccounting() const {
  return hooks_.accountingFlags && (hooks_.accountingFlags() & QvNetProcess::ACCT_JOBS) != 0;
}

int StarterTable::calc_job_usage(int kind, const char* event) {
  ProcessTable& pt = *procs_;
  pt.lock().p();
  if (pt.walk_tree() == 0) {
    dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n");
    pt.lock().v();
    return -1;
  }
  std::vector<StartdStep*> steps = referencedSteps();
  for (StartdStep* s : steps) {
    if (s->starterPid() <= 0 || pt.find(s->starterPid()) == nullptr) continue;
    Step::writeLock(s, __PRETTY_FUNCTION__);
    // Two listed steps never share a starter; the mark keeps one sweep from counting twice.
    if (!s->usageMark()) {
      s->calc_job_usage(pt, kind, event);
      s->setUsageMark(true);
    }
    Step::unlock(s, __PRETTY_FUNCTION__);
  }
  for (StartdStep* s : steps) {
    Step::writeLock(s, __PRETTY_FUNCTION__);
    s->setUsageMark(false);
    Step::unlock(s, __PRETTY_FUNCTION__);
    s->rel_ref(__PRETTY_FUNCTION__);
  }
  pt.freeNodes();
  pt.lock().v();
  return 0;
}

void StarterTable::job_usage(int kind, const char* event) {
  if (size() == 0) return;
  if (!jobAccounting()) return;
  if (calc_job_usage(kind, event) == -1)
    dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children.\n");
}

void StarterTable::recordAcctingEvent(StartdStep* step, const char* name) {
  if (!jobAccounting()) {
    Step::writeLock(step, __PRETTY_FUNCTION__);
    step->recordEvent(1, name);
    Step::unlock(step, __PRETTY_FUNCTION__);
    return;
  }
  ProcessTable& pt = *procs_;
  pt.lock().p();
  if (pt.walk_tree() == 0) {
    dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n");
  } else {
    Step::writeLock(step, __PRETTY_FUNCTION__);
    if (step->starterPid() > 0 && pt.find(step->starterPid()) != nullptr) step->calc_job_usage(pt, 1, name);
    Step::unlock(step, __PRETTY_FUNCTION__);
    pt.freeNodes();
  }
  pt.lock().v();
}

int StarterTable::jobLimits() {
  MutexLock g(mu_);
  for (StartdStep* s : steps_)
    if (s->jobLimits()) return 1;
  return 0;
}

void StarterTable::job_limit_check() {
  if (size() == 0) return;
  // Without any limit in force the timer reads no /proc at all.
  if (jobLimits() == 0) return;
  if (calc_job_usage(0, "") != 0) {
    dprintfx(D_ALWAYS, "STARTD: can't obtain res. usage for starters children.\n");
    return;
  }
  for (StartdStep* s : referencedSteps()) {
    if (s->starterPid() > 0) {
      Step::writeLock(s, __PRETTY_FUNCTION__);
      s->job_limit_check();
      Step::unlock(s, __PRETTY_FUNCTION__);
    }
    s->rel_ref(__PRETTY_FUNCTION__);
  }
}

void StarterTable::send_acct_totals() {
  if (size() == 0) return;
  // The totals carry fresh usage: the sweep runs first (a failed walk keeps the old samples).
  calc_job_usage(0, "");
  for (StartdStep* s : referencedSteps()) {
    if (s->starterPid() > 0) {
      Step::writeLock(s, __PRETTY_FUNCTION__);
      s->send_acct_totals();
      Step::unlock(s, __PRETTY_FUNCTION__);
    }
    s->rel_ref(__PRETTY_FUNCTION__);
  }
}

void StarterTable::verifySteps() {
  for (StartdStep* s : referencedSteps()) {
    if (s->starterPid() > 0) {
      s->statusLock.p();
      Status* st = s->machineStatusEntry();
      if (st != nullptr && st->state() == Status::READY) s->processStatusAlways();
      s->statusLock.v();
    }
    s->rel_ref(__PRETTY_FUNCTION__);
  }
}

void StarterTable::display_table() {
  MutexLock g(mu_);
  dprintfx(D_ALWAYS, "Starter Table: \n");
  for (StartdStep* s : steps_) {
    const Job* job = s->job();
    string host = job != nullptr ? job->submitHost : string();
    string user = job != nullptr && job->credential() != nullptr ? job->credential()->userName : string();
    dprintfx(D_ALWAYS | D_NOHEADER,
             "StarterPid = %d, ClientMachine = %s, user = %s, State = %d, Flags = %d, sid = %s, StateTimer = %d\n",
             static_cast<int>(s->starterPid()), host.length() > 0 ? host.c_str() : "None", user.c_str(), s->stateWord(),
             s->flagsWord(), s->stepId().length() > 0 ? s->stepId().c_str() : "None", s->stateTimer());
  }
}

std::vector<int> StarterTable::jobKeys() {
  std::vector<int> keys;
  MutexLock g(mu_);
  for (StartdStep* s : steps_) {
    // A step's status changes under its status lock, which is taken before this table's lock:
    // it is only tried here. A step whose status is being changed right now is counted.
    bool preempted = false;
    if (s->statusLock.tryP()) {
      const Status* st = s->machineStatusEntry();
      preempted = st != nullptr && st->state() == Status::PREEMPTED;
      s->statusLock.v();
    }
    if (!preempted) keys.push_back(s->jobKey);
  }
  return keys;
}

void StarterTable::setCurrentJobCounts(std::vector<int>& counts) {
  int running = 0, pending = 0, suspended = 0, total = 0;
  {
    MutexLock g(mu_);
    for (StartdStep* s : steps_) {
      if (s->starterPid() <= 0) continue;
      total++;
      if (s->stateWord() == StartdStep::RUNNING) running++;
      if (s->stateWord() == StartdStep::PENDING) pending++;
      if (s->stateWord() == StartdStep::SUSPENDED) suspended++;
    }
  }
  counts.push_back(running);
  counts.push_back(pending);
  counts.push_back(suspended);
  counts.push_back(total);
}

// ---- global orders -----------------------------------------------------------------------------

void StarterTable::flush() {
  dprintfx(D_ALWAYS, "Got FLUSH command.\n");
  calc_job_usage(0, "");
  {
    MutexLock g(mu_);
    globalState_ |= FLUSH;
  }
  wakePoll(true);
  for (StartdStep* s : referencedSteps()) {
    s->ckpt_and_vacate_order();
    s->rel_ref(__PRETTY_FUNCTION__);
  }
  post(PrestarterSignal::POST_KILL);
}

void StarterTable::suspend() {
  dprintfx(D_ALWAYS, "Got SUSPEND command.\n");
  {
    MutexLock g(mu_);
    globalState_ |= SUSPEND;
  }
  wakePoll(true);
  for (StartdStep* s : referencedSteps()) {
    if (s->starterPid() > 0) {
      Step::writeLock(s, __PRETTY_FUNCTION__);
      s->suspend_order();
      Step::unlock(s, __PRETTY_FUNCTION__);
    }
    s->rel_ref(__PRETTY_FUNCTION__);
  }
}

void StarterTable::resumeStartdOnAdapterRecovery() {
  int state = globalState();
  dprintfx(D_FULLDEBUG, "Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=%d\n", state);
  // Only a switch table drain sets 0x2000 (always with the drain bit); a drain ordered by the
  // administrator stays.
  if (state != (DRAIN | SWTBL_DRAIN)) return;
  dprintfx(D_FULLDEBUG, "Resume Startd on Adapter Recovery.\n");
  resume();
}

void StarterTable::resume() {
  dprintfx(D_ALWAYS, "Got RESUME command.\n");
  int was;
  {
    MutexLock g(mu_);
    was = globalState_;
    globalState_ = 0;
  }
  if (hooks_.resumed) hooks_.resumed();
  if (was & SUSPEND) {
    for (StartdStep* s : referencedSteps()) {
      if (s->starterPid() > 0) {
        Step::writeLock(s, __PRETTY_FUNCTION__);
        s->resume_order();
        Step::unlock(s, __PRETTY_FUNCTION__);
      }
      s->rel_ref(__PRETTY_FUNCTION__);
    }
  }
  if (was & (DRAIN | FLUSH)) post(PrestarterSignal::POST_UPDATE);
  // The next poll evaluates the steps again and reports the machine at once.
  wakePoll(true);
}

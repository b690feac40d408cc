// StartdStep: what the startd does with the statuses its starter reports, the step's end on
// this machine, and the orders it carries out by signalling the starter or sending it a
// transaction.
#include <errno.h>
#include <string.h>
#include <stdlib.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qvapi/base/Clock.h"
#include "qvapi/config/ConfigLines.h"
#include "qvapi/config/param.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Parser.h"
#include "qvapi/files/StatusFile.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Job.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/process/ProcessGroup.h"
#include "qvapi/process/TailLog.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/lib/CkptUpdate.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StartdStepOutbound.h"

namespace {

// The host part of a step id ("node1.15.0" -> "node1"): the job's schedd.
string scheddOf(StartdStep* s) {
  // The host stored in the job wins; the id is parsed only when there is no job or its host is
  // empty.
  if (s->job() != nullptr && s->job()->scheddHost().length() > 0) return s->job()->scheddHost();
  std::string id = s->stepId().c_str();
  size_t dot = id.rfind('.');
  // Two searches from the right strip the last two numbers, so dots inside the host name survive:
  // "a.b.15.0" gives "a.b". An id with a single dot, such as "x.0", has no second match and is
  // returned whole.
  if (dot != std::string::npos) dot = id.rfind('.', dot - 1);
  return string(id.substr(0, dot == std::string::npos ? id.size() : dot).c_str());
}

void logUsage(const char* id, const rusage64& starter, const rusage64& job) {
  // The usage fields are in microseconds, printed as seconds plus a six-digit remainder. The zero
  // padding matters: 5000042 must print as 5.000042, not 5.42.
  dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL,
           "STARTD: cpu usage after scaling received from starter for %s\n starter stime = %d.%06d, utime = "
           "%d.%06d\n job stime = %d.%06d, utime = %d.%06d\n",
           id, static_cast<int>(starter.stime_usec / 1000000), static_cast<int>(starter.stime_usec % 1000000),
           static_cast<int>(starter.utime_usec / 1000000), static_cast<int>(starter.utime_usec % 1000000),
           static_cast<int>(job.stime_usec / 1000000), static_cast<int>(job.stime_usec % 1000000),
           static_cast<int>(job.utime_usec / 1000000), static_cast<int>(job.utime_usec % 1000000));
}

// Changes the record in place, so a second call on the same record multiplies the already scaled
// figures again.
void scale(Rusage& r, double factor) {
  rusage64 u = r.usage();
  Startd::cpuscaleRusage(&u, factor);
  r.setUsage(u);
}

}  // namespace

// ---- the starter queue -------------------------------------------------------------------------

MachineQueue* StartdStep::unixStreamQueue() {
  // The queue is made on first use, and its path is fixed by the starter's pid at that moment: pid
  // 4711 gives ".4711_startd_sun" in the communication directory. An existing queue is returned
  // whatever starterPid_ holds by then, so dropStarterQueue must run before a different starter
  // can be reached. Null means there is neither a queue nor a starter to make one for.
  MutexLock g(queueMu_);
  if (starterQueue_ == nullptr && starterPid_ > 0) {
    string path = Startd::theStartd->commDirectory() + "/." + string(static_cast<int>(starterPid_)) + "_startd_sun";
    starterQueue_ = new MachineQueue(path.c_str(), SOCKET_STREAM);
    starterQueue_->setDestinationCode(kOriginStarter);
  }
  return starterQueue_;
}

// The pointer is taken out under queueMu_ and the queue deleted after the mutex is released, so
// deleteQueue never runs with it held. A second call finds null and does nothing, and a later
// unixStreamQueue call builds a new queue if there is a starter.
void StartdStep::dropStarterQueue() {
  MachineQueue* q;
  {
    MutexLock g(queueMu_);
    q = starterQueue_;
    starterQueue_ = nullptr;
  }
  if (q != nullptr) q->deleteQueue();
}

// Queues tx on the step's starter queue; a step without a starter drops it (logged).
static void toStarter(StartdStep* s, OutboundTransAction* tx) {
  // Takes tx over on both paths: it goes to the queue or is deleted here, so a caller must not
  // touch it after the call.
  MachineQueue* q = s->unixStreamQueue();
  if (q == nullptr) {
    dprintfx(D_ALWAYS, "Step %s has no starter; transaction %d not sent.\n", s->stepId().c_str(), tx->number());
    delete tx;
    return;
  }
  q->enQueue(tx, nullptr);
}

// ---- statuses ----------------------------------------------------------------------------------

void StartdStep::receive_status() {
  // Runs with statusLock held by the caller, as processStatusAlways expects. A final status has
  // its usage scaled and goes through step_dies; any other is first sent to the schedd and then
  // applied to the startd's own state.
  Status* st = machineStatus_;
  if (st == nullptr) return;
  // Both states are compared so that the starter table is told only when the step enters or leaves
  // PREEMPTED. A repeated PREEMPTED report changes nothing in the table.
  int previous = st->previousState(), current = st->state();
  if (previous != Status::PREEMPTED && current == Status::PREEMPTED)
    Startd::theStartd->starterTable().preemptEntry(this);
  else if (previous == Status::PREEMPTED && current != Status::PREEMPTED)
    Startd::theStartd->starterTable().unpreemptEntry(this);
  if (isTerminated()) {
    Step::writeLock(this, __PRETTY_FUNCTION__);
    // Scaling has to come before step_dies, which compares these figures with the last usage
    // sample to choose the final usage.
    double factor = Startd::theStartd->machineFactor();
    scale(st->taskRusage(), factor);
    scale(st->starterRusage(), factor);
    logUsage(id_.c_str(), st->starterRusage().usage(), st->taskRusage().usage());
    jobUsage_.setUsage(st->taskRusage().usage());
    starterUsage_.setUsage(st->starterRusage().usage());
    Step::unlock(this, __PRETTY_FUNCTION__);
    // The write lock is released first because step_dies takes it itself.
    step_dies();
    return;
  }
  dprintfx(D_STARTD, "receive_status: process status\n");
  processStatus();
  Step::writeLock(this, __PRETTY_FUNCTION__);
  handle_state_change(current);
  Step::unlock(this, __PRETTY_FUNCTION__);
}

// Translates the starter's status into the startd's own state_, the one evaluate_situation and the
// orders go by. Called with the step's write lock held.
void StartdStep::handle_state_change(int code) {
  switch (code) {
    case Status::READY:
      if (type != Step::SERIAL && stopPending_ == 1) ignoreWallClock();
      // preempt() only notes a request that comes while the step is PENDING. Here the state is
      // already READY, so the repeated call carries the order out instead of noting it again, and
      // the note is then cleared.
      if (pendingPreempt_ == 1) {
        preempt();
        pendingPreempt_ = 0;
      }
      break;
    case Status::STARTING:
      change_state(RUNNING);
      // STARTING and RUNNING both lead here, so the interval is started only while ckptInterval is
      // still 0. One already set by the STARTING report is left alone when RUNNING follows.
      if (ckptInterval == 0) startCkptInterval();
      break;
    case Status::RUNNING:
      change_state(RUNNING);
      runningReports_++;
      if (ckptInterval == 0) startCkptInterval();
      break;
    case Status::COMPLETED: change_state(COMPLETED); break;
    case Status::REJECTED:
    case Status::REMOVED: change_state(KILLING); break;
    case Status::VACATED_2: change_state(VACATING); break;
    case Status::PREEMPTED: Startd::theStartd->starterTable().post(PrestarterSignal::POST_UPDATE); break;
    default: break;
  }
  Startd::theStartd->wakePoll(false);
}

void StartdStep::processStatus() {
  Status* st = machineStatus_;
  // A step that falls back from RUNNING to READY is held back, so the schedd goes on with the
  // RUNNING it was last told. Only this pair of states is filtered; a null status passes through.
  if (st != nullptr && st->previousState() == Status::RUNNING && st->state() == Status::READY) {
    dprintfx(D_ALWAYS, "JOB_STATUS: Job %s had status->old_state = RUNNING so not sending to schedd at %s.\n",
             id_.c_str(), scheddOf(this).c_str());
    return;
  }
  processStatusAlways();
}

void StartdStep::processStatusAlways() {
  Status* st = machineStatus_;
  dprintfx(D_ALWAYS, "JOB_STATUS: Job %s Status = %s\n", id_.c_str(),
           st != nullptr ? Status::stateName(st->state()) : "UNKNOWN");
  // purgePort_ also serves as a switch. At -1 the status goes to the step's own schedd, with usage
  // and checkpoint state where due; from 0 up it goes alone to purgeHost_ on that port.
  string host = purgePort_ >= 0 ? purgeHost_ : scheddOf(this);
  Machine* m = host.length() > 0 ? Machine::get_machine(host.c_str()) : nullptr;
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", id_.c_str(), host.c_str());
    return;
  }
  bool terminated = isTerminated();
  // Usage goes out only with a final status. A step flagged REBUILT_ENDED sends its status alone,
  // so ended steps that are sent again after a restart do not report their usage again. The usage
  // is queued ahead of the status, but the two are separate transactions and may arrive in either
  // order.
  if (terminated && purgePort_ == -1 && !(flags_ & REBUILT_ENDED)) {
    if (st == nullptr)
      dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", id_.c_str(),
               Startd::theStartd->machineName().c_str());
    // The step lock guards the usage record the update copies (statusLock is held, the step
    // lock is not: it comes after statusLock in lock order).
    Step::readLock(this, __PRETTY_FUNCTION__);
    AcctUpdateOutboundTransaction* acct = new AcctUpdateOutboundTransaction(this, st, &usage_);
    Step::unlock(this, __PRETTY_FUNCTION__);
    queueSchedd(m, acct);
  }
  dprintfx(D_ALWAYS, "QUEUED_STATUS: Step %s queueing status to schedd at %s\n", id_.c_str(), host.c_str());
  SendStatusOutboundTransaction* tx = new SendStatusOutboundTransaction(this);
  if (!(flags_ & REBUILT_ENDED) && terminated) Startd::theStartd->starterTable().removeEntry(this);
  if (purgePort_ == -1)
    queueSchedd(m, tx);
  else
    queueTransaction(m, "Qorva_schedd", purgePort_, tx, SOCKET_STREAM);
  // Called after each non-final status to the schedd, but ckptResend_ lets at most one of those
  // calls send anything.
  if (!terminated && purgePort_ == -1) resendCkptState(m);
}

void StartdStep::resendCkptState(Machine* schedd) {
  Step::writeLock(this, __PRETTY_FUNCTION__);
  // The flag is read and cleared under the same lock, so two callers cannot both find it set. It
  // is cleared even when nothing is due, for instance with a start time of 0, and later statuses
  // then send no checkpoint state either.
  const bool due = ckptResend_ && ckptStartTime > 0 && keepsWallClock();
  ckptResend_ = false;
  auto* up = new CkptUpdateData;
  // This reference keeps the record alive through the queueing and the log line; it is given back
  // at the end whether or not anything was sent.
  up->get_ref(__PRETTY_FUNCTION__);
  up->stepId = id_;
  up->startTime = static_cast<int>(ckptStartTime);
  // The checkpoint fields are copied while the lock is held, so the event and its times belong
  // together. In progress since 1700000100 gives STARTED with that start time; ended at 1700000108
  // gives ENDED with both times and the return code.
  if (ckptInProgress == 1) {
    up->event = CkptUpdateData::STARTED;
  } else {
    up->event = CkptUpdateData::ENDED;
    up->endTime = ckptEndTime;
    up->rc = ckptEndCode;
  }
  Step::unlock(this, __PRETTY_FUNCTION__);
  if (due) {
    dprintfx(D_ALWAYS, "%s Checkpoint state (event %d, started %d) sent again to the schedd.\n", id_.c_str(), up->event,
             up->startTime);
    queueSchedd(schedd, new CkptUpdateOutboundTransaction(up, 0, 3));
  }
  up->rel_ref(__PRETTY_FUNCTION__);
}

// Gives a step whose starter left no final report an end of its own. A step that had not got past
// READY is rejected; one that was starting, running or preempted is vacated. Other states are
// kept, so an end already recorded is not overwritten.
void StartdStep::validateStatus() {
  Status* st = machineStatus_;
  if (st == nullptr) return;
  static const char kAbnormal[] = "Starter terminated abnormally without reporting status.";
  switch (st->state()) {
    case Status::PENDING:
    case Status::READY:
      st->state(Status::REJECTED);
      st->setMessage(kAbnormal, Status::MSG_ERROR);
      break;
    case Status::PREEMPTED:
      // Its starters were given back when it was preempted; its removal gives them back too.
      Startd::theStartd->starterTable().unpreemptEntry(this);
      st->state(Status::VACATED_2);
      st->setMessage(kAbnormal, Status::MSG_ERROR);
      break;
    case Status::STARTING:
    case Status::RUNNING:
      st->state(Status::VACATED_2);
      st->setMessage(kAbnormal, Status::MSG_ERROR);
      break;
    default: break;
  }
}

void StartdStep::reaper(int waitStatus) {
  ExclusiveHold statusHold(statusLock);
  // The wait status holds the signal in its low seven bits, the core flag in 0x80 and the exit
  // code in the next byte. 0x0009 is death by signal 9, 0x008b is signal 11 with a core, and
  // 0x0300 is exit code 3.
  int sig = waitStatus & 0x7f;
  if (sig != 0 && sig != 0x7f) {
    dprintfx(D_ALWAYS, "Starter %d died on signal %d\n", static_cast<int>(starterPid_), sig);
    dprintfx(D_ALWAYS, "Starter %d core file generated, coredump status = %d\n", static_cast<int>(starterPid_),
             (waitStatus & 0x80) ? 1 : 0);
  } else {
    dprintfx(D_ALWAYS, "Starter %d exited with status %d\n", static_cast<int>(starterPid_), (waitStatus >> 8) & 0xff);
  }
  // A step that already has its final status needs nothing more from its starter. Otherwise the
  // first death brings in a recovery starter, and the death of that one ends the step here, so
  // replacements cannot follow each other without end.
  if (!isTerminated()) {
    Step::writeLock(this, __PRETTY_FUNCTION__);
    if (flags_ & RECOVERY_STARTER) {
      // The replacement died too: the step ends as its status file leaves it.
      restoreUsageFromFile();
      validateStatus();
      Step::unlock(this, __PRETTY_FUNCTION__);
      // The job's processes are killed before step_dies reports the end, because a schedd that
      // hears of it first could dispatch the step elsewhere while the old job still runs. The lock
      // is released before this, since step_dies takes it.
      killRecordedGroups();
      step_dies();
    } else {
      recover_starter();
      Step::unlock(this, __PRETTY_FUNCTION__);
    }
  }
}

void StartdStep::step_dies() {
  Step::writeLock(this, __PRETTY_FUNCTION__);
  // The final usage is the larger of the last sample and what the starter reported (or the
  // status file kept), by the job's user time; a source gives both blocks.
  if (machineStatus_ != nullptr) {
    // With 5.0 s of user time in the last sample and 4.8 s reported, the sample replaces both
    // blocks in the status; on a tie the reported figures win. Either way usage_ and the status
    // agree afterwards, so the usage update and the final status show the same numbers.
    if (usage_.stepUsage.usage().utime_usec > machineStatus_->taskRusage().usage().utime_usec) {
      machineStatus_->taskRusage().setUsage(usage_.stepUsage.usage());
      machineStatus_->starterRusage().setUsage(usage_.starterUsage.usage());
    } else {
      usage_.stepUsage.setUsage(machineStatus_->taskRusage().usage());
      usage_.starterUsage.setUsage(machineStatus_->starterRusage().usage());
    }
  }
  last_acct_event();
  // Its checkpoint timers end with it (a checkpoint's limits are filed for every step that
  // checkpoints, not only periodic ones).
  dropCkptTimers();
  Step::unlock(this, __PRETTY_FUNCTION__);
  processStatus();
}

void StartdStep::killRecordedGroups() {
  // Needs the status file still open, so it must run before move_files closes it.
  if (statusFile_ == nullptr || userId_ < 0) return;
  // A serial step has one task group: the last one the starter recorded (108); a checkpoint
  // program that was running has its own (120, 0 once it ended).
  for (int record : {120, 108}) {
    int pgid = 0;
    // A group id of 1 would turn the kill below into kill(-1), which signals every process the
    // startd may signal, and 0 would mean the startd's own group. Both are skipped, as are
    // negative values and unreadable records.
    if (statusFile_->file().restore(record, &pgid) != 0 || pgid <= 1) continue;
    // Only a group that still holds a process of the step's user is signalled, so a group id
    // reused by someone else is left alone.
    if (!groupHasProcessOf(pgid, static_cast<uid_t>(userId_))) continue;
    dprintfx(D_ALWAYS, "Step %s: killing process group %d left by its starter.\n", id_.c_str(), pgid);
    ::kill(-pgid, SIGKILL);
  }
}

// ---- leaving the machine -----------------------------------------------------------------------

void StartdStep::finish() {
  // The flag makes a repeated call harmless. By the end the status file is closed and moved and
  // the starter queue is gone, so anything that needs either must come before.
  if (finished_) return;
  finished_ = true;
  cleanup_dir();
  move_files();
  dropStarterQueue();
}

void StartdStep::cleanup_dir() {
  Startd* sd = Startd::theStartd;
  // A step that may checkpoint keeps its execute directory; for the rest it is removed when the
  // step is of one of these two types or its master task is known here.
  if (stepVars().checkpoint == StepVars::CHECKPOINT_NO &&
      (type == Step::SERIAL || type == Step::GRIDFRAME || masterTask() != nullptr))
    sd->cleanup_dir(sd->executeDirectory() + "/" + id_, -1, true);
  // A starter still running keeps writing its own log; its end merges the log instead, so
  // nothing it writes after its final report is lost.
  if (starterPid_ > 0 && ::kill(starterPid_, 0) != 0) sd->clean_starter_log(starterPid_);
}

void StartdStep::move_files() {
  Startd* sd = Startd::theStartd;
  // The status must let go of the file store before the store is destroyed on the next line, or it
  // would keep a dangling pointer.
  if (machineStatus_ != nullptr) machineStatus_->setStatusFile(nullptr);
  statusFile_.reset();
  const string& from = sd->executeDirectory();
  const string& to = sd->terminatedDir();
  for (auto path : {&statusFilePath, &usageFilePath}) {
    string a = path(from, id_), b = path(to, id_);
    // A file that does not exist is no error. Any other failure is logged and the loop still tries
    // the second file.
    if (rename(a.c_str(), b.c_str()) != 0 && errno != ENOENT)
      dprintfx(D_ALWAYS, "Step %s: cannot move %s to %s, errno = %d.\n", id_.c_str(), a.c_str(), b.c_str(), errno);
  }
}

// ---- orders ----------------------------------------------------------------------------------

void StartdStep::kill_starter(int signal) {
  const pid_t pid = starterPid_;
  // A pid of 0 or below would make kill() address a process group instead of one starter.
  if (pid <= 0) return;
  // A starter this startd started stays its child until it is reaped, so its pid is nobody
  // else's. An adopted one is not: once it has ended, its pid may be any other process's.
  if (adoptedStarterGone()) {
    dprintfx(D_ALWAYS, "kill_starter: starter %d of step %s is no longer running; signal %d not sent.\n",
             static_cast<int>(pid), id_.c_str(), signal);
    return;
  }
  ::kill(pid, signal);
  dprintfx(D_ALWAYS, "kill_starter: Sending signal %d to starter %d.\n", signal, static_cast<int>(starterPid_));
}

void StartdStep::kill_job(int ok) {
  Step::writeLock(this, __PRETTY_FUNCTION__);
  dprintfx(D_ALWAYS, ok == 1 ? "Called kill_job(OK)\n" : "Called kill_job(NOT_OK)\n");
  if (starterPid_ > 0) {
    dprintfx(D_ALWAYS, "Deleting active job %s.\n", id_.c_str());
    // USAGE_SAVED freezes the usage at the sample already taken. It is set together with KILLING
    // under the lock, before the signal goes out, so the state is in place by the time the starter
    // reacts.
    flags_ |= USAGE_SAVED;
    change_state(KILLING);
    Step::unlock(this, __PRETTY_FUNCTION__);
    kill_starter(ok == 1 ? SIGINT : SIGQUIT);
    return;
  }
  dprintfx(D_ALWAYS, "Deleting pending job %s.\n", id_.c_str());
  // With no starter there is nobody to signal or to report back, so the rejection is made here.
  doRejectJob(7, string());
  Step::unlock(this, __PRETTY_FUNCTION__);
}

void StartdStep::vacate_order(int signal) {
  dprintfx(D_ALWAYS, "Called vacate_order() for step %s.\n", id_.c_str());
  Step::writeLock(this, __PRETTY_FUNCTION__);
  // With a starter, this only signals it and marks the step VACATING; the final status comes later
  // through receive_status. Without one, the code below sets the final status and sends it itself.
  if (starterPid_ > 0) {
    flags_ |= USAGE_SAVED;
    Step::unlock(this, __PRETTY_FUNCTION__);
    kill_starter(signal);
    Step::writeLock(this, __PRETTY_FUNCTION__);
    change_state(VACATING);
    Step::unlock(this, __PRETTY_FUNCTION__);
    return;
  }
  dprintfx(D_ALWAYS, "VACATE_JOB: no starter process active for step %s.\n", id_.c_str());
  // An end the step already has is kept. The step lock is released next because statusLock comes
  // first in the lock order, and taking it while holding the step lock could deadlock.
  if (!isTerminated()) machineStatus_->state(Status::VACATED_2);
  Step::unlock(this, __PRETTY_FUNCTION__);
  {
    ExclusiveHold statusHold(statusLock);
    processStatus();
  }
  Startd::theStartd->wakePoll(false);
}

void StartdStep::ckpt_and_vacate_order() {
  dprintfx(D_ALWAYS, "Called ckpt_and_vacate_order() for step %s.\n", id_.c_str());
  vacate_order(SIGUSR2);
}

void StartdStep::suspend_order() {
  dprintfx(D_ALWAYS, "Called suspend_order()\n");
  if (starterPid_ <= 0) {
    dprintfx(D_ALWAYS, "Called suspend_order, but no starter process active\n");
    return;
  }
  // The resulting SUSPENDED state is what lets evaluate_situation test the VACATE and CONTINUE
  // expressions for this step.
  kill_starter(SIGUSR1);
  change_state(SUSPENDED);
}

void StartdStep::resume_order() {
  dprintfx(D_ALWAYS, "Called resume_order()\n");
  if (starterPid_ < 1) {
    dprintfx(D_ALWAYS, "Called resume_order, but no starter process active\n");
    return;
  }
  kill_starter(SIGCONT);
  change_state(RUNNING);
}

namespace {
// Looks at the startd's state_, not the starter's status: a step ordered to die is KILLING here
// while its last reported status may still be RUNNING.
bool endingState(int s) {
  return s == StartdStep::KILLING || s == StartdStep::VACATING || s == StartdStep::COMPLETED || s == StartdStep::ENDING;
}
}  // namespace

int StartdStep::preempt() {
  Status* st = machineStatus_;
  // Returns 0 when the preemption is ordered or noted for later, 1 when it is refused. PENDING and
  // READY are let through beside the states isPreemptable accepts.
  if (st == nullptr || (!st->isPreemptable() && st->state() != Status::PENDING && st->state() != Status::READY) ||
      endingState(state_)) {
    dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
             id_.c_str());
    return 1;
  }
  if (st->state() == Status::PENDING) {
    dprintfx(D_STARTD, "JOB_PREEMPT: step %s has not reached READY state, setting a pending preempt request.\n",
             id_.c_str());
    pendingPreempt_ = 1;
    return 0;
  }
  // stop() ignores its signal argument and signals nothing: it stops the wall clock and records
  // the stop. The starter learns of the preemption from the transaction below.
  const int rc = stop(SIGUSR1);
  explainStopResumeRC(rc, id_);
  if (rc == 1 || rc == 2) return 1;
  dprintfx(D_ALWAYS, "Sending preempt trans to starter\n");
  toStarter(this, new StarterOrderOutboundTransaction(tx::PreemptJob, this));
  return 0;
}

int StartdStep::unpreempt() {
  Status* st = machineStatus_;
  if (st == nullptr || endingState(state_) || isTerminated()) {
    dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping unpreemption\n",
             id_.c_str());
    return 1;
  }
  // A request still waiting for READY has stopped nothing and reached no starter, so clearing it
  // undoes it completely.
  if (pendingPreempt_ == 1) {
    pendingPreempt_ = 0;
    return 0;
  }
  const int rc = resume();
  explainStopResumeRC(rc, id_);
  dprintfx(D_ALWAYS, "Sending unpreempt trans to starter\n");
  toStarter(this, new StarterOrderOutboundTransaction(tx::JobResume, this));
  // A result of 3, a step that has ended, counts as success like 0; the transaction is sent
  // whatever the result.
  return rc != 0 && rc != 3 ? 1 : 0;
}

void StartdStep::setStopped(int on) {
  // An unchanged value returns early, which spares a write to the status file. A new value is set
  // in memory first and so holds even when there is no file to record it in.
  if (stopped_ == on) return;
  stopped_ = on;
  // An ended step's file has gone to the terminated-steps directory: nothing to keep.
  if (statusFile_ == nullptr || isTerminated()) return;
  int v = on;
  // Only a restart reads it back: a failed save is logged and the step goes on.
  if (statusFile_->file().save(kStoppedRecord, &v) != 0)
    dprintfx(D_ALWAYS, "%s: Unable to record in the status file that step %s is %s.\n", __PRETTY_FUNCTION__,
             id_.c_str(), on ? "stopped" : "resumed");
}

int StartdStep::stop(int /*signal*/) {
  dprintfx(D_ALWAYS, "stop: Starter %d step Id %s \n", static_cast<int>(starterPid_), id_.c_str());
  // A repeated stop succeeds without touching the wall clock a second time.
  if (stopped_ == 1) {
    dprintfx(D_FULLDEBUG, "%s: Step %s is already stopped.\n", "StartdStep::rc_stop_resume StartdStep::stop(int)",
             id_.c_str());
    stopResult_ = 0;
    return 0;
  }
  // A step on its way out is not suspended: the result is 3 and the stop is left marked as
  // pending.
  if (state_ == KILLING || state_ == VACATING) {
    dprintfx(D_FULLDEBUG, "%s: Step %s is being terminated, call to ke to suspend job will not be made.\n",
             __PRETTY_FUNCTION__, id_.c_str());
    stopResult_ = 3;
    stopPending_ = 1;
    update_stop();
    return 3;
  }
  dprintfx(D_ALWAYS, "stop: Suspended Starter %d with id %s\n", static_cast<int>(starterPid_), id_.c_str());
  stopResult_ = 0;
  ignoreWallClock();
  // A stopped step must be known as stopped, or its resume would never restart the wall clock.
  update_stop();
  return 0;
}

int StartdStep::resume() {
  if (isTerminated()) {
    resumeResult_ = 3;
    return 3;
  }
  // Only a step known as stopped gets its wall clock monitored again; resuming one that runs is a
  // success with no effect.
  if (stopped_ == 1) {
    dprintfx(D_ALWAYS, "resume: Resumed Starter %d %s\n", static_cast<int>(starterPid_), id_.c_str());
    resumeResult_ = 0;
    setStopped(0);
    monitorWallClock();
    return 0;
  }
  resumeResult_ = 0;
  return 0;
}

void StartdStep::explainStopResumeRC(int rc, const string& stepId) {
  const char* id = stepId.c_str();
  switch (rc) {
    case 0: dprintfx(D_ALWAYS, "Operation successful for step %s\n", id); break;
    case 1:
      dprintfx(D_ALWAYS, "Operation failed for step %s due to a failure managing adapter window(s).\n", id);
      dprintfx(D_ALWAYS, "The step will be vacated.\n");
      break;
    case 2:
      dprintfx(D_ALWAYS, "Operation failed for step %s due to a failure to change the processes' state.\n", id);
      dprintfx(D_ALWAYS, "The step will be vacated.\n");
      break;
    case 3: dprintfx(D_ALWAYS, "Step %s is terminated or is about to be.\n", id); break;
    default: dprintfx(D_ALWAYS, "Operation failed for step %s - reason unknown.\n", id);
  }
}

void StartdStep::stopErrorMail() { swapErrorMail(true); }

void StartdStep::resumeErrorMail() { swapErrorMail(false); }

void StartdStep::swapErrorMail(bool out) {
  dprintfx(D_STARTD, out ? "Reporting job suspension failure to administrators.\n"
                         : "Reporting job resumption failure to administrators.\n");
  string recipients;
  for (const string& a : ConfigLines::words(param("QORVA_ADMIN").c_str())) recipients += a + " ";
  LocalMailer mail;
  mail.initialize(recipients.c_str(), "", "Qorvane Problem\n");
  Startd* sd = Startd::theStartd;
  const string machine = sd != nullptr ? sd->machineName() : string();
  // The cause comes from the result of the last stop() or resume(), so one of them must have run
  // before. Results other than 1 and 2 add no cause to the mail.
  if (out) {
    mail.append_line("Step %s cannot be swapped out for a context\nswitch on machine %s.\n", id_.c_str(),
                     machine.c_str());
    if (stopResult_ == 2)
      mail.append("The process tracking kernel extension was unable to stop\nthe job step's processes.\n");
    else if (stopResult_ == 1)
      mail.append("The job step's adapter windows could not be disabled.\n");
  } else {
    mail.append_line("Step %s cannot be swapped in for a context\nswitch on machine %s.\n", id_.c_str(),
                     machine.c_str());
    if (resumeResult_ == 2)
      mail.append("The process tracking kernel extension was unable to continue\nthe job step's processes.\n");
    else if (resumeResult_ == 1)
      mail.append("The job step's adapter windows could not be enabled.\n");
  }
  string log;
  if (sd != nullptr) sd->form_logfilename(log);
  int lines = paramInt("ADMIN_MAIL_LOG_LINES", 0);
  // An unset, zero or negative setting gives 20 lines. A log that cannot be read is noted in the
  // mail, which is still sent.
  if (lines <= 0) lines = 20;
  if (log.length() == 0 || tailLogIntoMail(mail, log.c_str(), lines) < 0) {
    dprintfx(D_ALWAYS, "Can't open %s, unable to append lines from %s\n", log.c_str(), log.c_str());
    mail.append_line("Can't open %s, unable to append lines from %s\n", log.c_str(), log.c_str());
  }
  mail.send();
}

void StartdStep::redline_cpu(int type, const string& label, int64_t value, const QvLimit& limit) {
  // The label and value form the text: "task cpu soft" with 2 reads "exceeded the task cpu soft
  // limit of 2".
  dprintfx(D_ALWAYS, "startd: Children of starter %d exceeded the %s limit of %lld\n", static_cast<int>(starterPid_),
           label.c_str(), static_cast<long long>(value));
  if (starterPid_ > 0) {
    // A hard limit freezes the usage: the sample taken now is the step's.
    if (type == 0 || type == 2) flags_ |= USAGE_SAVED;
    toStarter(this, new JobLimitOutboundTransaction(this, type, limit));
    return;
  }
  dprintfx(D_ALWAYS, "redline_cpu: no starter process active for step %s.\n", id_.c_str());
  if (!isTerminated() && machineStatus_ != nullptr) machineStatus_->state(Status::REMOVED);
  // The caller holds the write lock on entry and gets it back on return. It is given up in between
  // because statusLock must be taken first, so the step may have changed by the time this returns.
  Step::unlock(this, __PRETTY_FUNCTION__);
  {
    ExclusiveHold statusHold(statusLock);
    processStatus();
  }
  Startd::theStartd->wakePoll(false);
  Step::writeLock(this, __PRETTY_FUNCTION__);
}

int StartdStep::evaluate_situation(const string& killExpr, const string& vacateExpr, const string& suspendExpr,
                                   const string& continueExpr, ExprContext* machine) {
  // 1 true, 0 false; an expression that cannot be evaluated is logged and counts as false, so
  // one bad expression never ends the poll (or the startd) with every step unsupervised.
  auto test = [&](const string& text, const char* name) {
    // An empty expression counts as false and is not logged, so leaving one out of the
    // configuration turns its rule off.
    if (text.length() == 0) return 0;
    EXPR* e = scan_expression(text.c_str());
    if (e == nullptr) e = scan(text.c_str());
    int result = 0;
    int rc = e != nullptr ? evaluate_bool(e, &result, machine) : -2;
    free_expr(e);
    if (rc < 0) {
      dprintfx(D_ALWAYS, "Can't evaluate machine boolean \"%s\"\n", name);
      return 0;
    }
    return result ? 1 : 0;
  };
  // Returns 1 when the step now carries a pending flag for the caller to act on, and 0 when
  // nothing is due or the order was carried out here. Each rule applies to one state and returns
  // once it fires, so a call makes at most one move.
  if (state_ == VACATING && test(killExpr, "KILL")) {
    flags_ |= PENDING_KILL;
    return 1;
  }
  // VACATE is tested before CONTINUE, so a suspended step for which both are true is vacated, not
  // resumed.
  if (state_ == SUSPENDED && test(vacateExpr, "VACATE")) {
    flags_ |= PENDING_FLUSH;
    return 1;
  }
  if (state_ == RUNNING && test(suspendExpr, "SUSPEND")) {
    suspend_order();
    return 0;
  }
  if (state_ == SUSPENDED && test(continueExpr, "CONTINUE")) {
    resume_order();
    return 0;
  }
  // A starter that ignores the earlier signal is killed outright once KILLING has lasted more than
  // 240 seconds: at 240 it is still left alone, at 241 it gets SIGKILL. This leaves the state as
  // it is, so later calls send the signal again while the step stays in KILLING.
  if (state_ == KILLING && static_cast<int>(qv_time()) - stateTimer_ > 240) {
    dprintfx(D_ALWAYS, "Forcing job %s\n", id_.c_str());
    if (starterPid_ <= 0)
      dprintfx(D_ALWAYS, "Called force_job, but no starter process active\n");
    else
      kill_starter(SIGKILL);
  }
  return 0;
}

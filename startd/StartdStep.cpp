/*
 * Admits a step to this machine, records it on disk and starts or rejects it. initialize must come
 * first, as it takes over the id, owner and limits and makes the status file store that the later
 * methods write to. accept_start_job_request then decides on the order, and start_job gets an
 * accepted step a starter and records its pid; doRejectJob is the way out for a step that cannot
 * run. The status file links these steps: its existence marks the step as active here, and its
 * dispatch time (record 18) tells a repeated order from a new one.
 */
#include "startd/StartdStep.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "qvapi/base/Clock.h"
#include "qvapi/base/timetext.h"
#include "qvapi/base/version.h"
#include "qvapi/files/StatusFile.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "startd/Startd.h"
#include "startd/StarterProcess.h"
#include "startd/StartdStepOutbound.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/base/Mutex.h"

namespace {

// Serves the constructor's log line only. fetch_add gives each object a different number even when
// two threads construct steps at once.
std::atomic<int> nextObjectNumber{1};

}  // namespace

string statusFilePath(const string& dir, const string& stepId) { return dir + "/job_status." + stepId; }
string usageFilePath(const string& dir, const string& stepId) { return dir + "/job_usage." + stepId; }

int stepInitiatorCount(Step& s, const string& machine) {
  int share = 0;
  if (machine.length() > 0)
    for (int i = 0; i < s.nodes.count(); i++) {
      Node* node = s.nodes.at(i);
      const NodeMachineUsage* u = node->machineUsage(machine.c_str());
      // A node without an initiator count weighs as 1. With initiator counts 2 and 0 and usages of
      // 3 and 1 on this machine, the share is 2 * 3 + 1 * 1 = 7.
      if (u != nullptr) share += (node->initiatorCount > 0 ? node->initiatorCount : 1) * u->count;
    }
  if (share > 0) return share;
  // Reached when machine is empty or no node has a usage on it. The result is at least 1, because
  // the CPU limits are multiplied by it.
  int n = 0;
  for (int i = 0; i < s.nodes.count(); i++) n += s.nodes.at(i)->initiatorCount;
  return n > 0 ? n : 1;
}

StartdStep::StartdStep(int initialFlags) : flags_(initialFlags) {
  dprintfx(D_ALWAYS, "inside StartdStep constructor for %d \n", nextObjectNumber.fetch_add(1));
}

// statusFile_ is freed when this body has ended, while the status belongs to the step's list and
// lives longer. Without letting go, the status would keep a pointer to a freed store.
StartdStep::~StartdStep() {
  dprintfx(D_FULLDEBUG, "inside destructor for StartdStep %s \n", id_.c_str());
  dropStarterQueue();
  endWallClock();
  // The status file stays on disk; only the object goes, after the status lets go of it.
  if (machineStatus_ != nullptr) machineStatus_->setStatusFile(nullptr);
}

Context* StartdStep::createStartdStep() { return new StartdStep(0); }

// Turns a limit per initiator into one for the whole step here: 3600 with 4 initiators gives
// 14400. Unlimited, negative (not set) and zero limits come back unchanged, as does any limit when
// initiators is not positive.
int64_t StartdStep::limitsFactor(int64_t limit, int initiators) {
  if (initiators == 1 || limit == QvLimit::UNLIMITED || limit < 0) return limit;
  if (limit == 0 || initiators <= 0) return limit;
  // Dividing first finds an overflow before it can happen. With 4 initiators, any limit above a
  // quarter of UNLIMITED becomes UNLIMITED.
  if (limit > QvLimit::UNLIMITED / initiators) return QvLimit::UNLIMITED;
  return limit * initiators;
}

int StartdStep::initialize() {
  Startd* sd = Startd::theStartd;
  // Must be set before the status file store is made below, since the file's name is built from
  // it.
  id_ = id();
  className_ = stepVars().jobClass;
  if (job() != nullptr && job()->credential() != nullptr) {
    userId_ = job()->credential()->uid;
    userName_ = job()->credential()->userName;
  }
  const string& here = sd->machineName();
  // Needed before the two limits, which are multiplied by it.
  initiators_ = stepInitiatorCount(*this, here);
  cpuHardLimit_ = limitsFactor(stepVars().stepCpuLimit.hard(), initiators_);
  cpuSoftLimit_ = limitsFactor(stepVars().stepCpuLimit.soft(), initiators_);
  statusFile_ = std::make_unique<StatusFileStore>(sd->executeDirectory().c_str(), id_.c_str());
  const string& me = sd->machineName();
  machineStatus_ = machineStatus(me.c_str());
  if (machineStatus_ != nullptr) {
    // From here on a state set on the status also goes to this step's file, which saveAdmission
    // relies on.
    machineStatus_->setStatusFile(statusFile_.get());
    return 0;
  }
  // Only chooses the message: the step names other machines, or none at all.
  string first = getFirstMachine();
  if (first.length() > 0)
    dprintfx(D_ALWAYS,
             "%s:Initialize failed to retrieve machine status for step %s, machine %s. Wrong machine \"%s\" was "
             "found in the job.\n",
             __PRETTY_FUNCTION__, id_.c_str(), me.c_str(), first.c_str());
  else
    dprintfx(D_ALWAYS,
             "%s:Initialize failed to retrieve machine status for step %s, machine %s. No machine found in the "
             "job.\n",
             __PRETTY_FUNCTION__, id_.c_str(), me.c_str());
  return 1;
}

int StartdStep::saveToFile() {
  StatusFile& f = statusFile_->file();
  string host = job() != nullptr ? job()->scheddHost() : string();
  // save takes addresses, so the values are copied into variables of the exact type to be written.
  // The dispatch time is cut to int here, and every comparison with record 18 must apply the same
  // cast.
  int uid = userId_, initiators = initiators_, key = jobKey, dispatch = static_cast<int>(dispatchTime);
  int primary = isPrimaryNode();
  int64_t soft = cpuSoftLimit_, hard = cpuHardLimit_;
  // The first failed save ends the method and may leave earlier records behind.
  // accept_start_job_request therefore removes the whole file on a 2.
  if (f.save(105, &className_) != 0) return 2;
  if (f.save(107, &host) != 0) return 2;
  if (f.save(0, &uid) != 0) return 2;
  if (f.save(15, &soft) != 0) return 2;
  if (f.save(14, &hard) != 0) return 2;
  if (f.save(13, &initiators) != 0) return 2;
  if (f.save(24, &key) != 0) return 2;
  if (f.save(18, &dispatch) != 0) return 2;
  if (f.save(23, &primary) != 0) return 2;
  return 0;
}

int StartdStep::isPrimaryNode() {
  // The answer is worked out once and kept; the initial -1 means not yet known. The nodes must be
  // complete before the first call, as a later change to them would go unnoticed.
  if (primaryNode_ == 0 || primaryNode_ == 1) return primaryNode_;
  bool interactive = job() != nullptr && job()->type == Job::INTERACTIVE;
  for (int n = 0; n < nodes.count(); n++) {
    Node* node = nodes.at(n);
    for (int t = 0; t < node->tasks.count(); t++) {
      Task* task = node->tasks.at(t);
      bool hit = false;
      // An interactive job is recognised by the task instance with id 0, any other job by its
      // master task.
      if (interactive) {
        for (int i = 0; i < task->instances.count(); i++)
          if (task->instances.at(i)->taskId == 0) hit = true;
      } else {
        hit = task->kind == Task::MASTER;
      }
      if (hit) return primaryNode_ = 1;
    }
  }
  return primaryNode_ = 0;
}

// A step without a status here counts as terminated, so code that has seen false may use
// machineStatus_ without a null test, as doRejectJob does.
bool StartdStep::isTerminated() const { return machineStatus_ == nullptr || machineStatus_->isTerminated(); }

bool StartdStep::alreadyTerminated() const {
  string path = statusFilePath(Startd::theStartd->terminatedDir(), id_);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  StatusFile f(path.c_str());
  int dispatch = 0;
  // The same step id is not enough: a step dispatched again after its end carries a new time and
  // has to run. If record 18 cannot be read, the step counts as not terminated.
  return f.restore(18, &dispatch) == 0 && dispatch == static_cast<int>(dispatchTime);
}

int StartdStep::saveAdmission() {
  // The admission records and the step's first state reach the file together, under one
  // sync: a crash leaves all of them or none, and the start order is answered after them.
  StatusFile::Group group(statusFile_->file());
  // Needs a successful initialize, since machineStatus_ is used untested. The state is not set
  // when the records failed, but the group is committed either way.
  const bool saved = saveToFile() != 2 && machineStatus_->state(Status::PENDING) != 2;
  return group.commit() == 0 && saved ? 0 : 2;
}

void StartdStep::change_state(int newState) {
  if (newState != state_)
    dprintfx(D_FULLDEBUG, "Step %s: state word 0x%x changes to 0x%x.\n", id_.c_str(), state_, newState);
  state_ = newState;
  // The time is taken anew even when the state stays the same, so setting a state again restarts
  // its timer.
  stateTimer_ = static_cast<int>(qv_time());
}

int StartdStep::accept_start_job_request() {
  Startd* sd = Startd::theStartd;
  StarterTable& table = sd->starterTable();
  // Held for the whole decision, so that no other order or lookup that takes this lock sees the
  // step half admitted.
  MutexLock g(table.lock());
  // Creating the file is the claim on the step. An existing file means the step is active here,
  // even if the starter table does not know it, for instance after a restart of the startd.
  int rc = statusFile_->file().create();
  if (rc == StatusFile::kExists) {
    dprintfx(D_ALWAYS, "Step %s (dispatched at %s) is already active on this node.\n", id_.c_str(),
             dateTimeText(dispatchTime).c_str());
    StartdStep* active = table.findLocked(id_);
    if (active == nullptr) {
      // The rebuild of a step from its status file comes with recovery; until then the
      // duplicate is compared with the dispatch time the file carries.
      dprintfx(D_ALWAYS,
               "Unable to find already active step %s in starter table, attempting to reconstruct from status "
               "file.\n",
               id_.c_str());
      StatusFile existing(statusFile_->file().fileName().c_str());
      int dispatch = 0;
      // Without the old dispatch time a repeated order cannot be told from a second dispatch, so
      // the order is refused.
      if (existing.restore(18, &dispatch) != 0) return -1;
      dprintfx(D_ALWAYS, "Already active step %s was dispatched at %s.\n", id_.c_str(), dateTimeText(dispatch).c_str());
      if (dispatch == static_cast<int>(dispatchTime)) {
        dprintfx(D_ALWAYS, "Dispatch times for new request and already active step match, start order is ignored.\n");
        return 2;
      }
      dprintfx(D_ALWAYS,
               "Dispatch times for new request and already active step DO NOT match, start order is rejected.\n");
      return -1;
    }
    dprintfx(D_ALWAYS, "Already active step %s was dispatched at %s.\n", active->id_.c_str(),
             dateTimeText(active->dispatchTime).c_str());
    // The same time means the same order arrived twice, which is harmless and ignored; another
    // time means a second dispatch while the first is still active, which is refused.
    if (active->dispatchTime == dispatchTime) {
      dprintfx(D_ALWAYS, "Dispatch times for new request and already active step match, start order is ignored.\n");
      return 2;
    }
    dprintfx(D_ALWAYS,
             "Dispatch times for new request and already active step DO NOT match, start order is rejected.\n");
    return -1;
  }
  if (rc == StatusFile::kCannotCreate || saveAdmission() == 2) {
    delete_files();
    sd->handleIOerror(__PRETTY_FUNCTION__);
    return 0;
  }
  if (alreadyTerminated()) {
    dprintfx(D_ALWAYS, "Step %s (dispatched at %s) has already terminated on this node, start order is ignored.\n",
             id_.c_str(), dateTimeText(dispatchTime).c_str());
    // The file made above has to go again, or the next order for this step would find it and take
    // the step for active.
    delete_files();
    return 2;
  }
  sd->delete_status_files(id_);
  return 1;
}

// May be called again or before a store exists: a null statusFile_ is skipped.
void StartdStep::delete_files() {
  if (statusFile_ != nullptr) {
    if (statusFile_->file().fileExists() == 1) statusFile_->file().remove();
    // The status must let go before the store is freed on the next line.
    if (machineStatus_ != nullptr) machineStatus_->setStatusFile(nullptr);
    statusFile_.reset();
  }
  // The usage file lies beside the status file; usage is collected by later work, but a file
  // of this step there goes with it.
  string usage = usageFilePath(Startd::theStartd->executeDirectory(), id_);
  // The result is not looked at, since having no usage file is normal.
  unlink(usage.c_str());
}

int StartdStep::start_job() {
  Startd* sd = Startd::theStartd;
  // From here on exactly one of prestarted and fresh is set: a starter already waiting for work,
  // or a new object that still has to be spawned.
  StarterProcess* prestarted = sd->starterTable().getAvailableStarterProcess();
  StarterProcess* fresh = nullptr;
  if (prestarted == nullptr) {
    fresh = new StarterProcess();
    fresh->setCheckpoint(stepVars().checkpoint != StepVars::CHECKPOINT_NO ? 1 : 0);
    fresh->beginHandOver();
  }
  dprintfx(D_STARTD, "Step %s: Got the Qorva_starter\n", id_.c_str());
  int pid = prestarted != nullptr ? prestarted->assignJobStep(id_) : fresh->exec_starter(id_);
  if (pid <= 0) {
    // An unspawned object is still ours; a spawned one belongs to its wait thread.
    delete fresh;
    if (prestarted != nullptr) prestarted->handedOver();
    return 0;
  }
  starterPid_ = pid;
  (prestarted != nullptr ? prestarted : fresh)->handedOver();
  dprintfx(D_ALWAYS, "JOB_START: Step %s: Starting. Starter process id = %d\n", id_.c_str(), pid);
  flags_ = STARTER_STARTED;
  StartdLinuxCpuAffinity& affinity = sd->starterTable().cpuAffinity();
  if (affinity.on()) affinity.setAffinity(id_, pid);
  change_state(PENDING);
  startTime_ = static_cast<int>(qv_time());
  monitorWallClock();
  int result = pid;
  // result may turn to 0 below, so the pid is kept apart for the record and for the kill.
  int savedPid = pid;
  if (statusFile_ == nullptr) {
    result = 0;
  } else {
    // The starter's pid and the start time: one group, one sync, made without thread control
    // (the step's lock held here is waited for without it).
    StatusFile::DeferredSync started;
    StatusFile::Group group(statusFile_->file());
    if (statusFile_->file().save(6, &savedPid) != 0) result = 0;
    // The start time is recorded only where the step's master task is.
    if (result != 0 && masterTask() != nullptr && machineStatus_->startTime(startTime_) == 2) result = 0;
    if (group.commit() != 0) result = 0;
    if (started.sync() != 0) result = 0;
  }
  // A starter whose pid is not on disk could not be matched to its step after a restart, so it is
  // killed and the start counts as failed.
  if (result == 0) {
    dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", id_.c_str(), errno);
    ::kill(pid, 9);
    sd->handleIOerror(__PRETTY_FUNCTION__);
  }
  if (result != 0 && prestarted != nullptr) {
    // The prestarted starter gets its step over its own socket (it asks for nothing).
    MachineQueue* q = unixStreamQueue();
    JobStepOutboundTransaction* tx = new JobStepOutboundTransaction(this);
    if (q == nullptr || q->enQueue(tx, nullptr) < 0) {
      if (q == nullptr) delete tx;
      dprintfx(D_ALWAYS, "JOB_START: Step %s: the step could not be queued to its starter.\n", id_.c_str());
    }
  }
  return result;
}

string StartdStep::rejectText(int reason) {
  // Used by the texts that name the release. The returned string takes a copy, so the buffer may
  // end with the call.
  char buf[256];
  switch (reason) {
    case 1: return "Startd can't read Status File or reach the Starter.";
    case 2: return "Startd machine suspended, drained or flushed.";
    case 3: return "Startd unable to start Starter process.";
    case 4: return "Startd Class specified is not available.";
    case 5: return "Startd can't eval START expression or is false.";
    case 6: return "Startd has reached maximum Starters for this machine.";
    case 7: return "Job step killed prior to starting.";
    case 10: return "Startd could not load the adapter windows.";
    case 11: return "Startd could not unload the adapter windows.";
    case 12: return "Startd could not enable the adapter windows.";
    case 13: return "Startd could not disable the adapter windows.";
    case 14: return "Duplicate job key encountered.";
    case 15: return "Adapter usage specifed in job step specifies incorrect adapter characteristics.";
    case 16:
      snprintf(buf, sizeof buf, "The job step is a PVM job. Version %s of Qorvane does not support PVM.", qv_release());
      return buf;
    case 17:
      snprintf(buf, sizeof buf, "The job step is an NQS job. Version %s of Qorvane for Linux does not support NQS.",
               qv_release());
      return buf;
    case 20:
      snprintf(buf, sizeof buf,
               "The job step is a checkpoint job. Version %s of Qorvane for Linux does not support checkpointing on "
               "the current platform.",
               qv_release());
      return buf;
    case 25:
      return "All available CPUs on this machine are currently busy. Startd is unable to allocate exclusive CPU for "
             "this job step.";
    default: return "";
  }
}

// For callers without the step lock; one that already holds it calls doRejectJob directly.
void StartdStep::rejectJob(int reason, const string& text) {
  Step::writeLock(this, __PRETTY_FUNCTION__);
  doRejectJob(reason, text);
  Step::unlock(this, __PRETTY_FUNCTION__);
}

// The caller holds the step lock, which is given up and taken again inside, so step fields read
// before the call may have changed afterwards. A terminated step keeps its state and message, but
// its CPU is still released and its status processed.
void StartdStep::doRejectJob(int reason, const string& /*text: the reason alone chooses the message*/) {
  if (!isTerminated()) {
    machineStatus_->state(Status::REJECTED);
    string why = rejectText(reason);
    if (why.length() > 0) {
      dprintfx(D_ALWAYS, "Job step %s is being rejected for the following reason:\n", id_.c_str());
      dprintfx(D_ALWAYS, "%s\n", why.c_str());
      machineStatus_->setMessage(why.c_str(), Status::MSG_ERROR);
    } else {
      dprintfx(D_ALWAYS, "Job step %s is being rejected.\n", id_.c_str());
    }
  }
  // Reason 25 had no CPU to give back. A step rejected again finds its CPU released already.
  if (reason != 25 && Startd::theStartd != nullptr) {
    StartdLinuxCpuAffinity& affinity = Startd::theStartd->starterTable().cpuAffinity();
    if (affinity.on()) affinity.releaseCpu(id_);
  }
  // The status goes out with the step lock given up (statusLock comes first in lock order).
  Step::unlock(this, __PRETTY_FUNCTION__);
  {
    // Waiting for statusLock with the step lock held could deadlock with a thread that holds
    // statusLock and wants the step lock.
    ExclusiveHold statusHold(statusLock);
    processStatus();
  }
  // The caller expects to hold the lock still; rejectJob unlocks it next.
  Step::writeLock(this, __PRETTY_FUNCTION__);
}

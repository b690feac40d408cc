/*
 * Runs the tasks of a parallel step on one machine, on top of the serial manager's stages.
 * Construction numbers the tasks of all machines and keeps the local ones in instances_, with a
 * matching list in statusMgr_. setupComplete makes them READY and tells the startd, whose order
 * starts the master task; a launcher then connects, and runSlaveTask forks a task process for one
 * or more instances. Exits come back through taskExit and masterTaskExit, and taskCompletes
 * decides whether the tasks become ready again, are terminated, or the step is closed. Checkpoint
 * orders reach the tasks as SIGWINCH.
 */
#include "starter/ParallelMgr.h"

#include <errno.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "qvapi/base/Clock.h"
#include "qvapi/config/param.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/files/StatusFileStore.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/CkptParms.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/TaskInstance.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/transaction/Destinations.h"
#include "starter/Starter.h"
#include "starter/StarterTransactions.h"
#include "starter/StartupMail.h"
#include "starter/StepChild.h"
#include "starter/StepReports.h"

namespace {
// Each wait for the launcher on a passed connection: the starter serves nothing else meanwhile.
constexpr int kLauncherWaitMs = 10000;
}  // namespace

// The base constructor has to run first: buildHostList reads step_ and machine_ and adds entries
// through statusMgr_.
ParallelMgr::ParallelMgr(Job* job, Starter* starter) : JobMgr(job, starter) { buildHostList(); }

string ParallelMgr::setRestartData() const { return restartData(*step_, environmentSettings(), env_); }

// The result is one string: ENVC, a count of at least four digits, then the variables. The count
// is what setRestartEnv returned plus one if MP_ZRX_RESTART_SLEEP is set, so 3 variables and that
// one give "ENVC 0004 ". RESTART_SLEEP and BATCH follow the variables as name and value pairs and
// are not counted.
string ParallelMgr::restartData(Step& step, const Environment::Settings& s, const Environment& env) {
  string vars;
  int n = Environment::setRestartEnv(step, s, vars);
  if (const string* zrx = env.findUserVar("MP_ZRX_RESTART_SLEEP")) {
    n++;
    vars += *zrx + "\n";
  }
  vars += " ";
  if (const string* child = env.findUserVar("MP_CHILD_RESTART_SLEEP")) {
    // The user variable is held as name=value and only the part after the first equals sign is
    // passed on; without one the value is empty.
    const char* eq = strchr(child->c_str(), '=');
    vars += string("RESTART_SLEEP ") + (eq != nullptr ? eq + 1 : "") + " ";
  }
  Job* job = step.job();
  if (job == nullptr || job->type != Job::INTERACTIVE) vars += "BATCH 1 ";
  char count[16];
  snprintf(count, sizeof count, "%04d", n);
  return string("ENVC ") + count + " " + vars;
}

// Has to run before runSlaveTask copies env_ into a child, because a task only sees the checkpoint
// settings that are in env_ by then. A step that is not checkpointable gets none.
void ParallelMgr::setCkptVars() {
  const StepVars& v = step_->stepVars();
  if (v.checkpoint == StepVars::CHECKPOINT_NO) return;
  env_.setCkptState();
  env_.changeCkptFile(v);
}

// Returns the number of processes signalled, not of instances. One process may stand for several
// instances, so the inner loop stops at its first RUNNING one: a process with four running
// instances gets one SIGWINCH and adds 1. Zero tells ckptOrder that there is nothing to
// checkpoint.
int ParallelMgr::signalTasksToCkpt() {
  int sent = 0;
  for (StepChild* c : children_) {
    if (c->stage() != TASK || c->startupFailed_) continue;
    for (const Instance& i : instances_) {
      if (i.process != c || i.state != TaskInstance::RUNNING) continue;
      // Through the process object: a child not (or no longer) running is never signalled.
      if (c->kill(SIGWINCH) != 0) break;
      dprintfx(D_ALWAYS, "%s Sending checkpoint signal %d to task %d process (%d).\n", Starter::step_id, SIGWINCH,
               i.taskId, static_cast<int>(c->pid()));
      sent++;
      break;
    }
  }
  return sent;
}

// Reached from limitExceeded when the soft checkpoint limit (type 5) runs out. Unlike
// signalTasksToCkpt it does not look at instance states, so a task process is signalled whether or
// not an instance of it is RUNNING.
void ParallelMgr::softCkptLimitExceeded() {
  for (StepChild* c : children_) {
    if (c->stage() != TASK) continue;
    dprintfx(D_ALWAYS,
             "%s Soft checkpoint time limit has been exceeded, sending SIGWINCH to parallel job process (%d).\n",
             Starter::step_id, static_cast<int>(c->pid()));
    // Through the process object: a child that is no longer running is never signalled.
    c->kill(SIGWINCH);
  }
}

void ParallelMgr::ckptOrder(CkptParms& order) {
  // An abort returns before ckptOrderType is set, so the type of the order being aborted stays
  // recorded. The tasks are told first, then a checkpoint program that is still running is
  // interrupted.
  if (order.ckptType == CkptParms::CKPT_ABORT) {
    signalTasksToCkpt();
    if (ckptRunning()) signalCkptStarter(SIGINT);
    return;
  }
  step_->ckptOrderType = order.ckptType;
  Job* job = step_->job();
  const bool interactive = job != nullptr && job->type == Job::INTERACTIVE;
  bool started = false;
  // Two ways to checkpoint: an interactive job, or any job that is to be flushed, has its tasks
  // signalled directly; other batch orders go through requestCkpt and the checkpoint program.
  if (interactive || order.ckptType == CkptParms::CKPT_AND_FLUSH) {
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel interactive job.\n", Starter::step_id,
             ckptOrderName(order.ckptType));
    if (!okayToCkpt()) return;
    started = signalTasksToCkpt() > 0;
    if (!started) {
      dprintfx(D_ALWAYS,
               "%s Checkpoint signal (%d) for interactive job cannot be sent because no parallel tasks are runing.\n",
               Starter::step_id, SIGWINCH);
      returnCkptStartFailure(
          format("%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                 "state = %s.\n",
                 programName_.c_str(), step_->id().c_str(), "READY"));
      return;
    }
  } else {
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel batch job.\n", Starter::step_id,
             ckptOrderName(order.ckptType));
    if (!okayToCkpt()) return;
    string message;
    // Zero means the request was refused here, and message then holds the reason that is sent
    // back.
    if (requestCkpt(static_cast<int>(qv_time()), message) == 0) {
      returnCkptStartFailure(message);
      return;
    }
    started = runCkptProcess(order.ckptType);
  }
  // The mark makes taskCompletes leave the tasks to the checkpoint after the master ends, in place
  // of sending them SIGTERM. It is set only once a checkpoint has started, since otherwise the
  // step would wait for one that never comes, and an interactive job never gets it from this
  // order.
  if (started && !interactive && CkptParms::terminates(order.ckptType)) statusMgr_->ckptMarks().endsStep = true;
}

ParallelMgr::~ParallelMgr() {
  // Drops the reference this manager holds on each adapter; the adapters may live on if others
  // still hold theirs.
  for (QvSwitchAdapter* a : switchAdapters_) a->rel_ref(__PRETTY_FUNCTION__);
}

// A task id is the position in hostList_, which covers all machines, while instances_ holds only
// the local ones. With two tasks each on machines A and B the list is A A B B, and B's starter
// keeps ids 2 and 3 at indexes 0 and 1. Other methods use an instance's index in both instances_
// and statusMgr_'s task list, so the two must be filled together and in the same order.
void ParallelMgr::buildHostList() {
  // Tasks per machine: the node's initiator count (tasks_per_node), at least one.
  int perMachine = 1;
  for (Node* n : step_->nodes)
    if (n != nullptr && n->initiatorCount > perMachine) perMachine = n->initiatorCount;
  for (Status* m : step_->machineStatusList) {
    if (m == nullptr) continue;
    // A machine given a share of the tasks (blocking, task geometry) runs that share: the
    // instances its node usages there hold, each of the node's tasks per machine.
    int share = 0;
    // A usage count of 3 on a node with 2 initiators gives a share of 6; an initiator count of
    // zero counts as 1. When no node has a usage on the machine the share stays 0 and perMachine
    // applies.
    for (Node* n : step_->nodes) {
      const NodeMachineUsage* u = n != nullptr ? n->machineUsage(m->machine().c_str()) : nullptr;
      if (u != nullptr) share += (n->initiatorCount > 0 ? n->initiatorCount : 1) * u->count;
    }
    const int tasks = share > 0 ? share : perMachine;
    for (int i = 0; i < tasks; i++) {
      const int id = static_cast<int>(hostList_.size());
      hostList_.push_back(m->machine());
      if (strcasecmp(m->machine().c_str(), machine_.c_str()) == 0) {
        instances_.push_back(Instance{id, TaskInstance::INITIAL, nullptr});
        statusMgr_->tasks().add(id);
      }
    }
  }
}

// A machine is named once for each of its tasks, in task id order, so the position in the list is
// the task id. Each name, the last included, is followed by a blank.
string ParallelMgr::processorList() const {
  string list;
  for (const string& h : hostList_) list += h + " ";
  return list;
}

// Only a step with a master task on record fetches the whole job; otherwise the serial manager's
// way is used. Any failure, an unknown schedd included, rejects the step and returns 1.
int ParallelMgr::getFullJob() {
  if (step_->masterTask() == nullptr) return JobMgr::getFullJob();
  fullJob_ = new Job();
  fullJob_->get_ref("JobMgr");
  // The schedd's machine: the host part of the job identifier.
  const string host = job_->scheddHost();
  Machine* schedd = host.length() ? Machine::get_machine(host.c_str()) : nullptr;
  // Cleared before the request, so that a return code of 1 seen afterwards was set while this job
  // was being fetched.
  if (starter_ != nullptr) starter_->setReturnCode(0);
  auto* tx = new SendJobStepOutboundTransaction(fullJob_, step_->id(), true);
  // This reference keeps the transaction alive after queueSchedd, because succeeded() is still
  // asked of it below.
  tx->get_ref(QV_FUNC_NAME);
  const int rc = schedd != nullptr ? queueSchedd(schedd, tx) : -1;
  // A job that came without the step asked for is no whole job of it.
  void* cursor = nullptr;
  Step* got = fullJob_->stepList().getFirstJobStep(cursor);
  const bool ok = rc == 0 && tx->succeeded() && (starter_ == nullptr || starter_->returnCode() != 1) &&
                  got != nullptr && got->id() == step_->id();
  tx->rel_ref(QV_FUNC_NAME);
  if (schedd != nullptr) schedd->rel_ref(QV_FUNC_NAME);
  if (ok) {
    dprintfx(D_ALWAYS, "%s Received the whole job from the schedd on %s.\n", Starter::step_id, host.c_str());
    return 0;
  }
  stepError(format("%s: Cannot receive job data from schedd on %s.\n", programName_.c_str(), host.c_str()),
            Status::REJECTED);
  return 1;
}

// The order matters: the socket is open and the environment complete before the step is called
// READY, and the state is flushed before the startd hears of it, since the startd may answer with
// the order to start. Each failure rejects the step and returns 1.
int ParallelMgr::setupComplete() {
  if (loadSwitchTables() != 0) return 1;
  string message;
  if (starter_ != nullptr && starter_->enableBaseUnixSocket(message) != 0) {
    stepError(message, Status::REJECTED);
    return 1;
  }
  env_.setTaskVar("QORVA_PROCESSOR_LIST", processorList());
  setCkptVars();
  statusMgr_->tasks().setStepId(Starter::step_id);
  statusMgr_->tasks().setTasksStatus(TaskInstance::READY);
  // choose looks at the states in instances_, so without this copy a request for all tasks would
  // find none ready.
  syncStates();
  status_->state(Status::READY);
  flushStatus();
  if (starter_ != nullptr && starter_->enqueueToStartd(StepReportOutboundTransaction::stepStatus(step_)) != 0) {
    stepError(
        format("%s: Cannot send READY status to the startd, the job step will be rejected.\n", programName_.c_str()),
        Status::REJECTED);
    return 1;
  }
  // The master task waits for the startd's order (initiateExecOrder).
  return 0;
}

void ParallelMgr::initiateExecOrder() {
  if (status_ == nullptr) return;
  if (status_->state() != Status::READY) {
    dprintfx(D_ALWAYS, "%s Ignoring request to start executable because step is not in a READY state (state = %s).\n",
             Starter::step_id, Status::stateName(status_->state()));
    return;
  }
  if (!children_.empty()) {
    dprintfx(D_ALWAYS,
             "%s Ignoring request to start executable because active process count is not zero (process count = "
             "%d).\n",
             Starter::step_id, processCount());
    return;
  }
  // Set before the master starts, so that later task exits take the branch of taskCompletes that
  // waits for the master.
  masterHere_ = true;
  runMaster();
}

void ParallelMgr::registerMaster(int pid) {
  // Only the gang scheduler follows master tasks through the startd.
  if (strcasecmp(param("SCHEDULER_TYPE").c_str(), "GANG") == 0) JobMgr::registerMaster(pid);
}

// Task id -1 asks for every instance that is READY and has no process; any other id picks that one
// instance, whatever its state, as long as it has no process. why is filled only on failure. The
// pointers lead into instances_, so that vector must not grow while they are in use.
int ParallelMgr::choose(int taskId, std::vector<Instance*>& chosen, string& why) {
  chosen.clear();
  if (taskId == -1) {
    for (Instance& i : instances_)
      if (i.state == TaskInstance::READY && i.process == nullptr) chosen.push_back(&i);
    if (chosen.empty()) {
      why = format("%s Request to start all tasks failed, no tasks are in ready state.\n", Starter::step_id);
      return NOT_READY;
    }
    return STARTED;
  }
  for (Instance& i : instances_) {
    if (i.taskId != taskId) continue;
    // An instance whose task has ended is ready again (readyTasks), and may run anew.
    if (i.process != nullptr) {
      why = format("%s Request to start task %d failed, process is already running for this task.\n", Starter::step_id,
                   taskId);
      return NOT_READY;
    }
    chosen.push_back(&i);
    return STARTED;
  }
  why = format("%s Request to start task %d failed, task id not found.\n", Starter::step_id, taskId);
  return NO_SUCH_TASK;
}

// Serves one launcher connection: read the task id (or confirm a request for all tasks), read the
// command, answer with the result of choose, then fork. The answer goes out before the fork, so a
// failed fork is not reported on this exchange but rejects the step. If the answer cannot be sent,
// nothing is started.
void ParallelMgr::runSlaveTask(int fd, int command) {
  // The stream owns the descriptor: the starter's copy closes with it, after any child has
  // taken its own.
  auto* file = new FileDesc(fd);
  NetRecordStream s(file, true, QvStream::DECODE);
  s.setTimeoutMs(kLauncherWaitMs);
  auto answer = [&](int value) {
    s.encode();
    return s.route(value) && s.endofrecord(1);
  };
  // An ended step is answered so that the launcher learns of it; a preempted one, below, gets no
  // answer and the connection is just closed.
  if (status_ == nullptr || terminated_ || status_->isTerminated()) {
    answer(STEP_ENDED);
    return;
  }
  if (status_->state() == Status::PREEMPTED) {
    dprintfx(D_FULLDEBUG, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning\n");
    return;
  }
  int taskId = -1;
  string text;
  if (command == UnixSocket::SPAWN_PARALLEL_TASK_MANAGER) {
    dprintfx(D_STARTER, "%s The SpawnParallelTaskManagerCmd is received, No Need to receive task Id.\n",
             Starter::step_id);
    if (!answer(0)) return;
    // The answer switched the stream to encoding; it has to be turned back before the command can
    // be read.
    s.decode();
  } else if (!s.route(taskId)) {
    dprintfx(D_ALWAYS, "%s Cannot receive task id to start parallel task.\n", Starter::step_id);
    return;
  }
  if (!s.route(text)) {
    dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", Starter::step_id);
    return;
  }
  s.skiprecord();
  std::vector<Instance*> chosen;
  string why;
  const int result = choose(command == UnixSocket::SPAWN_PARALLEL_TASK_MANAGER ? -1 : taskId, chosen, why);
  if (result != STARTED) dprintfx(D_ALWAYS, "%s", why.c_str());
  if (!answer(result) || result != STARTED) return;

  StepVars& v = step_->stepVars();
  auto* c = new StepChild(this, TASK);
  c->identity_ = &user_;
  c->asUser_ = true;
  c->programLine_ = text;
  c->command_ = text;
  c->connFd_ = fd;
  c->initialDir_ = v.initialDir;
  c->host_ = machine_;
  c->umask_ = static_cast<mode_t>(v.umask);
  c->nice_ = classNice();
  c->limits_ = v.processLimits();
  c->stepId_ = step_->id();
  {
    // One process may run several tasks, so it gets the union of their CPUs: sets {0,1} and {2,3}
    // give 0 to 3. Tasks without a resource set add nothing.
    std::vector<int> ids;
    for (Instance* i : chosen) ids.push_back(i->taskId);
    c->cpus_ = rsetCpusOf(ids);
  }
  env_.getTaskEnv(c->env_);
  int rc = start(c);
  if (rc != 0) {
    delete c;
    stepError(format("%s: Cannot fork process for %s. errno=%d [%s]\n", programName_.c_str(), "parallel task", -rc,
                     strerror(-rc)),
              Status::REJECTED);
    return;
  }
  int next = -1;
  if (command == UnixSocket::SPAWN_PARALLEL_TASK_MANAGER) {
    next = statusMgr_->tasks().allTasksStarted();
  } else {
    // The status list goes by index, not by task id: with local ids 2 and 3, task 3 is index 1.
    for (Instance* i : chosen) next = statusMgr_->tasks().taskStarted(static_cast<size_t>(i - instances_.data()));
  }
  // taskExit finds the instances of an ended child through this pointer, and choose refuses an
  // instance while it is set.
  for (Instance* i : chosen) i->process = c;
  syncStates();
  // The task leads its own process group; a recovery starter kills it with the master's.
  launcherGroups_ += string(std::to_string(static_cast<long>(c->pid())).c_str()) + " ";
  store_->file().save(kRecLauncherTaskGroups, &launcherGroups_);
  flushStatus();
  if (chosen.size() == 1 && command != UnixSocket::SPAWN_PARALLEL_TASK_MANAGER)
    dprintfx(D_ALWAYS, "%s Parallel task started, task id = %d, command = %s (pid=%d process count=%d).\n",
             Starter::step_id, taskId, text.c_str(), static_cast<int>(c->pid()), processCount());
  else
    dprintfx(D_ALWAYS, "%s All parallel task started, command = %s (pid=%d process count=%d).\n", Starter::step_id,
             text.c_str(), static_cast<int>(c->pid()), processCount());
  applyStepState(next);
}

// statusMgr_ holds the leading copy of the states and this refreshes the one in instances_, so it
// must follow each change made there. The master's entry is added after the instances and lies
// beyond the bound.
void ParallelMgr::syncStates() {
  for (size_t k = 0; k < instances_.size() && k < statusMgr_->tasks().instances().size(); k++)
    instances_[k].state = statusMgr_->tasks().instances()[k].state;
}

void ParallelMgr::applyStepState(int next) {
  // A negative value means no change. A terminated step keeps its state, whatever its tasks still
  // do.
  if (next < 0 || status_ == nullptr || status_->isTerminated() || next == status_->state()) return;
  if (status_->state() == Status::PREEMPTED) {
    // The change waits for the resume: it becomes the state the step returns to.
    if (preemptedFrom_ >= 0 && preemptedFrom_ != next) {
      dprintfx(D_STARTER, "%s Step is in preempted state. Previous status changed from %s to %s.\n", Starter::step_id,
               Status::stateName(preemptedFrom_), Status::stateName(next));
      preemptedFrom_ = next;
    }
    return;
  }
  setState(next);
}

void ParallelMgr::updateTaskPids(const std::vector<int>& pids) {
  Credential* c = job_->credential();
  // All pids are checked before the first is stored, so one bad pid leaves every instance as it
  // was. The owner of the /proc entry must be the step's user, since the processes are about to be
  // bound to resource sets.
  for (int pid : pids) {
    struct stat st;
    string proc = string("/proc/") + string(std::to_string(pid).c_str());
    if (pid <= 1 || c == nullptr || stat(proc.c_str(), &st) != 0 || st.st_uid != static_cast<uid_t>(c->uid)) {
      dprintfx(D_ALWAYS, "%s Task instance pid %d is no process of the step's user; the pids are not taken.\n",
               Starter::step_id, pid);
      return;
    }
  }
  // The pids go by position: the first belongs to the first local instance. Surplus pids are
  // ignored, and instances beyond the list keep what they had.
  for (size_t i = 0; i < pids.size() && i < instances_.size(); i++) {
    instances_[i].pid = pids[i];
    attachRSet(instances_[i].taskId, pids[i]);
  }
}

// The order is that of instances_; setupTaskProcessAttrs pairs the k-th id with the k-th entry of
// the chosen CPUs, so it must not be sorted or filtered.
std::vector<int> ParallelMgr::localTaskIds() const {
  std::vector<int> ids;
  for (const Instance& i : instances_) ids.push_back(i.taskId);
  return ids;
}

bool ParallelMgr::masterRunning() const {
  for (StepChild* c : children_)
    if (c->stage() == MASTER) return true;
  return false;
}

// Counts processes, so one child that runs four instances counts as 1.
int ParallelMgr::liveTasks() const {
  int n = 0;
  for (StepChild* c : children_)
    if (c->stage() == TASK) n++;
  return n;
}

// The child must already be out of children_ when this is called: it is deleted here, and
// taskCompletes then walks that list. The loop does not stop at the first match because a child
// may stand for several instances.
void ParallelMgr::taskExit(StepChild* c) {
  for (size_t k = 0; k < instances_.size(); k++)
    if (instances_[k].process == c) {
      instances_[k].process = nullptr;
      if (statusMgr_->tasks().instances()[k].state != TaskInstance::ENDED)
        statusMgr_->tasks().changeTaskState(k, TaskInstance::ENDED);
    }
  statusMgr_->tasks().taskEnded();
  syncStates();
  delete c;
  taskCompletes();
}

// On an ended step the flag tells the task list so, and applyStepState then drops whatever state
// comes back.
void ParallelMgr::readyTasks() {
  const bool ended = terminated_ || status_ == nullptr || status_->isTerminated();
  const int next = statusMgr_->tasks().readyTasks(ended);
  syncStates();
  applyStepState(next);
}

// The master's entry is added on its first start only; a later start reuses the index. It gets no
// place in instances_, so a launcher's request for all tasks never picks it.
int ParallelMgr::masterStarted() {
  if (masterIndex_ < 0) masterIndex_ = static_cast<int>(statusMgr_->tasks().add(kMasterTaskId));
  return statusMgr_->tasks().taskStarted(static_cast<size_t>(masterIndex_));
}

void ParallelMgr::masterTaskExit(StepChild* c) {
  // Set directly: the master is never among the instances one process started together.
  if (masterIndex_ >= 0) {
    statusMgr_->tasks().instances()[static_cast<size_t>(masterIndex_)].state = TaskInstance::ENDED;
    statusMgr_->tasks().taskEnded();
  }
  JobMgr::masterTaskExit(c);
}

// Called after task exits. While the master runs, ended tasks are made ready so that the launcher
// may start them again; once it is gone, the remaining tasks are ended and the last exit closes
// the step.
void ParallelMgr::taskCompletes() {
  if (masterHere_) {
    if (masterRunning()) {
      dprintfx(D_STARTER,
               "%s taskCompletes: master task has not completed, resetting task state (process count = %d).\n",
               Starter::step_id, processCount());
      readyTasks();
      return;
    }
    if (liveTasks() > 0) {
      if (statusMgr_->ckptMarks().endsStep) {
        // The checkpoint that ends the step needs the tasks: they are left to it, and killed
        // when neither it nor they have finished within the grace period.
        exitGrace_.start();
        dprintfx(D_STARTER,
                 "%s taskCompletes: master task completed, waiting for checkpoint and other tasks to complete "
                 "(process count = %d).\n",
                 Starter::step_id, processCount());
        return;
      }
      // Signalled once: a grace period running, or one that ran out (its SIGKILL is out),
      // means the tasks have had their SIGTERM.
      if (exitGrace_.state() == ExitGrace::NOT_STARTED) terminateStep(SIGTERM);
      dprintfx(D_STARTER,
               "%s taskCompletes: master task completed, waiting for all other tasks to terminate (process count = "
               "%d).\n",
               Starter::step_id, processCount());
      return;
    }
    dprintfx(D_STARTER, "%s taskCompletes: master task and all other tasks have completed.\n", Starter::step_id);
    // A checkpoint program still running closes the step when it ends.
    if (!ckptRunning()) cleanupJob();
    return;
  }
  // Without the master here, this starter cannot tell from its own children that the step is over,
  // so idle instances go back to ready until the step is terminated.
  if (!terminated_ && (status_ == nullptr || !status_->isTerminated())) {
    dprintfx(D_STARTER,
             "%s taskCompletes: master task not running on this node, resetting task state (process count = %d).\n",
             Starter::step_id, processCount());
    readyTasks();
    return;
  }
  // After termination each exit comes through here, and only the one that leaves no child of any
  // stage starts the closing stages.
  if (children_.empty()) cleanupJob();
}

// The mail is a courtesy: a missing recipient or a failed send is logged and the step goes on.
// Without a master task the executable is given as an empty string.
void ParallelMgr::sendStartupMail() {
  LocalMailer mail;
  if (startup_mail::startupMailHeader(*job_, *step_, mail) <= 0) {
    dprintfx(D_ALWAYS, "%s The start-up mail has no valid recipient; it is not sent.\n", Starter::step_id);
    return;
  }
  Task* master = step_->masterTask();
  startup_mail::parallelStartupBody(mail, master != nullptr ? master->taskVars().executable : string(), hostList_);
  if (mail.send() < 0) dprintfx(D_ALWAYS, "%s The start-up mail could not be sent.\n", Starter::step_id);
}

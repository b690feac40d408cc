#include "starter/JobMgr.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "qvapi/base/Clock.h"
#include "qvapi/base/strformat.h"
#include "qvapi/base/version.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/param.h"
#include "qvapi/files/StatusFileStore.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/process/Process.h"
#include "qvapi/process/ProcessGroup.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Credential.h"
#include "starter/CkptRules.h"
#include "starter/DirectExec.h"
#include "starter/ExecutableStaging.h"
#include "starter/Starter.h"
#include "starter/StarterTransactions.h"
#include "starter/StepReports.h"
#include "starter/StartupMail.h"
#include "starter/StepChild.h"
#include "starter/StepSetup.h"

string JobMgr::format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  string text = vformatText(fmt, ap);
  va_end(ap);
  return text;
}

JobMgr::JobMgr(Job* job, Starter* starter) : starter_(starter), job_(job) {
  job_->get_ref("JobMgr");
  void* cursor = nullptr;
  step_ = job_->stepList().getFirstJobStep(cursor);
  env_.initEnv(*step_);
  statusMgr_ = std::make_unique<StatusMgr>(nullptr);
  executeDir_ = param("EXECUTE");
  machine_ = param("LOCAL_MACHINE");
  if (machine_.length() == 0) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    machine_ = host;
  }
}

JobMgr::~JobMgr() {
  flushStatus();
  if (status_ != nullptr) status_->setStatusFile(nullptr);
  for (StepChild* c : children_) delete c;
  if (fullJob_ != nullptr && fullJob_ != job_) fullJob_->rel_ref("JobMgr");
  job_->rel_ref("JobMgr");
}

void JobMgr::flushStatus() {
  if (store_ == nullptr || store_->file().flush() == 0) return;
  // The saves are lost as a failed save was; the step goes on, and a recovery reads what the
  // file held before.
  dprintfx(D_ALWAYS, "%s Cannot write the status file %s, errno = %d\n", Starter::step_id,
           store_->file().fileName().c_str(), errno);
}

void JobMgr::report() {
  if (starter_ == nullptr) return;
  starter_->enqueueToStartd(StepReportOutboundTransaction::stepStatus(step_));
}

void JobMgr::setState(int code) {
  status_->state(code);
  report();
}

int JobMgr::runJob() {
  // The step's status file, written first by the startd; the starter appends its records.
  store_ = std::make_unique<StatusFileStore>(executeDir_.c_str(), step_->id().c_str());
  if (store_->file().fileExists() == 0) store_->file().create();
  store_->file().hold();
  statusMgr_->attachFile(&store_->file());
  status_ = step_->addMachineStatus(machine_.c_str());
  status_->setStatusFile(store_.get());

  Credential* c = job_->credential();
  if (c == nullptr || c->isPrivileged()) {
    stepError(format("%s: Cannot run a job for root, uid=%d, gid=%d.\n", programName_.c_str(), c ? c->uid : 0,
                     c ? c->gid : 0),
              Status::REJECTED);
    return 1;
  }
  if (ChildIdentity::prepare(static_cast<uid_t>(c->uid), user_) != 0) {
    stepError(format("%s: Uid cannot be verified on %s.\n", programName_.c_str(), machine_.c_str()), Status::REJECTED);
    return 1;
  }
  if (ChildIdentity::prepare(TovlanUid, admin_) != 0) admin_ = ChildIdentity();
  // The user's programs run under the step's shell (the login shell of a service account
  // such as nobody refuses every command).
  if (step_->stepVars().shell.length()) user_.shell = step_->stepVars().shell;
  if (getFullJob() != 0) return 1;
  env_.initPrologEnv(*step_, environmentSettings(), &store_->file());
  // A serial step runs on this machine alone; the parallel manager sets its own host list.
  if (strcmp(jobType(), "SERIAL") == 0) env_.initResourceList({machine_}, &store_->file());
  env_.initTaskEnv();
  return enableKxAcct();
}

int JobMgr::getFullJob() {
  fullJob_ = job_;
  return 0;
}

Environment::Settings JobMgr::environmentSettings() const {
  Environment::Settings s;
  s.release = qv_release();
  s.commDir = QvNetProcess::theQvNetProcess ? QvNetProcess::theQvNetProcess->commDirectory() : string("");
  s.startdPort = destinationSettings().startdPort;
  s.nice = classNice();
  s.pid = static_cast<int>(getpid());
  s.jobType = jobType();
  // The scheduler is the cluster's, as the startd that started this starter reads it. Under
  // the gang scheduler no setting turns preemption off, so its steps are always told.
  ConfigSet* set = ConfigSet::acquireCurrent();
  s.gangScheduler = set != nullptr && set->cluster().sched_type() == SCHED_GANG;
  if (set != nullptr) set->rel_ref(__PRETTY_FUNCTION__);
  return s;
}

int JobMgr::classNice() const {
  // The nice increment of the step's class stanza ("nice"); 0 without one.
  const string& name = step_->stepVars().jobClass;
  if (name.length() == 0) return 0;
  QvConfigRef stanza(QvConfig::get_stanza(name.c_str(), STANZA_CLASS), QV_FUNC_NAME);
  if (stanza.get() == nullptr) return 0;
  string v = stanza.get()->value("nice");
  return v.length() ? atoi(v.c_str()) : 0;
}

int JobMgr::jobRecovery() {
  dprintfx(D_ALWAYS, "%s Starter is running in recovery mode.\n", Starter::step_id);
  store_ = std::make_unique<StatusFileStore>(executeDir_.c_str(), step_->id().c_str());
  store_->file().hold();
  statusMgr_->attachFile(&store_->file());
  status_ = step_->addMachineStatus(machine_.c_str());
  status_->setStatusFile(store_.get());
  // The status as the earlier starter left it; what came with the step is kept otherwise.
  status_->restoreStatus();
  Credential* c = job_->credential();
  if (c != nullptr && !c->isPrivileged() && ChildIdentity::prepare(static_cast<uid_t>(c->uid), user_) != 0)
    user_ = ChildIdentity();
  if (ChildIdentity::prepare(TovlanUid, admin_) != 0) admin_ = ChildIdentity();
  if (step_->stepVars().shell.length()) user_.shell = step_->stepVars().shell;
  // The job's variables were recorded (103) when the earlier starter set them; recording them
  // again would double every entry the restore below reads back.
  env_.initPrologEnv(*step_, environmentSettings(), nullptr);
  env_.initTaskEnv();
  // No process of the old step may outlive the step reported ended.
  killLeftGroup();
  if (!status_->isTerminated()) {
    if (status_->state() == Status::PENDING)
      stepTerminated(format("%s: The Qorva_starter process terminated before the job step completed. The job step "
                            "is rejected.\n",
                            programName_.c_str()),
                     Status::REJECTED);
    else
      stepTerminated(format("%s: The Qorva_starter process terminated before the job step completed. The job step "
                            "is vacated.\n",
                            programName_.c_str()),
                     Status::VACATED_2);
  }
  // The epilogs and the accounting stop the earlier starter still owed, the switch tables it
  // loaded and the resource sets it made (absent records: none).
  if (statusMgr_->restore() & StatusMgr::NO_RSET_LIST)
    dprintfx(D_ALWAYS, "%s The resource set list of the step cannot be read; no resource set is freed.\n",
             Starter::step_id);
  // A user environment epilog runs as the user: without a usable identity it cannot run.
  if (statusMgr_->ueEpilogOwed() && (user_.uid == static_cast<uid_t>(-1) || user_.uid == 0)) {
    dprintfx(D_ALWAYS, "%s The user environment epilog cannot run: the step's user is unknown here.\n",
             Starter::step_id);
    statusMgr_->forgetUeEpilog();
  }
  // The epilogs see the environment the step ran with: the user environment prolog's
  // variables (102) and the job's recorded ones (103).
  if ((statusMgr_->epilogOwed() || statusMgr_->ueEpilogOwed()) && env_.restore(store_->file()) != 0)
    dprintfx(D_ALWAYS, "%s Environement restore failed, attempting epilogs anyway.\n", Starter::step_id);
  terminated_ = true;
  cleanupJob();
  return 0;
}

void JobMgr::killLeftGroup() {
  Credential* c = job_->credential();
  if (store_ == nullptr || c == nullptr || c->isPrivileged()) return;
  const uid_t uid = static_cast<uid_t>(c->uid);
  int pgid = 0;
  // A checkpoint program still writing would go on after the step is reported vacated.
  if (store_->file().restore(kRecCkptGroup, &pgid) == 0) killGroupOf(pgid, uid);
  pgid = 0;
  if (store_->file().restore(kRecTaskGroup, &pgid) == 0) killGroupOf(pgid, uid);
  string groups;
  if (store_->file().restore(kRecLauncherTaskGroups, &groups) != 0) return;
  const char* p = groups.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    long g = strtol(p, &end, 10);
    if (end == p) break;
    killGroupOf(static_cast<int>(g), uid);
    p = end;
  }
}

void JobMgr::killGroupOf(int pgid, uid_t uid) {
  if (pgid <= 1) return;
  // Only a group that still holds a process of the step's user: a reused group id is left.
  if (!groupHasProcessOf(pgid, uid)) return;
  dprintfx(D_ALWAYS, "%s Killing process group %d left by the earlier starter.\n", Starter::step_id, pgid);
  ::kill(-pgid, SIGKILL);
  // Gone before the step is reported: wait (bounded) until no process of the group is left.
  for (int i = 0; i < 100 && ::kill(-pgid, 0) == 0; i++) Timer::selectDelay(20);
}

int JobMgr::openCapture(int stage, string& path) {
  // What a child writes is read back once it has ended, by this starter alone: an anonymous
  // file serves, with no name in the execute directory to make and remove for every job.
  // The checkpoint report, read by name after its child is gone, keeps a file.
  path = string();
  int fd = -1;
  if (stage != CKPT) fd = memfd_create("qv-capture", MFD_CLOEXEC);
  if (fd < 0) {
    path = executeDir_ + "/." + step_->id() + "." + string(std::to_string(stage).c_str());
    unlink(path.c_str());
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd >= 0 && fd < 3) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
  }
  return fd;
}

string JobMgr::readCapture(const StepChild& c) {
  string out;
  const bool named = c.capturePath().length() > 0;
  int fd = named ? open(c.capturePath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : c.captureFd_;
  if (fd < 0) return out;
  char buf[4096];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0 || (n < 0 && errno == EINTR)) {
    if (n < 0) continue;
    out += string(buf, static_cast<int>(n));
    at += n;
  }
  if (named) {
    close(fd);
    unlink(c.capturePath().c_str());
  }
  return out;
}

int JobMgr::start(StepChild* c) {
  // What the child's stage depends on (an epilog owed, the job's variables) is on disk
  // before the child can act.
  flushStatus();
  if (starter_ != nullptr) {
    // The prolog (and the accounting start before it) runs before the child socket exists: it
    // reports on the starter's own socket.
    const char* own = starter_->netprocessUnixPath();
    c->socketPath_ =
        c->stage() == PROLOG || c->stage() == KX_START ? string(own ? own : "") : starter_->childSocketPath();
  }
  if (c->command_.length() == 0) c->command_ = c->asUser_ ? user_.shell + " -c " + c->programLine_ : c->programLine_;
  char* argv[] = {const_cast<char*>(c->programLine_.c_str()),
                  c->arg_.length() ? const_cast<char*>(c->arg_.c_str()) : nullptr, nullptr};
  int rc;
  if (c->asUser_) {
    rc = c->spawnv(nullptr, -1, nullptr, "/bin/sh", argv);
  } else {
    rc = c->spawnve(nullptr, -1, nullptr, c->programLine_.c_str(), argv, c->env_.argv());
  }
  if (rc == 0) children_.insert(children_.begin(), c);
  return rc;
}

void JobMgr::childExited(StepChild* c) {
  for (auto it = children_.begin(); it != children_.end(); ++it)
    if (*it == c) {
      children_.erase(it);
      break;
    }
  switch (c->stage()) {
    case PROLOG: prologExit(c); break;
    case UE_PROLOG: uePrologExit(c); break;
    case CHECKPRIV: checkPrivExit(c); break;
    case MASTER: masterTaskExit(c); break;
    case TASK: taskExit(c); break;
    case CKPT: ckptStarterExit(c); break;
    case UE_EPILOG:
      delete c;
      runEpilog();
      return;
    case EPILOG:
      delete c;
      disableKxAcct();
      return;
    case KX_START: kxAcctEnableExit(c); break;
    case KX_STOP: kxAcctDisableExit(c); break;
  }
}

void JobMgr::childStartupFailure(int pid, const string& message) {
  StepChild* c = nullptr;
  for (StepChild* each : children_)
    if (static_cast<int>(each->pid()) == pid) c = each;
  if (c == nullptr) {
    dprintfx(D_ALWAYS, "%s No child process %d of this step: its start-up failure is ignored.\n", Starter::step_id,
             pid);
    return;
  }
  c->startupFailed_ = true;
  if (c->stage() == KX_START || c->stage() == KX_STOP) {
    // An accounting program that cannot run leaves the step unaccounted, not failed: no stop
    // program is owed, and its exit goes on with the sequence.
    dprintfx(D_ALWAYS, "%s %s\n", Starter::step_id, message.c_str());
    kxAcctEnabled(false);
    status_->setMessage(message.c_str(), Status::MSG_ERROR);
    return;
  }
  if (c->stage() == EPILOG || c->stage() == UE_EPILOG) {
    // The step has run; a closing program that could not start only leaves its message.
    dprintfx(D_ALWAYS, "%s %s\n", Starter::step_id, message.c_str());
    status_->setMessage(message.c_str(), Status::MSG_ERROR);
    return;
  }
  if (ordered_ || status_->isTerminated()) {
    // An order already decided the step's end; the failure is only logged.
    dprintfx(D_ALWAYS, "%s %s", Starter::step_id, message.c_str());
    return;
  }
  // The child ends right after its report; its exit runs the closing stages.
  dprintfx(D_ALWAYS, "%s %s", Starter::step_id, message.c_str());
  status_->setMessage(message.c_str(), Status::MSG_ERROR);
  status_->state(Status::REJECTED);
  terminated_ = true;
}

int JobMgr::runProlog() {
  statusMgr_->prologProcessingStarted();
  string prolog = param("JOB_PROLOG");
  if (prolog.length() == 0) {
    dprintfx(D_ALWAYS, "%s Prolog not run, no program was specified.\n", Starter::step_id);
    return continueSetup();
  }
  auto* c = new StepChild(this, PROLOG);
  c->identity_ = &admin_;
  c->home_ = admin_.home.length() ? admin_.home : string("/");
  c->programLine_ = prolog;
  env_.getPrologEnv(c->env_);
  int rc = start(c);
  if (rc != 0) {
    delete c;
    stepError(
        format("%s: Cannot fork process for %s. errno=%d [%s]\n", programName_.c_str(), "prolog", -rc, strerror(-rc)),
        Status::REJECTED);
    return 1;
  }
  dprintfx(D_ALWAYS, "%s Prolog program, %s, started (pid=%d process count=%d).\n", Starter::step_id, prolog.c_str(),
           static_cast<int>(c->pid()), static_cast<int>(children_.size()));
  return 0;
}

void JobMgr::prologExit(StepChild* c) {
  int w = c->waitStatus();
  string path = c->programLine_;
  const bool failedToStart = c->startupFailed_;
  delete c;
  // A prolog that never ran is a failed prolog: its report left the step's message, its end
  // removes the step (unless an order already decided how the step ends), and it has no exit
  // status for the epilogs to see.
  if (failedToStart) {
    if (!ordered_) status_->state(Status::REMOVED);
    return runEpilog();
  }
  env_.setPrologExitStatus(w, &store_->file());
  if (terminated_) return cleanupJob();
  if (w != 0) {
    string msg = WIFSIGNALED(w) ? format("%s: The prolog program, %s, terminated with a signal %d.\n",
                                         programName_.c_str(), path.c_str(), WTERMSIG(w))
                                : format("%s: The prolog program, %s, exited with an exit status of %d.\n",
                                         programName_.c_str(), path.c_str(), WEXITSTATUS(w));
    status_->setMessage(msg.c_str(), Status::MSG_ERROR);
    status_->state(Status::REMOVED);
    terminated_ = true;
    // A failed prolog leads straight to the epilog: no 117, no user environment epilog.
    runEpilog();
    return;
  }
  continueSetup();
}

namespace {
int canEnter(void* arg) {
  const char* dir = static_cast<const char*>(arg);
  return access(dir, R_OK | X_OK) == 0 ? 0 : 1;
}
}  // namespace

int JobMgr::continueSetup() {
  if (chdir(executeDir_.c_str()) != 0) {
    stepError(
        format("%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", programName_.c_str(), "execute",
               executeDir_.c_str(), machine_.c_str(), static_cast<int>(geteuid()), errno, strerror(errno)),
        Status::REJECTED);
    return 1;
  }
  Credential* c = job_->credential();
  if (static_cast<int>(user_.gid) != c->gid) {
    stepError(format("%s: Gid cannot be verified on %s.\n", programName_.c_str(), machine_.c_str()), Status::REJECTED);
    return 1;
  }
  // The schedd's machine: the host part of the job identifier.
  string scheddHost = job_->scheddHost();
  Machine* schedd = scheddHost.length() ? Machine::get_machine(scheddHost.c_str()) : nullptr;
  int rc = fetchCredentials(schedd);
  if (rc == 0 && step_->masterTask() != nullptr) rc = masterSetup(schedd);
  if (schedd != nullptr) schedd->rel_ref(QV_FUNC_NAME);
  if (rc != 0) return 1;
  setupTaskProcessAttrs();
  string message;
  if (starter_ != nullptr && starter_->childListenSocket(*step_, user_.uid, user_.gid, message) != 0) {
    stepError(message, Status::REJECTED);
    return 1;
  }
  return runUeProlog();
}

int JobMgr::fetchCredentials(Machine* schedd) {
  Credential* c = job_->credential();
  if (!(c->flags & (0x1 | 0x4 | Credential::CRED_FROM_SCHEDD))) return 0;
  const int uid = c->uid, gid = c->gid;
  auto* tx = new GetCredentialsOutboundTransaction(step_->id(), c);
  tx->get_ref(QV_FUNC_NAME);
  int rc = schedd != nullptr ? queueSchedd(schedd, tx) : -1;
  bool ok = rc == 0 && tx->succeeded();
  tx->rel_ref(QV_FUNC_NAME);
  // The schedd's credential names the same user the step was checked for, or it is not used.
  if (ok && (c->uid != uid || c->gid != gid)) {
    dprintfx(D_ALWAYS, "%s The schedd's credentials name uid %d gid %d, the step's uid %d gid %d.\n", Starter::step_id,
             c->uid, c->gid, uid, gid);
    c->uid = uid;
    c->gid = gid;
    ok = false;
  }
  if (ok) return 0;
  stepError(format("%s: Cannot get user credentials from Schedd.\n", programName_.c_str()), Status::REJECTED);
  return 1;
}

int JobMgr::masterSetup(Machine* schedd) {
  Task* master = step_->masterTask();
  const StepVars& vars = step_->stepVars();
  const bool checkpointable = vars.checkpoint != StepVars::CHECKPOINT_NO;
  if (checkpointable && vars.ckptExecDirSrc == StepVars::NOT_SET) {
    // A checkpointable step without a checkpoint execute directory runs its executable where
    // the job names it: nothing is staged, so a restart finds nothing of an earlier run.
    const string& named = master->taskVars().executable;
    command_ = named.length() > 0 && named.c_str()[0] != '/' ? vars.initialDir + "/" + named : named;
    dprintfx(D_ALWAYS, "%s The checkpointable step runs %s in place.\n", Starter::step_id, command_.c_str());
    return 0;
  }
  // Every other step stages its executable into its run directory: in the execute directory,
  // or for a checkpointable step in its checkpoint execute directory (a directory of the step
  // under a configured one, or the job's own directory itself), so a restart finds it again.
  string name = master->taskVars().executable;
  {
    std::vector<char> copy(name.c_str(), name.c_str() + name.length() + 1);
    name = basename(copy.data());
  }
  if (name.length() == 0 || name == "." || name == ".." || name == "/") {
    stepError(format("%s: Cannot receive executable from Schedd\n", programName_.c_str()), Status::REJECTED);
    return 1;
  }
  // The job's own directory is the user's: it is neither made nor looked into here, and the
  // user's own rights decide what may be put in it.
  const bool jobsDir = checkpointable && vars.ckptExecDirSrc == StepVars::FROM_JOB;
  if (!checkpointable) {
    runDir_ = executeDir_ + "/" + step_->id();
  } else {
    string base = vars.rare().ckptExecuteDir;
    if (base.length() == 0 || base.c_str()[0] != '/') base = vars.initialDir + "/" + base;
    runDir_ = jobsDir ? base : base + "/" + step_->id();
  }
  dprintfx(D_ALWAYS, "%s run_dir = %s\n", Starter::step_id, runDir_.c_str());
  string executable = runDir_ + "/" + name;
  auto cannotEnter = [&](int err) {
    stepError(format("%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", programName_.c_str(), "run",
                     runDir_.c_str(), machine_.c_str(), static_cast<int>(user_.uid), err, strerror(err)),
              Status::REJECTED);
    return 1;
  };
  bool exists = false;
  int existing = -1;  // the executable already in place, opened as the user
  if (jobsDir) {
    existing = openAsUserForReading(user_, executable);
    if (existing == -ENOTDIR || existing == -EACCES) return cannotEnter(-existing);
    if (existing == -ENOENT) {
      // Missing: the executable, or the directory itself (told apart when the file is made).
    } else {
      exists = true;
    }
  } else {
    int rc = prepareRunDir(runDir_, user_.uid, user_.gid);
    if (rc == 1) {
      dprintfx(D_ALWAYS, "%s The execute directory %s\n\talready exists from a previous run.\n", Starter::step_id,
               runDir_.c_str());
      dprintfx(D_ALWAYS, "%s \tReusing the directory\n", Starter::step_id);
    } else if (rc < 0) {
      stepError(format("%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n", programName_.c_str(),
                       "run", runDir_.c_str(), machine_.c_str(), static_cast<int>(user_.uid), -rc, strerror(-rc)),
                Status::REJECTED);
      return 1;
    }
    struct stat st;
    exists = lstat(executable.c_str(), &st) == 0;
    if (exists && restarting()) existing = openAsUserForReading(user_, executable);
  }
  // A staged executable already in place: a step restarting from its checkpoint finds the one
  // its earlier run staged, and runs it when the schedd's copy is the same; for any other
  // step it is refused rather than overwritten.
  const bool compare = exists && restarting() && existing >= 0;
  if (exists && !compare) {
    if (existing >= 0) close(existing);
    stepError(format("%1$s: 2512-939 The staged executable %2$s already exists on %3$s for the checkpointable "
                     "job step %4$s.\n",
                     programName_.c_str(), executable.c_str(), machine_.c_str(), step_->id().c_str()),
              Status::REJECTED);
    return 1;
  }
  if (compare) {
    struct stat st;
    if (fstat(existing, &st) != 0 || st.st_uid != user_.uid || !S_ISREG(st.st_mode)) {
      close(existing);
      stepError(format("%1$s: 2512-941 The executable %2$s that already exists on %3$s is owned by user with uid = "
                       "%4$d.  This uid is different than %5$d, the uid of the owner of the job step.\n",
                       programName_.c_str(), executable.c_str(), machine_.c_str(), static_cast<int>(st.st_uid),
                       static_cast<int>(user_.uid)),
                Status::REJECTED);
      return 1;
    }
  }
  // The schedd's copy goes into the executable, or, to be compared with the one in place,
  // into a private file of the starter's.
  const string fresh = executeDir_ + "/." + step_->id() + ".restart";
  int fd = -1;
  if (compare) {
    unlink(fresh.c_str());
    fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fd = -errno;
    unlink(fresh.c_str());
  } else {
    fd = openAsUser(user_, executable);
    if (jobsDir && (fd == -ENOENT || fd == -ENOTDIR || fd == -EACCES)) return cannotEnter(-fd);
  }
  if (fd < 0) {
    if (existing >= 0) close(existing);
    stepError(format("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", programName_.c_str(),
                     compare ? fresh.c_str() : executable.c_str(), 0101, -fd, strerror(-fd)),
              Status::REJECTED);
    return 1;
  }
  string spool = executeDir_ + "/." + step_->id() + ".executable";
  unlink(spool.c_str());
  auto* tx = new GetExecutableOutboundTransaction(step_->id(), fd, executable, spool);
  tx->get_ref(QV_FUNC_NAME);
  int rc = schedd != nullptr ? queueSchedd(schedd, tx) : -1;
  bool ok = rc == 0 && tx->succeeded();
  tx->rel_ref(QV_FUNC_NAME);
  unlink(spool.c_str());
  const int same = ok && compare ? sameContent(existing, fd) : 1;
  // Closed before the task starts: a file open for writing cannot be run.
  close(fd);
  if (existing >= 0) close(existing);
  if (!ok || same < 0) {
    stepError(format("%s: Cannot receive executable from Schedd\n", programName_.c_str()), Status::REJECTED);
    return 1;
  }
  if (same == 0) {
    stepError(format("%1$s: 2512-940 The new staged executable %2$s is different from the executable that already "
                     "exists on %3$s for the checkpointable job step %4$s.\n",
                     programName_.c_str(), executable.c_str(), machine_.c_str(), step_->id().c_str()),
              Status::REJECTED);
    return 1;
  }
  if (compare)
    dprintfx(D_ALWAYS, "%s The staged executable %s of the earlier run is the same; it is run again.\n",
             Starter::step_id, executable.c_str());
  command_ = executable;
  return 0;
}

int JobMgr::runUeProlog() {
  // The user's identity must be usable before anything runs as the user.
  if (Process::runAsUser(
          user_, ChildIdentity::CREDENTIALS, [](void*) { return 0; }, nullptr) != 0) {
    stepError(format("%s: Unable to set uid for user on %s.\n", programName_.c_str(), machine_.c_str()),
              Status::REJECTED);
    return 1;
  }
  if (!(step_->flags & Step::USER_ENV_PROLOG)) {
    dprintfx(D_ALWAYS, "%s User environment prolog not run as not configured on schedd\n", Starter::step_id);
    return runCheckPriv();
  }
  statusMgr_->uePrologProcessingStarted();
  string prog = param("JOB_USER_PROLOG");
  if (prog.length() == 0) {
    dprintfx(D_ALWAYS, "%s User environment prolog not run, no program was specified.\n", Starter::step_id);
    return runCheckPriv();
  }
  auto* c = new StepChild(this, UE_PROLOG);
  c->identity_ = &user_;
  c->asUser_ = true;
  c->programLine_ = prog;
  c->captureFd_ = openCapture(UE_PROLOG, c->capturePath_);
  env_.getTaskEnv(c->env_);
  int rc = c->captureFd_ < 0 ? -errno : start(c);
  if (rc != 0) {
    delete c;
    stepError(format("%s: Cannot fork process for %s. errno=%d [%s]\n", programName_.c_str(), "user environment prolog",
                     -rc, strerror(-rc)),
              Status::REJECTED);
    return 1;
  }
  dprintfx(D_ALWAYS, "%s User environment prolog program, %s, started (pid=%d process count=%d).\n", Starter::step_id,
           prog.c_str(), static_cast<int>(c->pid()), static_cast<int>(children_.size()));
  return 0;
}

void JobMgr::uePrologExit(StepChild* c) {
  int w = c->waitStatus();
  string path = c->programLine_;
  string out = readCapture(*c);
  const bool failedToStart = c->startupFailed_;
  delete c;
  UePrologReader reader([this](const char* v) { env_.addUserVar(v, &store_->file()); });
  reader.feed(out.c_str(), out.length());
  reader.finish();
  // As for the administrator's prolog: one that never ran removes the step and has no exit
  // status.
  if (failedToStart) {
    if (!ordered_) status_->state(Status::REMOVED);
    return cleanupJob();
  }
  env_.setUePrologExitStatus(w, &store_->file());
  if (terminated_) return cleanupJob();
  if (w != 0) {
    string msg = WIFSIGNALED(w) ? format("%s: The prolog program, %s, was terminated by a signal %d.\n",
                                         programName_.c_str(), path.c_str(), WTERMSIG(w))
                                : format(
                                      "%s: The user environment prolog program, %s, exited with an exit "
                                      "status of %d.\n",
                                      programName_.c_str(), path.c_str(), WEXITSTATUS(w));
    status_->setMessage(msg.c_str(), Status::MSG_ERROR);
    status_->state(Status::REMOVED);
    terminated_ = true;
    cleanupJob();
    return;
  }
  runCheckPriv();
}

int JobMgr::runCheckPriv() {
  // A restart opens the files the step had already: they were checked when it first ran.
  if (restarting()) {
    dprintfx(D_ALWAYS, "%s The step restarts from its checkpoint; qvcheckpriv is not run.\n", Starter::step_id);
    return setupComplete();
  }
  string starterPath = param("STARTER");
  string dir = ".";
  if (starterPath.length() > 0) {
    std::vector<char> copy(starterPath.c_str(), starterPath.c_str() + starterPath.length() + 1);
    dir = dirname(copy.data());
  }
  StepVars& v = step_->stepVars();
  auto* c = new StepChild(this, CHECKPRIV);
  c->identity_ = &user_;
  c->programLine_ = dir + "/qvcheckpriv";
  c->umask_ = static_cast<mode_t>(v.umask);
  c->captureFd_ = openCapture(CHECKPRIV, c->capturePath_);
  char* argv[] = {const_cast<char*>("qvcheckpriv"),       const_cast<char*>(v.initialDir.c_str()),
                  const_cast<char*>(v.inputFile.c_str()), const_cast<char*>(v.outputFile.c_str()),
                  const_cast<char*>(v.errorFile.c_str()), nullptr};
  dprintfx(D_STARTER, "%s Using execv to start qvcheckpriv program, \"%s\".\n", Starter::step_id,
           c->programLine_.c_str());
  int rc = c->captureFd_ < 0 ? -errno : c->spawnv(nullptr, -1, nullptr, c->programLine_.c_str(), argv);
  if (rc != 0) {
    delete c;
    stepError(format("%s: Cannot fork process for %s. errno=%d [%s]\n", programName_.c_str(), "check privilege program",
                     -rc, strerror(-rc)),
              Status::REJECTED);
    return 1;
  }
  children_.insert(children_.begin(), c);
  return 0;
}

void JobMgr::checkPrivExit(StepChild* c) {
  int w = c->waitStatus();
  string text = readCapture(*c);
  delete c;
  int sig = w & 0x7f;
  int rc = (w >> 8) & 0xff;
  if (rc > 128) rc -= 256;
  dprintfx(D_ALWAYS, "%s qvcheckpriv program exited, termsig = %d, coredump = %d, retcode = %d\n", Starter::step_id,
           sig, (w & 0x80) ? 1 : 0, rc);
  if (terminated_) return cleanupJob();
  string msg;
  if (sig != 0) {
    msg = format("%s: Unable to validate privileges for stdio.\n", programName_.c_str());
  } else if (rc >= -3 && rc <= -1) {
    static const char* kNames[] = {"stderr", "stdout", "stdin"};
    msg = format("%s: Cannot open %s file. %s\n", programName_.c_str(), kNames[rc + 3], text.c_str());
  } else if (rc == 0) {
    setupComplete();
    return;
  } else if (rc == 1) {
    msg = format("%s: Cannot set user credentials.\n", programName_.c_str());
  } else {
    msg = format("%s: Unable to validate privileges for stdio.\n", programName_.c_str());
  }
  stepError(msg, Status::REJECTED);
}

void JobMgr::initiateExecOrder() {}

void JobMgr::runSlaveTask(int fd, int command) {
  dprintfx(D_ALWAYS, "%s A %s step starts no task on request (command %d); the connection is closed.\n",
           Starter::step_id, jobType(), command);
  ::close(fd);
}

void JobMgr::taskExit(StepChild* c) { delete c; }

int JobMgr::masterStarted() { return Status::RUNNING; }

void JobMgr::updateTaskPids(const std::vector<int>&) {}

int JobMgr::setupComplete() {
  setState(Status::READY);
  return runMaster();
}

int JobMgr::runMaster() {
  StepVars& v = step_->stepVars();
  Task* master = step_->masterTask();
  if (master == nullptr) {
    stepError(format("%s: The step has no master task.\n", programName_.c_str()), Status::REJECTED);
    return 1;
  }
  string shell = v.shell.length() ? v.shell : string("/bin/sh");
  string line = shell + " -c exec " + command_;
  if (master->taskVars().arguments.length()) line += " " + master->taskVars().arguments;
  // qvsetpenv runs "<shell> -c exec <text>": hand it the command part.
  string text = command_;
  if (master->taskVars().arguments.length()) text += " " + master->taskVars().arguments;
  env_.setPwdVar(v.initialDir.c_str());
  getrusage(RUSAGE_CHILDREN, &childrenBefore_);
  auto* c = new StepChild(this, MASTER);
  c->identity_ = &user_;
  c->asUser_ = true;
  c->programLine_ = text;
  c->command_ = line;
  c->initialDir_ = v.initialDir;
  c->in_ = v.inputFile;
  c->out_ = v.outputFile;
  c->err_ = v.errorFile;
  c->host_ = machine_;
  c->umask_ = static_cast<mode_t>(v.umask);
  c->nice_ = classNice();
  c->limits_ = v.processLimits();
  c->stepId_ = step_->id();
  c->cpus_ = masterCpus();
  c->captureFd_ = openCapture(MASTER, c->capturePath_);
  c->appendStd_ = restarting();
  setCkptVars();
  if (Tarvik::KrestlineProcessingNeeded(step_)) {
    // The product runs the staged executable and, for a parallel step, knows it by its job.
    tarvik_.initialize(step_);
    env_.setKrestlineEnv(command_);
    if (strcmp(jobType(), "PARALLEL") == 0) env_.setCkptJobID(tarvik_.jobNumber());
    if (restarting()) tarvik_.setCkptFileTag(ckpt::fileTag(v));
  }
  env_.getTaskEnv(c->env_);
  dprintfx(D_STARTER, "%s Using setpenv to start task, \"%s\", for user %s.\n", Starter::step_id, line.c_str(),
           user_.user.c_str());
  // Without a shell of the step's own, a login shell that would only split the line and exec
  // its first word is left out (one exec fewer); a step that names its shell runs through it.
  std::vector<string> words;
  if (v.shell.length() == 0 && !Tarvik::KrestlineProcessingNeeded(step_) &&
      direct_exec::directArgv(user_.shell, c->env_.argv(), text, &words)) {
    for (const string& w : words) c->directArgv_.add(w.c_str());
    dprintfx(D_FULLDEBUG, "%s The task's line has no shell syntax: it is executed without %s.\n", Starter::step_id,
             user_.shell.c_str());
  }
  int rc = c->captureFd_ < 0 ? -errno : start(c);
  if (rc != 0) {
    delete c;
    stepError(format("%s: Cannot fork process for %s. errno=%d [%s]\n", programName_.c_str(), "main task", -rc,
                     strerror(-rc)),
              Status::REJECTED);
    return 1;
  }
  dprintfx(D_ALWAYS, "%s Main task program started (pid=%d process count=%d).\n", Starter::step_id,
           static_cast<int>(c->pid()), static_cast<int>(children_.size()));
  // The task's process group, so a startd that outlives this starter can still end it.
  int group = static_cast<int>(c->pid());
  store_->file().save(kRecTaskGroup, &group);
  if (restarting() && !Tarvik::KrestlineProcessingNeeded(step_) && restartFromCkpt() != 0) return 1;
  status_->startTime(qv_time());
  setState(masterStarted());
  registerMaster(static_cast<int>(c->pid()));
  // Every credential failure here ends the step before its task starts, so a running task
  // never has a credential problem to report.
  if (startup_mail::wantsStartupMail(v, false)) sendStartupMail();
  return 0;
}

void JobMgr::sendStartupMail() {
  struct utsname u {};
  if (uname(&u) != 0) u.machine[0] = u.sysname[0] = '\0';
  LocalMailer mail;
  if (startup_mail::startupMailHeader(*job_, *step_, mail) <= 0) {
    dprintfx(D_ALWAYS, "%s The start-up mail has no valid recipient; it is not sent.\n", Starter::step_id);
    return;
  }
  Task* master = step_->masterTask();
  startup_mail::serialStartupBody(mail, master != nullptr ? master->taskVars().executable : string(), machine_,
                                  u.machine, u.sysname);
  if (mail.send() < 0) dprintfx(D_ALWAYS, "%s The start-up mail could not be sent.\n", Starter::step_id);
}

void JobMgr::masterTaskExit(StepChild* c) {
  int w = c->waitStatus();
  string report = readCapture(*c);
  const bool failedToStart = c->startupFailed_;
  delete c;
  status_->exitStatus(w);
  env_.setMasterExitStatus(w, &store_->file());
  recordTaskUsage();
  if (ordered_ || failedToStart) {
    // An order, or the task's own start-up failure report, already set the step's final
    // status; the task's end only closes the step.
  } else if (report.length() > 0) {
    // The child failed before it became the user's program.
    status_->setMessage(report.c_str(), Status::MSG_ERROR);
    status_->state(Status::REJECTED);
  } else if (WIFEXITED(w)) {
    string msg = format("%s: The program, %s, exited normally and returned an exit code of %d.\n", programName_.c_str(),
                        command_.c_str(), WEXITSTATUS(w));
    status_->setMessage(msg.c_str(), Status::MSG_INFO);
    status_->state(Status::COMPLETED);
  } else if (WTERMSIG(w) == SIGXCPU || WTERMSIG(w) == SIGXFSZ) {
    limitSignalEnd(WTERMSIG(w));
  } else {
    // A program that ended by a signal nobody here sent has completed: its completion code
    // (the wait status) names the signal. Only an order (a cancel, a limit) removes a step.
    // Signals 9 and 10 carry no message.
    const int sig = WTERMSIG(w);
    if (sig != 9 && sig != 10) {
      string msg =
          format("%s: The program, %s, terminated with a signal %d.\n", programName_.c_str(), command_.c_str(), sig);
      status_->setMessage(msg.c_str(), Status::MSG_ERROR);
    }
    status_->state(Status::COMPLETED);
  }
  terminated_ = true;
  taskCompletes();
}

void JobMgr::taskCompletes() { cleanupJob(); }

void JobMgr::registerMaster(int pid) {
  if (starter_ != nullptr)
    starter_->enqueueToStartd(StepReportOutboundTransaction::masterTaskStarted(step_->id(), pid));
}

void JobMgr::cleanupJob() {
  // The closing stages run once: a late order for a step that is already closing adds nothing.
  if (closing_) return;
  closing_ = true;
  unloadSwitchTables();
  cleanupTaskProcessAttrs();
  if (starter_ != nullptr) starter_->enqueueToStartd(StepReportOutboundTransaction::userTasksTerminated(step_->id()));
  runUeEpilog();
}

void JobMgr::runUeEpilog() {
  if (!statusMgr_->ueEpilogOwed()) return runEpilog();
  string prog = param("JOB_USER_EPILOG");
  if (prog.length() == 0) {
    dprintfx(D_ALWAYS, "%s User environment epilog not run, no program was specified.\n", Starter::step_id);
    return runEpilog();
  }
  auto* c = new StepChild(this, UE_EPILOG);
  c->identity_ = &user_;
  c->asUser_ = true;
  c->programLine_ = prog;
  // The PWD test runs as the user, in a child.
  env_.getUserEpilogEnv(
      c->env_,
      [](const char* dir, void* arg) {
        return Process::runAsUser(*static_cast<ChildIdentity*>(arg), ChildIdentity::CREDENTIALS, canEnter,
                                  const_cast<char*>(dir)) == 0;
      },
      &user_);
  if (start(c) != 0) {
    delete c;
    dprintfx(D_ALWAYS, "%s: Cannot fork process for %s.\n", programName_.c_str(), "user environment epilog");
    return runEpilog();
  }
}

void JobMgr::runEpilog() {
  // A failed prolog comes here straight, past cleanupJob; the step is closing from now on.
  closing_ = true;
  statusMgr_->runUeEpilog(false);
  // An empty error file of the step goes; one with content stays. The test runs as the user.
  StepVars& v = step_->stepVars();
  if (v.errorFile.length() && strcmp(v.errorFile.c_str(), "/dev/null") != 0) {
    string path = stdFilePath(v.initialDir, v.errorFile);
    Process::runAsUser(
        user_, ChildIdentity::CREDENTIALS,
        [](void* arg) {
          const char* p = static_cast<const char*>(arg);
          struct stat st;
          if (lstat(p, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(p);
          return 0;
        },
        const_cast<char*>(path.c_str()));
  }
  if (!statusMgr_->epilogOwed()) return disableKxAcct();
  string prog = param("JOB_EPILOG");
  if (prog.length() == 0) {
    dprintfx(D_ALWAYS, "%s Epilog not run, no program was specified.\n", Starter::step_id);
    return disableKxAcct();
  }
  auto* c = new StepChild(this, EPILOG);
  c->identity_ = &admin_;
  c->home_ = admin_.home.length() ? admin_.home : string("/");
  c->programLine_ = prog;
  env_.getAdminEpilogEnv(c->env_);
  if (start(c) != 0) {
    delete c;
    dprintfx(D_ALWAYS, "%s: Cannot fork process for %s.\n", programName_.c_str(), "epilog");
    return disableKxAcct();
  }
}

void JobMgr::recordTaskUsage() {
  // The task's usage is what the reaped children used since it started (the task is the only
  // child of this starter that runs then, besides short user checks).
  struct rusage now {};
  getrusage(RUSAGE_CHILDREN, &now);
  struct rusage d {};
  auto sub = [](const timeval& a, const timeval& b) {
    timeval r;
    timersub(&a, &b, &r);
    if (r.tv_sec < 0) r = timeval{0, 0};
    return r;
  };
  d.ru_utime = sub(now.ru_utime, childrenBefore_.ru_utime);
  d.ru_stime = sub(now.ru_stime, childrenBefore_.ru_stime);
  d.ru_maxrss = now.ru_maxrss;
  d.ru_minflt = now.ru_minflt - childrenBefore_.ru_minflt;
  d.ru_majflt = now.ru_majflt - childrenBefore_.ru_majflt;
  d.ru_nvcsw = now.ru_nvcsw - childrenBefore_.ru_nvcsw;
  d.ru_nivcsw = now.ru_nivcsw - childrenBefore_.ru_nivcsw;
  Rusage r;
  if (r.update_rusage(d) == 0) status_->accumRusage(r);
}

void JobMgr::stepComplete() {
  if (done_) return;
  done_ = true;
  exitGrace_.cancel();
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  Rusage own;
  if (own.update_rusage(self) == 0) status_->setStarterRusage(own);
  // A step still preempted at its end goes back to the state it had; one whose task ended
  // while preempted already holds its final state.
  if (preemptedFrom_ >= 0 && status_->state() == Status::PREEMPTED) status_->state(preemptedFrom_);
  statusMgr_->runEpilog(false);
  report();
  if (starter_ != nullptr) starter_->exit(0);
}

void JobMgr::stepError(const string& msg, int code) {
  dprintfx(D_ALWAYS, "%s %s", Starter::step_id, msg.c_str());
  status_->setMessage(msg.c_str(), Status::MSG_ERROR);
  status_->state(code);
  terminated_ = true;
  // No child is alive in any stage that calls this, so terminateStep closes the step at once.
  terminateStep(SIGTERM);
}

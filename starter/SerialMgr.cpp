#include "starter/SerialMgr.h"

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "qvapi/base/Clock.h"
#include "qvapi/base/version.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/param.h"
#include "qvapi/files/StatusFileStore.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/process/Process.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/process/Setpenv.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/stream/datum.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Credential.h"
#include "starter/ExecutableStaging.h"
#include "starter/Starter.h"
#include "starter/StarterTransactions.h"
#include "starter/StartupMail.h"
#include "starter/StepSetup.h"

// ---- the reports to the startd -------------------------------------------------------------

namespace {

constexpr unsigned kRouteStepToStartd = 0x5400003f;

// 63: the step as it was when the report was made, encoded once at construction, so every
// try sends the same bytes however the step changes afterwards.
class StarterStatusOutboundTransaction : public StarterOutboundTransaction {
 public:
  explicit StarterStatusOutboundTransaction(Step* step)
      : StarterOutboundTransaction(tx::JobStatus, 3), id_(step->id()) {
    Status* st = step->machineStatusList.count() > 0 ? step->machineStatusList.at(0) : nullptr;
    stateName_ = st != nullptr ? Status::stateName(st->state()) : "UNKNOWN";
    dprintfx(D_STARTER, "%s Preparing step buffer to send %s status to Startd\n", Starter::step_id, stateName_);
    MemoryStream out(&buffer_, QvStream::ENCODE);
    out.setRouteWord(kRouteStepToStartd);
    Step* s = step;
    if (!out.route(s) || !out.flush()) {
      dprintfx(D_ALWAYS, "%s Failed to buffer step.\n", Starter::step_id);
      buffer_.clear();
      buffered_ = false;
    }
  }
  void do_command() override {
    dprintfx(D_ALWAYS, "%s Sending %s status to Startd\n", Starter::step_id, stateName_);
    if (!buffered_) return;
    stream_->encode();
    string id = id_;
    status_ = stream_->route(id);
    if (!status_) {
      dprintfx(D_ALWAYS, "Qorva_starter: 2539-426 Cannot send step id %s.\n", id.c_str());
      return;
    }
    status_ = stream_->route(buffer_);
    if (!status_) {
      dprintfx(D_ALWAYS, "Qorva_starter: 2539-424 Cannot send step %s.\n", id.c_str());
      return;
    }
    status_ = stream_->endofrecord(1);
    if (!status_) {
      dprintfx(D_ALWAYS, "Qorva_starter: 2539-425 Cannot send end of record for step %s.\n", id.c_str());
      return;
    }
    int ack = -1;
    status_ = recv_ack(*stream_, ack);
    if (!status_)
      dprintfx(D_ALWAYS, "Qorva_starter: 2539-427 Error receiving acknowledgement for step %s.\n", id.c_str());
  }

 private:
  string id_;
  const char* stateName_;
  datum buffer_;
  bool buffered_ = true;
};

// 116: the master task runs, with its pid.
class MasterTaskStartedOutboundTransaction : public StarterOutboundTransaction {
 public:
  MasterTaskStartedOutboundTransaction(const string& id, int pid)
      : StarterOutboundTransaction(tx::MasterTaskStartedCmd, 3), id_(id), pid_(pid) {}
  void do_command() override {
    dprintfx(D_FULLDEBUG, "%s Sending MasterTaskStartedCmd to startd.\n", Starter::step_id);
    stream_->encode();
    status_ = stream_->route(id_);
    if (!status_) {
      dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", Starter::step_id, errno);
      return;
    }
    int pid = pid_;
    status_ = stream_->route(pid);
    if (status_) status_ = stream_->endofrecord(1);
    if (!status_) {
      dprintfx(D_ALWAYS, "%s Could not send master_pid to startd, errno=%d.\n", Starter::step_id, errno);
      return;
    }
    int ack = -1;
    status_ = recv_ack(*stream_, ack);
    if (!status_)
      dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", Starter::step_id, errno);
  }

 private:
  string id_;
  int pid_;
};

// 117: the user's tasks are over.
class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
 public:
  explicit UserTasksTerminatedOutboundTransaction(const string& id)
      : StarterOutboundTransaction(tx::UserTasksTerminatedTx, 10), id_(id) {}
  void do_command() override {
    dprintfx(D_STARTER, "%s Sending UserTasksTerminatedTx to startd.\n", Starter::step_id);
    stream_->encode();
    status_ = stream_->route(id_);
    if (status_) status_ = stream_->endofrecord(1);
    if (!status_) {
      dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", Starter::step_id, errno);
      return;
    }
    int ack = -1;
    status_ = recv_ack(*stream_, ack);
    if (!status_)
      dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", Starter::step_id, errno);
  }

 private:
  string id_;
};

string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
string format(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return string(buf);
}

// write(2) of a text, for children between fork and exec.
void childWrite(int fd, const char* text) {
  if (fd < 0 || text == nullptr) return;
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

// ---- the children --------------------------------------------------------------------------

// One child of the step, with everything its set-up needs copied in before the fork.
class StepChild : public Process {
 public:
  StepChild(SerialMgr* mgr, int stage) : mgr_(mgr), stage_(stage) {}
  ~StepChild() override {
    if (captureFd_ >= 0) close(captureFd_);
  }

  int stage() const { return stage_; }
  // What a stage is called in messages.
  const char* name() const {
    switch (stage_) {
      case SerialMgr::PROLOG: return "prolog";
      case SerialMgr::UE_PROLOG: return "user environment prolog";
      case SerialMgr::CHECKPRIV: return "check privilege program";
      case SerialMgr::MASTER: return "program";
      case SerialMgr::EPILOG: return "epilog";
      case SerialMgr::UE_EPILOG: return "user environment epilog";
      default: return "";
    }
  }
  const string& capturePath() const { return capturePath_; }

  SerialMgr* mgr_;
  int stage_;
  const ChildIdentity* identity_ = nullptr;
  bool asUser_ = false;
  string home_;  // chdir for the administrator's programs
  ArgList env_;
  string programLine_;  // user programs: the line the shell runs
  int captureFd_ = -1;  // standard output and error (prologs), error (checker), report (task)
  string capturePath_;
  string command_;              // the command line a failed exec names
  string socketPath_;           // where a start-up failure is reported (the starter's socket)
  bool startupFailed_ = false;  // the child reported that it could not start
  // Master task only.
  string initialDir_, in_, out_, err_, host_;
  mode_t umask_ = 022;
  std::vector<ProcessLimit*> limits_;
  string stepId_;
  int nice_ = 0;

  int initialize() override {
    switch (stage_) {
      case SerialMgr::PROLOG:
      case SerialMgr::EPILOG:
        setpgid(0, getpid());
        if (identity_->applyInChild(ChildIdentity::CREDENTIALS) != 0) return 255;
        if (chdir(home_.c_str()) != 0) return 255;
        return nullStdio(-1);
      case SerialMgr::UE_PROLOG:
      case SerialMgr::UE_EPILOG:
        setpgid(0, getpid());
        if (identity_->applyInChild(ChildIdentity::CREDENTIALS) != 0) return 1;
        if (stage_ == SerialMgr::UE_PROLOG) return nullStdio(captureFd_);
        return 0;
      case SerialMgr::CHECKPRIV:
        if (identity_->applyInChild(ChildIdentity::CREDENTIALS) != 0) return 1;
        umask(umask_);
        if (chdir("/") != 0) return 1;
        nullStdio(-1);
        dup2(captureFd_, 2);
        return 0;
      case SerialMgr::MASTER: return initMasterTask();
      default: return 1;
    }
  }

  int execIt() override {
    if (asUser_) return qvsetpenv(*identity_, SETPENV_SHELL, env_.argv(), programLine_.c_str());
    return Process::execIt();
  }

  void exec_failure() override {
    const int err = errno;
    // The checker's exit status is its report: 4 is a failed exec, and nothing else is sent.
    if (stage_ == SerialMgr::CHECKPRIV) _exit(4);
    char buf[8192];
    int n =
        snprintf(buf, sizeof buf, "Qorva_starter: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s\n",
                 name(), static_cast<long>(err), strerror(err), command_.c_str());
    // The first word of the command, when it cannot be looked at, is the likely cause.
    const char* b = command_.c_str();
    while (*b == ' ' || *b == '\t') b++;
    const char* e = b;
    while (*e && *e != ' ' && *e != '\t') e++;
    string word(b, static_cast<int>(e - b));
    struct stat st;
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && stat(word.c_str(), &st) != 0) {
      int serr = errno;
      snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "stat check of command \"%s\" returned errno=%ld [%s]\n",
               word.c_str(), static_cast<long>(serr), strerror(serr));
    }
    startupFailure(buf);
  }

  void terminated() override { mgr_->childExited(this); }

 private:
  // Standard input on "/dev/null"; output and error on out (or "/dev/null" when out < 0).
  int nullStdio(int out) {
    int n = ::open("/dev/null", O_RDWR);
    if (n < 0) return 1;
    dup2(n, 0);
    dup2(out >= 0 ? out : n, 1);
    dup2(out >= 0 ? out : n, 2);
    if (n > 2) close(n);
    return 0;
  }

  // Reports a start-up failure to the starter and ends the child. When the starter cannot be
  // told, the report goes to the child's report file (when it has one), so the failure is
  // never taken for the program's own exit status (only the master task has one: the other
  // stages' files hold their output).
  [[noreturn]] void startupFailure(const char* text) {
    if (sendStartupFailure(socketPath_.c_str(), string(text)) != 0 && stage_ == SerialMgr::MASTER)
      childWrite(captureFd_, text);
    _exit(255);
  }

  void openStd(int fd, const string& name, int flags) {
    string path = stdFilePath(initialDir_, name);
    int got = ::open(path.c_str(), flags, 0600);
    if (got < 0) {
      char buf[4096];
      snprintf(buf, sizeof buf, "Qorva_starter: Cannot open file %s in mode %o. errno=%d [%s]\n", path.c_str(), flags,
               errno, strerror(errno));
      startupFailure(buf);
    }
    if (got != fd) {
      dup2(got, fd);
      close(got);
    }
  }

  int initMasterTask() {
    char buf[4096];
    setpgid(0, getpid());
    for (ProcessLimit* l : limits_) {
      string why;
      if (l->set(stepId_.c_str(), "Qorva_starter", why) != 0) {
        snprintf(buf, sizeof buf, "Qorva_starter: Unable to set %s limit for user.\n%s", l->name(), why.c_str());
        startupFailure(buf);
      }
    }
    if (nice_ != 0) nice(nice_);
    if (identity_->applyInChild(ChildIdentity::CREDENTIALS) != 0)
      startupFailure("Qorva_starter: Unable to set uid for user.\n");
    umask(umask_);
    if (access(initialDir_.c_str(), R_OK | X_OK) != 0 || chdir(initialDir_.c_str()) != 0) {
      snprintf(buf, sizeof buf,
               "Qorva_starter: Cannot chdir to initial working directory, %s, on %s. uid=%d "
               "errno=%d [%s]\n",
               initialDir_.c_str(), host_.c_str(), static_cast<int>(geteuid()), errno, strerror(errno));
      startupFailure(buf);
    }
    // The standard files, opened as the user; the report file stays open (close-on-exec).
    for (int fd = 0; fd < 256; fd++)
      if (fd != captureFd_) close(fd);
    if (captureFd_ < 3) {
      int moved = fcntl(captureFd_, F_DUPFD_CLOEXEC, 3);
      captureFd_ = moved;
    }
    openStd(0, in_, O_RDONLY);
    openStd(1, out_, O_WRONLY | O_CREAT | O_TRUNC);
    if (strcmp(err_.c_str(), out_.c_str()) == 0)
      dup2(1, 2);
    else
      openStd(2, err_, O_WRONLY | O_CREAT | O_TRUNC);
    return 0;
  }
};

// ---- the manager ---------------------------------------------------------------------------

SerialMgr::SerialMgr(Job* job) : job_(job) {
  job_->get_ref("SerialMgr");
  void* cursor = nullptr;
  step_ = job_->stepList().getFirstJobStep(cursor);
  env_.initEnv(*step_);
  executeDir_ = param("EXECUTE");
  machine_ = param("LOCAL_MACHINE");
  if (machine_.length() == 0) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    machine_ = host;
  }
}

SerialMgr::~SerialMgr() {
  if (status_ != nullptr) status_->setStatusFile(nullptr);
  for (StepChild* c : children_) delete c;
  job_->rel_ref("SerialMgr");
}

void SerialMgr::report() {
  if (Starter::theStarter == nullptr) return;
  Starter::theStarter->enqueueToStartd(new StarterStatusOutboundTransaction(step_));
}

void SerialMgr::setState(int code) {
  status_->state(code);
  report();
}

int SerialMgr::runJob() {
  // The step's status file, written first by the startd; the starter appends its records.
  store_ = std::make_unique<StatusFileStore>(executeDir_.c_str(), step_->id().c_str());
  if (store_->file().fileExists() == 0) store_->file().create();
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
  Environment::Settings s;
  s.release = qv_release();
  s.commDir = QvNetProcess::theQvNetProcess ? QvNetProcess::theQvNetProcess->commDirectory() : string("");
  s.startdPort = destinationSettings().startdPort;
  s.nice = classNice();
  s.pid = static_cast<int>(getpid());
  s.jobType = jobType();
  env_.initPrologEnv(*step_, s, &store_->file());
  env_.initTaskEnv();
  return runProlog();
}

int SerialMgr::classNice() const {
  // The nice increment of the step's class stanza ("nice"); 0 without one.
  const string& name = step_->stepVars().jobClass;
  if (name.length() == 0) return 0;
  QvConfigRef stanza(QvConfig::get_stanza(name.c_str(), STANZA_CLASS), "SerialMgr::classNice");
  if (stanza.get() == nullptr) return 0;
  string v = stanza.get()->value("nice");
  return v.length() ? atoi(v.c_str()) : 0;
}

int SerialMgr::jobRecovery() {
  dprintfx(D_ALWAYS, "%s Starter is running in recovery mode.\n", Starter::step_id);
  store_ = std::make_unique<StatusFileStore>(executeDir_.c_str(), step_->id().c_str());
  status_ = step_->addMachineStatus(machine_.c_str());
  status_->setStatusFile(store_.get());
  // The status as the earlier starter left it; what came with the step is kept otherwise.
  status_->restoreStatus();
  Credential* c = job_->credential();
  if (c != nullptr && !c->isPrivileged() && ChildIdentity::prepare(static_cast<uid_t>(c->uid), user_) != 0)
    user_ = ChildIdentity();
  if (ChildIdentity::prepare(TovlanUid, admin_) != 0) admin_ = ChildIdentity();
  if (step_->stepVars().shell.length()) user_.shell = step_->stepVars().shell;
  Environment::Settings es;
  es.release = qv_release();
  es.commDir = QvNetProcess::theQvNetProcess ? QvNetProcess::theQvNetProcess->commDirectory() : string("");
  es.startdPort = destinationSettings().startdPort;
  es.nice = classNice();
  es.pid = static_cast<int>(getpid());
  es.jobType = jobType();
  // The job's variables were recorded (103) when the earlier starter set them; recording them
  // again would double every entry the restore below reads back.
  env_.initPrologEnv(*step_, es, nullptr);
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
  // The epilogs the earlier starter still owed (absent records: none owed).
  int owed = 0;
  epilogOwed_ = store_->file().restore(kRecEpilogOwed, &owed) == 0 && owed != 0;
  owed = 0;
  ueEpilogOwed_ = store_->file().restore(kRecUeEpilogOwed, &owed) == 0 && owed != 0;
  // A user environment epilog runs as the user: without a usable identity it cannot run.
  if (ueEpilogOwed_ && (user_.uid == static_cast<uid_t>(-1) || user_.uid == 0)) {
    dprintfx(D_ALWAYS, "%s The user environment epilog cannot run: the step's user is unknown here.\n",
             Starter::step_id);
    ueEpilogOwed_ = false;
  }
  // The epilogs see the environment the step ran with: the user environment prolog's
  // variables (102) and the job's recorded ones (103).
  if ((epilogOwed_ || ueEpilogOwed_) && env_.restore(store_->file()) != 0)
    dprintfx(D_ALWAYS, "%s Environement restore failed, attempting epilogs anyway.\n", Starter::step_id);
  terminated_ = true;
  cleanupJob();
  return 0;
}

void SerialMgr::killLeftGroup() {
  int pgid = 0;
  Credential* c = job_->credential();
  if (store_ == nullptr || c == nullptr || c->isPrivileged()) return;
  if (store_->file().restore(kRecTaskGroup, &pgid) != 0 || pgid <= 1) return;
  // Only a group that still holds a process of the step's user: a reused group id is left.
  bool userProcess = false;
  DIR* d = opendir("/proc");
  while (d != nullptr && !userProcess) {
    struct dirent* e = readdir(d);
    if (e == nullptr) break;
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    struct stat st;
    string proc = string("/proc/") + e->d_name;
    if (stat(proc.c_str(), &st) == 0 && static_cast<int>(st.st_uid) == c->uid && getpgid(pid) == pgid)
      userProcess = true;
  }
  if (d != nullptr) closedir(d);
  if (!userProcess) return;
  dprintfx(D_ALWAYS, "%s Killing process group %d left by the earlier starter.\n", Starter::step_id, pgid);
  ::kill(-pgid, SIGKILL);
  // Gone before the step is reported: wait (bounded) until no process of the group is left.
  for (int i = 0; i < 100 && ::kill(-pgid, 0) == 0; i++) Timer::selectDelay(20);
}

int SerialMgr::openCapture(int stage, string& path) {
  path = executeDir_ + "/." + step_->id() + "." + string(std::to_string(stage).c_str());
  unlink(path.c_str());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && fd < 3) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
  }
  return fd;
}

string SerialMgr::readCapture(const string& path) {
  string out;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out += string(buf, static_cast<int>(n));
  close(fd);
  unlink(path.c_str());
  return out;
}

int SerialMgr::start(StepChild* c) {
  if (Starter::theStarter != nullptr) {
    // The prolog runs before the child socket exists: it reports on the starter's own socket.
    const char* own = Starter::theStarter->netprocessUnixPath();
    c->socketPath_ = c->stage() == PROLOG ? string(own ? own : "") : Starter::theStarter->childSocketPath();
  }
  if (c->command_.length() == 0) c->command_ = c->asUser_ ? user_.shell + " -c " + c->programLine_ : c->programLine_;
  char* argv[] = {const_cast<char*>(c->programLine_.c_str()), nullptr};
  int rc;
  if (c->asUser_) {
    rc = c->spawnv(nullptr, -1, nullptr, "/bin/sh", argv);
  } else {
    rc = c->spawnve(nullptr, -1, nullptr, c->programLine_.c_str(), argv, c->env_.argv());
  }
  if (rc == 0) children_.insert(children_.begin(), c);
  return rc;
}

void SerialMgr::childExited(StepChild* c) {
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
    case UE_EPILOG:
      delete c;
      runEpilog();
      return;
    case EPILOG:
      delete c;
      stepComplete();
      return;
  }
}

void SerialMgr::childStartupFailure(int pid, const string& message) {
  StepChild* c = nullptr;
  for (StepChild* each : children_)
    if (static_cast<int>(each->pid()) == pid) c = each;
  if (c == nullptr) {
    dprintfx(D_ALWAYS, "%s No child process %d of this step: its start-up failure is ignored.\n", Starter::step_id,
             pid);
    return;
  }
  c->startupFailed_ = true;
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

int SerialMgr::runProlog() {
  epilogOwed_ = true;
  int one = 1;
  store_->file().save(kRecEpilogOwed, &one);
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

void SerialMgr::prologExit(StepChild* c) {
  int w = c->waitStatus();
  string path = c->programLine_;
  const bool failedToStart = c->startupFailed_;
  delete c;
  env_.setPrologExitStatus(w, &store_->file());
  // A prolog that never ran is a failed prolog: its report set the step's status.
  if (failedToStart) return runEpilog();
  if (terminated_) return cleanupJob();
  if (w != 0) {
    string msg = WIFEXITED(w) ? format("%s: The prolog program, %s, exited with an exit status of %d.\n",
                                       programName_.c_str(), path.c_str(), WEXITSTATUS(w))
                              : format("%s: The prolog program, %s, was terminated by signal %d.\n",
                                       programName_.c_str(), path.c_str(), WTERMSIG(w));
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

int SerialMgr::continueSetup() {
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
  if (schedd != nullptr) schedd->rel_ref("SerialMgr::continueSetup");
  if (rc != 0) return 1;
  string message;
  if (Starter::theStarter != nullptr &&
      Starter::theStarter->childListenSocket(*step_, user_.uid, user_.gid, message) != 0) {
    stepError(message, Status::REJECTED);
    return 1;
  }
  return runUeProlog();
}

int SerialMgr::fetchCredentials(Machine* schedd) {
  Credential* c = job_->credential();
  if (!(c->flags & (0x1 | 0x4 | Credential::CRED_FROM_SCHEDD))) return 0;
  const int uid = c->uid, gid = c->gid;
  auto* tx = new GetCredentialsOutboundTransaction(step_->id(), c);
  tx->get_ref("SerialMgr::fetchCredentials");
  int rc = schedd != nullptr ? queueSchedd(schedd, tx) : -1;
  bool ok = rc == 0 && tx->succeeded();
  tx->rel_ref("SerialMgr::fetchCredentials");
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

int SerialMgr::masterSetup(Machine* schedd) {
  // Checkpointing is not built, so every step stages its executable into its run directory
  // in the execute directory.
  Task* master = step_->masterTask();
  string name = master->taskVars().executable;
  {
    std::vector<char> copy(name.c_str(), name.c_str() + name.length() + 1);
    name = basename(copy.data());
  }
  if (name.length() == 0 || name == "." || name == ".." || name == "/") {
    stepError(format("%s: Cannot receive executable from Schedd\n", programName_.c_str()), Status::REJECTED);
    return 1;
  }
  runDir_ = executeDir_ + "/" + step_->id();
  dprintfx(D_ALWAYS, "%s run_dir = %s\n", Starter::step_id, runDir_.c_str());
  string executable = runDir_ + "/" + name;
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
  // A staged executable already in place belongs to an earlier run of a checkpointable step;
  // without checkpoints it is refused rather than overwritten.
  struct stat st;
  if (lstat(executable.c_str(), &st) == 0) {
    stepError(format("%1$s: 2512-939 The staged executable %2$s already exists on %3$s for the checkpointable "
                     "job step %4$s.\n",
                     programName_.c_str(), executable.c_str(), machine_.c_str(), step_->id().c_str()),
              Status::REJECTED);
    return 1;
  }
  int fd = openAsUser(user_, executable);
  if (fd < 0) {
    stepError(format("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", programName_.c_str(), executable.c_str(),
                     0101, -fd, strerror(-fd)),
              Status::REJECTED);
    return 1;
  }
  string message;
  string spool = executeDir_ + "/." + step_->id() + ".executable";
  unlink(spool.c_str());
  auto* tx = new GetExecutableOutboundTransaction(step_->id(), fd, executable, spool, &message);
  tx->get_ref("SerialMgr::masterSetup");
  rc = schedd != nullptr ? queueSchedd(schedd, tx) : -1;
  bool ok = rc == 0 && tx->succeeded();
  tx->rel_ref("SerialMgr::masterSetup");
  unlink(spool.c_str());
  // Closed before the task starts: a file open for writing cannot be run.
  close(fd);
  if (!ok) {
    if (message.length() == 0) message = format("%s: Cannot receive executable from Schedd\n", programName_.c_str());
    stepError(message, Status::REJECTED);
    return 1;
  }
  command_ = executable;
  return 0;
}

int SerialMgr::runUeProlog() {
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
  ueEpilogOwed_ = true;
  int one = 1;
  store_->file().save(kRecUeEpilogOwed, &one);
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

void SerialMgr::uePrologExit(StepChild* c) {
  int w = c->waitStatus();
  string path = c->programLine_;
  string out = readCapture(c->capturePath());
  delete c;
  UePrologReader reader([this](const char* v) { env_.addUserVar(v, &store_->file()); });
  reader.feed(out.c_str(), out.length());
  reader.finish();
  env_.setUePrologExitStatus(w, &store_->file());
  if (terminated_) return cleanupJob();
  if (w != 0) {
    string msg = format(
        "%s: The user environment prolog program, %s, exited with an exit "
        "status of %d.\n",
        programName_.c_str(), path.c_str(), WIFEXITED(w) ? WEXITSTATUS(w) : -1);
    status_->setMessage(msg.c_str(), Status::MSG_ERROR);
    status_->state(Status::REMOVED);
    terminated_ = true;
    cleanupJob();
    return;
  }
  runCheckPriv();
}

int SerialMgr::runCheckPriv() {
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

void SerialMgr::checkPrivExit(StepChild* c) {
  int w = c->waitStatus();
  string text = readCapture(c->capturePath());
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

int SerialMgr::setupComplete() {
  setState(Status::READY);
  return runMaster();
}

int SerialMgr::runMaster() {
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
  c->captureFd_ = openCapture(MASTER, c->capturePath_);
  env_.getTaskEnv(c->env_);
  dprintfx(D_STARTER, "%s Using setpenv to start task, \"%s\", for user %s.\n", Starter::step_id, line.c_str(),
           user_.user.c_str());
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
  status_->startTime(qv_time());
  setState(Status::RUNNING);
  if (Starter::theStarter != nullptr)
    Starter::theStarter->enqueueToStartd(
        new MasterTaskStartedOutboundTransaction(step_->id(), static_cast<int>(c->pid())));
  // Every credential failure here ends the step before its task starts, so a running task
  // never has a credential problem to report.
  if (startup_mail::wantsStartupMail(v, false)) sendStartupMail();
  return 0;
}

void SerialMgr::sendStartupMail() {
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

void SerialMgr::masterTaskExit(StepChild* c) {
  int w = c->waitStatus();
  string report = readCapture(c->capturePath());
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
  cleanupJob();
}

void SerialMgr::cleanupJob() {
  if (Starter::theStarter != nullptr)
    Starter::theStarter->enqueueToStartd(new UserTasksTerminatedOutboundTransaction(step_->id()));
  runUeEpilog();
}

void SerialMgr::runUeEpilog() {
  if (!ueEpilogOwed_) return runEpilog();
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

void SerialMgr::runEpilog() {
  ueEpilogOwed_ = false;
  int zero = 0;
  store_->file().save(kRecUeEpilogOwed, &zero);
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
  if (!epilogOwed_) return stepComplete();
  string prog = param("JOB_EPILOG");
  if (prog.length() == 0) {
    dprintfx(D_ALWAYS, "%s Epilog not run, no program was specified.\n", Starter::step_id);
    return stepComplete();
  }
  auto* c = new StepChild(this, EPILOG);
  c->identity_ = &admin_;
  c->home_ = admin_.home.length() ? admin_.home : string("/");
  c->programLine_ = prog;
  env_.getAdminEpilogEnv(c->env_);
  if (start(c) != 0) {
    delete c;
    dprintfx(D_ALWAYS, "%s: Cannot fork process for %s.\n", programName_.c_str(), "epilog");
    return stepComplete();
  }
}

void SerialMgr::recordTaskUsage() {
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

void SerialMgr::stepComplete() {
  if (done_) return;
  done_ = true;
  exitGrace_.cancel();
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  Rusage own;
  if (own.update_rusage(self) == 0) status_->setStarterRusage(own);
  if (preemptedFrom_ >= 0) status_->state(preemptedFrom_);
  epilogOwed_ = false;
  int zero = 0;
  store_->file().save(kRecEpilogOwed, &zero);
  report();
  if (Starter::theStarter != nullptr) Starter::theStarter->exit(0);
}

void SerialMgr::stepError(const string& msg, int code) {
  dprintfx(D_ALWAYS, "%s %s", Starter::step_id, msg.c_str());
  status_->setMessage(msg.c_str(), Status::MSG_ERROR);
  status_->state(code);
  terminated_ = true;
  // No child is alive in any stage that calls this, so the closing runs at once.
  cleanupJob();
}

// ---- orders --------------------------------------------------------------------------------

bool SerialMgr::ignoredWhenTerminated(const char* order) {
  if (status_ == nullptr || !status_->isTerminated()) return false;
  dprintfx(D_STARTER, "%s %s order is being ignored, step is already in a terminated state (%s).\n", Starter::step_id,
           order, Status::stateName(status_->state()));
  return true;
}

void SerialMgr::stepTerminated(const string& msg, int code) {
  if (preemptedFrom_ >= 0) preemptedFrom_ = -1;
  status_->state(code);
  status_->setMessage(msg.c_str(), Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s %s", Starter::step_id, msg.c_str());
  ordered_ = true;
  terminated_ = true;
}

void SerialMgr::vacateOrder() {
  if (status_ == nullptr || ignoredWhenTerminated("Vacate")) return;
  stepTerminated(format("%s: Received vacate order, step will be terminated.\n", programName_.c_str()),
                 Status::VACATED_2);
  terminateStep(SIGTERM);
}

void SerialMgr::removeOrder() {
  if (status_ == nullptr || ignoredWhenTerminated("Remove")) return;
  stepTerminated(format("%s: Received remove order, step will be terminated.\n", programName_.c_str()),
                 Status::REMOVED);
  terminateStep(SIGTERM);
}

void SerialMgr::rejectOrder() {
  if (status_ == nullptr || ignoredWhenTerminated("Reject")) return;
  stepTerminated(format("%s: Received reject order, step will be terminated.\n", programName_.c_str()),
                 Status::REJECTED);
  terminateStep(SIGTERM);
}

void SerialMgr::killOrder() {
  if (status_ == nullptr || ignoredWhenTerminated("Kill")) return;
  stepTerminated(format("%s: Received kill order, step will be terminated.\n", programName_.c_str()), Status::REMOVED);
  terminateStep(SIGQUIT);
}

void SerialMgr::flushOrder() {
  if (status_ == nullptr || ignoredWhenTerminated("Flush")) return;
  if (step_->stepVars().checkpoint == StepVars::CHECKPOINT_NO) {
    stepTerminated(format("%s: Received flush order, step will be terminated.\n", programName_.c_str()),
                   Status::VACATED_2);
    terminateStep(SIGTERM);
    return;
  }
  // A checkpointing step is checkpointed first; checkpoints are not built, so it is vacated.
  dprintfx(D_ALWAYS, "%s Checkpoint before a flush is not built; the step is vacated.\n", Starter::step_id);
  stepTerminated(format("%s: Received flush order, step will be terminated.\n", programName_.c_str()),
                 Status::VACATED_2);
  terminateStep(SIGTERM);
}

void SerialMgr::completeOrder() {
  dprintfx(D_ALWAYS, "%s Received complete job order.\n", Starter::step_id);
  if (status_ == nullptr || ignoredWhenTerminated("Complete")) return;
  if (preemptedFrom_ >= 0) preemptedFrom_ = -1;
  status_->state(Status::COMPLETED);
  ordered_ = true;
  terminated_ = true;
  terminateStep(SIGTERM);
}

void SerialMgr::suspendOrder() {
  dprintfx(D_ALWAYS, "%s Received suspend order.\n", Starter::step_id);
  if (status_ == nullptr || ignoredWhenTerminated("Suspend")) return;
  if (children_.empty()) {
    dprintfx(D_STARTER, "%s Suspending step with no active processes, state is %s.\n", Starter::step_id,
             Status::stateName(status_->state()));
  } else {
    dprintfx(D_STARTER, "%s Suspending step with active process count = %d.\n", Starter::step_id, processCount());
    signalStep(SIGSTOP);
  }
  if (status_->state() != Status::SUSPENDED) status_->state(Status::SUSPENDED);
}

void SerialMgr::resumeOrder() {
  dprintfx(D_ALWAYS, "%s Received resume order.\n", Starter::step_id);
  if (status_ == nullptr || ignoredWhenTerminated("Resume")) return;
  if (children_.empty()) {
    dprintfx(D_STARTER, "%s Resuming step with no active processes, state is %s.\n", Starter::step_id,
             Status::stateName(status_->state()));
  } else {
    dprintfx(D_STARTER, "%s Resuming step with active process count = %d.\n", Starter::step_id, processCount());
    signalStep(SIGCONT);
  }
  if (status_->state() == Status::SUSPENDED) {
    int back = status_->previousState();
    status_->state(back);
    status_->clearMessages();
    dprintfx(D_ALWAYS, "%s Step status changed from %s to %s.\n", Starter::step_id,
             Status::stateName(Status::SUSPENDED), Status::stateName(back));
  }
}

void SerialMgr::preemptOrder() {
  dprintfx(D_STARTER, "%s Received PREEMPT JOB command.\n", Starter::step_id);
  if (status_ == nullptr || status_->isTerminated() || preemptedFrom_ >= 0) return;
  preemptedFrom_ = status_->state();
  if (!children_.empty()) signalStep(SIGSTOP);
  setState(Status::PREEMPTED);
}

void SerialMgr::unpreemptOrder() {
  dprintfx(D_STARTER, "%s Received RESUME JOB command.\n", Starter::step_id);
  if (status_ == nullptr || preemptedFrom_ < 0) return;
  int back = preemptedFrom_;
  preemptedFrom_ = -1;
  if (!children_.empty()) signalStep(SIGCONT);
  status_->state(back);
  if (!status_->isTerminated()) report();
}

void SerialMgr::limitExceeded(int type, const QvLimit& limit) {
  if (type < 0 || type > 5) return;
  const char* label = limit.name();
  bool hard = type % 2 == 0;
  if (status_ == nullptr || status_->isTerminated()) {
    dprintfx(D_STARTER,
             "%s %s %s limit has been exceeded but is being ignored because step is already in a terminated "
             "state (%s).\n",
             Starter::step_id, hard ? "hard" : "soft", label,
             status_ != nullptr ? Status::stateName(status_->state()) : "UNKNOWN");
    return;
  }
  long long soft = static_cast<long long>(limit.soft()), hardv = static_cast<long long>(limit.hard());
  if (hard) {
    stepTerminated(format("%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName_.c_str(), label,
                          soft, hardv),
                   Status::REMOVED);
    terminateStep(SIGKILL);  // a serial step's hard limit signal
    return;
  }
  string msg = format("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName_.c_str(), label,
                      soft, hardv);
  status_->setMessage(msg.c_str(), Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s %s", Starter::step_id, msg.c_str());
  // A task that dies of the SIGXCPU sent here was ended by this system, not by its own limit.
  if (!children_.empty()) softLimitSignalled_ = true;
  if (children_.empty())
    terminateStep(SIGXCPU);
  else
    signalMaster(SIGXCPU);
}

void SerialMgr::limitSignalEnd(int sig) {
  if (sig == SIGXCPU && softLimitSignalled_) {
    // The soft limit this starter signalled ended the task; its message is already set.
    status_->state(Status::REMOVED);
    return;
  }
  // The kernel's own process limit (cpu_limit, file_limit) ended the task.
  const bool cpu = sig == SIGXCPU;
  const QvLimit& l = cpu ? static_cast<const QvLimit&>(step_->stepVars().cpuLimit)
                         : static_cast<const QvLimit&>(step_->stepVars().fileLimit);
  const char* label = cpu ? "cpu" : "file";
  long long soft = static_cast<long long>(l.soft()), hard = static_cast<long long>(l.hard());
  string msg =
      format("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName_.c_str(), label, soft, hard);
  status_->setMessage(msg.c_str(), Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", Starter::step_id, label, soft,
           hard);
  status_->state(Status::COMPLETED);
}

void SerialMgr::terminateStep(int sig) {
  if (children_.empty()) {
    dprintfx(D_STARTER, "%s Terminating step with no active processes, state is %s.\n", Starter::step_id,
             Status::stateName(status_->state()));
    // Only a step between stages (none of its children alive) closes at once; a stage
    // whose child has ended goes on through its exit operation, which sees terminated_.
    return;
  }
  dprintfx(D_STARTER, "%s Terminating step with active process count = %d.\n", Starter::step_id, processCount());
  // The user's programs get their signal; the administrator's prolog and epilog, and the
  // checker, are left to finish so the closing stages still run in order.
  for (StepChild* c : children_) {
    if (c->stage() != MASTER && c->stage() != UE_PROLOG && c->stage() != UE_EPILOG) continue;
    const char* what = c->stage() == MASTER ? "the master task" : "the user environment";
    dprintfx(D_ALWAYS, "%s Sending signal %d to %s process (%d).\n", Starter::step_id, sig, what,
             static_cast<int>(c->pid()));
    c->killGroup(sig);
    // A stopped task must run to see the signal.
    c->killGroup(SIGCONT);
  }
  exitGrace_.start();
}

void SerialMgr::killStep() {
  dprintfx(D_ALWAYS, "%s Timer waiting for all processes to terminated has expired.\n", Starter::step_id);
  for (StepChild* c : children_) {
    if (c->stage() != MASTER && c->stage() != UE_PROLOG && c->stage() != UE_EPILOG) continue;
    dprintfx(D_ALWAYS, "%s Sending signal %d to the master task process (%d).\n", Starter::step_id, SIGKILL,
             static_cast<int>(c->pid()));
    c->killGroup(SIGKILL);
  }
}

void SerialMgr::signalStep(int sig) {
  for (StepChild* c : children_) {
    dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", Starter::step_id, sig,
             c->stage() == MASTER ? "master task" : "step", static_cast<int>(c->pid()));
    if (c->stage() == CHECKPRIV)
      c->kill(sig);
    else
      c->killGroup(sig);
  }
}

void SerialMgr::signalMaster(int sig) {
  for (StepChild* c : children_) {
    if (c->stage() != MASTER) continue;
    dprintfx(D_ALWAYS, "%s Sending signal %d to the master task process (%d).\n", Starter::step_id, sig,
             static_cast<int>(c->pid()));
    c->killGroup(sig);
  }
}

#include "starter/Starter.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "qvapi/base/version.h"
#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/Destinations.h"
#include "starter/CoreDump.h"
#include "starter/ParallelMgr.h"
#include "starter/SerialMgr.h"
#include "starter/StarterTransactions.h"

Starter* Starter::theStarter = nullptr;
const char* Starter::step_id = "<Uninitialized Job>";

namespace {

constexpr int kDefaultPollingMs = 5000;

// The words of a configuration list (blanks or commas between them).
std::vector<string> words(const string& text) {
  std::vector<string> out;
  const char* p = text.c_str();
  while (*p) {
    while (*p == ' ' || *p == ',' || *p == '\t') p++;
    const char* b = p;
    while (*p && *p != ' ' && *p != ',' && *p != '\t') p++;
    if (p > b) out.push_back(string(b, static_cast<int>(p - b)));
  }
  return out;
}

void printVersion(const char* program) {
  printf("%-16s %s  %s  %s  %s  %d\n", program, qv_release(), qv_build_level(), qv_build_date(), qv_os_text(), 131);
  fflush(stdout);
}

}  // namespace

int OrphanTimerEvent::post_ready() {
  if (starter_ != nullptr) starter_->check_orphan();
  return 0;
}

Starter::Starter() : QvSingleNetProcess(2), orphanEvent_(this), parentAtStart_(getppid()) { theStarter = this; }

bool Starter::orphaned() const {
  pid_t parent = getppid();
  return parent == 1 || parent != parentAtStart_;
}

Starter::~Starter() {
  orphanTimer_.cancel();
  // The child socket's record must outlive its listener.
  stopListeners(1000);
  jobMgr_.reset();
  if (job_ != nullptr) job_->rel_ref("Starter");
  if (theStarter == this) theStarter = nullptr;
}

const char* Starter::myName() { return starterName; }
const char* Starter::myDCEName() { return starterName_DCE; }

int Starter::initialize(int argc, char** argv) {
  int rc = QvSingleNetProcess::initialize(argc, argv);
  setForeground(true);
  setsid();
  // Not 0: files the starter itself makes must not be writable by everyone. The step's own
  // mask is applied in the task and the checker.
  umask(022);
  if (parseStarterOptions(argc, argv, options_) != 0) {
    usage();
    ::exit(kExitUsage);
  }
  if (options_.version) {
    printVersion(programName().c_str());
    ::exit(kExitVersion);
  }
  return rc;
}

void Starter::initCommandTable() { fillStarterCommandTable(commandTable()); }

void Starter::usage() {
  fprintf(stderr, "Usage: %s [-p int] [-v] [-c <directory>]\n", programName().c_str());
  dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-p int] [-v] [-c <directory>]\n", programName().c_str());
}

int Starter::config() {
  int rc = QvSingleNetProcess::config();
  if (rc < 0) return rc;
  {
    string log;
    form_logfilename(log);
    string why;
    const string coreDir = options_.coreGiven ? options_.coreDir : string();
    if (setCoreDumpHandlers(coreDir, log, TovlanUid, TovlanGid, why) != 0)
      dprintfx(D_ALWAYS, "No core dumps will be written (core directory \"%s\": %s).\n", coreDir.c_str(), why.c_str());
  }
  switch (checkStarterProtocol(options_)) {
    case kExitNoProtocol:
      dprintfx(D_ALWAYS, "Startd protocol version was not passed. Exiting\n");
      ::exit(kExitNoProtocol);
    case kExitProtocolNotNumeric:
      dprintfx(D_ALWAYS, "Non-numeric startd protocol version\"%s\" was passed. Exiting\n", options_.protocol.c_str());
      ::exit(kExitProtocolNotNumeric);
    case kExitProtocolMismatch:
      dprintfx(D_ALWAYS,
               "Startd protocol version \"%s\" does not match starter protocol version \"%d\". "
               "Exiting\n",
               options_.protocol.c_str(), kStarterProtocol);
      ::exit(kExitProtocolMismatch);
    default: dprintfx(D_STARTER, "Startd protocol version \"%s\" passed.\n", options_.protocol.c_str());
  }
  string configured = commDirectory();
  if (options_.commGiven && options_.commDir.length() > 0) {
    dprintfx(D_STARTER, "Startd communication directory \"%s\" passed.\n", options_.commDir.c_str());
    if (strcmp(options_.commDir.c_str(), configured.c_str()) != 0) {
      reportCommDirError(configured);
      dprintfx(D_ALWAYS, "Starter exiting\n");
      ::exit(kExitCommDir);
    }
  }
  // The local startd listens on its Unix stream socket in the communication directory.
  DestinationSettings d = destinationSettings();
  loadDestinationSettings(d);
  d.startdUnixPath = configured + "/" + StartdUnixStreamFileName;
  setDestinationSettings(d);
  if (!options_.stepGiven) enableOrphanTimer();
  dprintfx(D_ALWAYS, "%s ********** STARTER starting up ***********\n", step_id);
  return 0;
}

void Starter::reportCommDirError(const string& configured) {
  dprintfx(D_STARTER, "Reporting communication directory inconsistency to administrators.\n");
  string mailProgram = param("MAIL_PROGRAM");
  if (mailProgram.length() > 0) LocalMailer::setProgram(mailProgram.c_str());
  string machine = param("LOCAL_MACHINE");
  if (machine.length() == 0) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    machine = host;
  }
  string recipients;
  for (const string& a : words(param("QORVA_ADMIN"))) recipients += a + " ";
  char l1[2048], l2[512], l3[512];
  snprintf(l1, sizeof l1,
           "The communication directory, \"%s\",  in use by startd on \"%s\", is inconsistent "
           "with the communication directory, \"%s\", specified by the \"COMM\" keyword in the "
           "configuration file.\n",
           options_.commDir.c_str(), machine.c_str(), configured.c_str());
  snprintf(l2, sizeof l2, "Starter processes cannot run on %s with this inconsistency.\n", machine.c_str());
  snprintf(l3, sizeof l3,
           "Either the \"COMM\" keyword in the configuration file must be changed, or Qorvane "
           "must be recycled on %s\n",
           machine.c_str());
  LocalMailer mail;
  mail.initialize(recipients.c_str(), "", "Qorvane Problem\n");
  for (const char* l : {l1, l2, l3}) {
    dprintfx(D_ALWAYS, "%s", l);
    mail.append_line("%s", l);
  }
  mail.send();
}

const char* Starter::netprocessUnixPath() {
  if (unixPath_.length() == 0 && commDirectory().length() > 0) {
    char tail[64];
    snprintf(tail, sizeof tail, "/.%d_startd_sun", static_cast<int>(getpid()));
    unixPath_ = commDirectory() + tail;
  }
  return unixPath_.length() ? unixPath_.c_str() : nullptr;
}

void Starter::form_logfilename(string& name) {
  if (logFileName_.length() == 0) {
    string path = param("STARTER_LOG");
    if (path.length() > 0) {
      char tail[32];
      snprintf(tail, sizeof tail, ".%d", static_cast<int>(getpid()));
      logFileName_ = path + tail;
    }
  }
  name = logFileName_;
}

const char* Starter::get_debugflags() {
  debugFlags_ = param("STARTER_DEBUG");
  return debugFlags_.c_str();
}

long Starter::get_max_log_size() {
  string v = param("MAX_STARTER_LOG");
  return v.length() ? atol(v.c_str()) : 64000;
}

int Starter::get_trunc_on_open() { return param_has_value_ic("TRUNC_STARTER_LOG_ON_OPEN", "true"); }

int Starter::init_userid() {
  // Records the administrative account's names and ids only: the starter keeps uid 0 and
  // takes on other identities in its children alone.
  return QvSingleNetProcess::init_userid();
}

int Starter::startThreads() {
  int rc = QvSingleNetProcess::startThreads();
  if (rc < 0) return rc;
  if (options_.stepGiven) {
    job_ = new Job();
    job_->get_ref("Starter");
    auto* tx = new SendJobStepOutboundTransaction(job_, options_.stepId);
    if (enqueueToStartd(tx) != 0) {
      dprintfx(D_ALWAYS, "Cannot receive job data from Startd. Exiting\n");
      exit(kExitNoJob);
      return -1;
    }
    processJob();
  } else {
    auto* tx = new AvailableStarterOutboundTransaction();
    if (enqueueToStartd(tx) != 0) {
      dprintfx(D_ALWAYS, "Cannot send starter available to Startd. Exiting\n");
      exit(kExitNotAnnounced);
      return -1;
    }
  }
  return 0;
}

int Starter::enqueueToStartd(OutboundTransAction* tx) {
  // The startd hears of nothing the step's status file does not hold yet.
  if (jobMgr_) jobMgr_->flushStatus();
  returnCode_ = 0;
  tx->get_ref(nullptr);
  dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", __PRETTY_FUNCTION__, tx->display_ref());
  int rc = queueLocalStartd(tx);
  if (rc < 0) returnCode_ = 1;
  if (returnCode_ == 2) {
    disableLocalStartdQueue();
    returnCode_ = 0;
    if (queueLocalStartd(tx) < 0) returnCode_ = 1;
  }
  dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", __PRETTY_FUNCTION__,
           tx->display_ref() - 1);
  tx->rel_ref(nullptr);
  // A failure on the fresh queue is a failure too: reporting it as success would let the
  // starter run on as if the startd had heard it.
  return returnCode_ != 0 ? 1 : 0;
}

void Starter::assignJob(Job* job) {
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "The job is not valid. Exiting\n");
    exit(kExitNoJob);
    return;
  }
  if (job_ != nullptr) job_->rel_ref("Starter");
  job_ = job;
  job_->get_ref("Starter");
  void* cursor = nullptr;
  Step* step = job_->stepList().getFirstJobStep(cursor);
  if (step == nullptr || step->id().length() == 0) {
    dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
    exit(kExitEmptyStepId);
    return;
  }
  options_.stepId = step->id();
  orphanTimer_.cancel();
  processJob();
}

void Starter::processJob() {
  void* cursor = nullptr;
  Step* step = job_ ? job_->stepList().getFirstJobStep(cursor) : nullptr;
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
    exit(kExitNoJob);
    return;
  }
  // The short step id: the first label of the schedd host, the job number, the step number.
  string host = job_->scheddHost();
  const char* dot = strchr(host.c_str(), '.');
  string first = dot ? string(host.c_str(), static_cast<int>(dot - host.c_str())) : host;
  char buf[512];
  snprintf(buf, sizeof buf, "%s.%d.%d", first.c_str(), job_->number(), step->number());
  stepIdText_ = buf;
  step_id = stepIdText_.c_str();
  jobMgrStarted_ = true;
  const bool parallel = step->type == Step::PARALLEL;
  if (options_.recovery) {
    if (parallel)
      jobMgr_ = std::make_unique<ParallelMgr>(job_, this);
    else
      jobMgr_ = std::make_unique<SerialMgr>(job_, this);
    jobMgr_->jobRecovery();
    return;
  }
  if (step->type != Step::SERIAL && step->type != Step::GRIDFRAME && !parallel) {
    dprintfx(D_ALWAYS, "%s Step %s is of a type this starter does not run (%d). Exiting\n", step_id, step->id().c_str(),
             step->type);
    exit(kExitNoJob);
    return;
  }
  if (parallel)
    jobMgr_ = std::make_unique<ParallelMgr>(job_, this);
  else
    jobMgr_ = std::make_unique<SerialMgr>(job_, this);
  jobMgr_->runJob();
}

int Starter::childListenSocket(const Step& step, uid_t uid, gid_t gid, string& message) {
  // One per step: the listener in force keeps its record.
  if (childSocketPath_.length() > 0) return 0;
  const string id = step.id();
  string path = commDirectory() + "/." + id + "_child_sun";
  int rc = -EINVAL;
  // A step id is a name in the communication directory, never a path out of it.
  if (id.length() > 0 && strchr(id.c_str(), '/') == nullptr && strstr(id.c_str(), "..") == nullptr) {
    childSocket_ = std::make_unique<UnixListenInfo>(path, uid, gid);
    rc = enableUnixConnection(childSocket_.get());
  }
  if (rc < 0) {
    char buf[2048];
    snprintf(buf, sizeof buf, "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
             programName().c_str(), path.c_str(), -rc, strerror(-rc));
    message = buf;
    return 1;
  }
  childSocketPath_ = path;
  return 0;
}

void Starter::enableOrphanTimer() {
  orphanTimer_.cancel();
  int seconds = paramInt("POLLING_FREQUENCY", 0);
  int64_t ms = static_cast<int64_t>(seconds) * 1000;
  if (ms <= 0) {
    dprintfx(D_ALWAYS, "The \"%s\" value (%d) is not valid. Using default %d milliseconds.\n", "POLLING_FEQUENCY", 0,
             kDefaultPollingMs);
    ms = kDefaultPollingMs;
  }
  orphanTimer_.enable(ms, &orphanEvent_);
}

void Starter::check_orphan() {
  if (job_ != nullptr && jobMgrStarted_) {
    orphanTimer_.cancel();
    return;
  }
  if (orphaned()) {
    dprintfx(D_ALWAYS | D_NLS, 28, 78, "%1$s: 2539-452 %2$s is orphaned! Exiting...\n", myName(),
             programName().c_str());
    removeLogFile();
    exit(0);
    return;
  }
  enableOrphanTimer();
}

void Starter::removeLogFile() {
  if (logFileName_.length() > 0) unlink(logFileName_.c_str());
}

void Starter::exit(int status) {
  // The framework's main calls exit again when the dispatcher ends; the first status wins.
  if (exiting_) return QvSingleNetProcess::exit(status);
  exiting_ = true;
  if (jobMgr_) jobMgr_->flushStatus();
  dprintfx(D_ALWAYS, "%s ********** STARTER exiting ***************\n", step_id);
  orphanTimer_.cancel();
  // No child of the step is left to report on the child socket.
  if (childSocketPath_.length() > 0) unlink(childSocketPath_.c_str());
  // Nor a launcher's connection to pass on.
  if (baseSocketPath_.length() > 0) unlink(baseSocketPath_.c_str());
  QvSingleNetProcess::exit(status);
}

// The signals of the startd are the step's orders once a step manager exists.
void Starter::handleSigcont() {
  if (jobMgrStarted_ && jobMgr_) jobMgr_->resumeOrder();
}
void Starter::handleSighup() {
  if (jobMgrStarted_) {
    if (jobMgr_) jobMgr_->rejectOrder();
    return;
  }
  if (options_.stepGiven || job_ != nullptr) return;
  init_params();
  enableOrphanTimer();
  dprintfx(D_ALWAYS, "%s ********** STARTER reconfig ***********\n", step_id);
}
void Starter::handleSigint() {
  if (jobMgrStarted_) {
    if (jobMgr_) jobMgr_->removeOrder();
    return;
  }
  dprintfx(D_ALWAYS, "STARTER received SIGINT before Job Manager is created.Exiting\n");
  exit(0);
}
void Starter::handleSigquit() {
  if (jobMgrStarted_) {
    if (jobMgr_) jobMgr_->killOrder();
    return;
  }
  dprintfx(D_ALWAYS, "STARTER received SIGQUIT before Job Manager is created.Exiting\n");
  exit(0);
}
void Starter::handleSigterm() {
  if (jobMgrStarted_) {
    if (jobMgr_) jobMgr_->vacateOrder();
    return;
  }
  removeLogFile();
  exit(0);
}
void Starter::handleSigtstp() {
  if (jobMgrStarted_ && jobMgr_) jobMgr_->vacateOrder();
}
void Starter::handleSigusr1() {
  if (jobMgrStarted_ && jobMgr_) jobMgr_->suspendOrder();
}
void Starter::handleSigusr2() {
  if (jobMgrStarted_ && jobMgr_) jobMgr_->flushOrder();
}

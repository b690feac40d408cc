#include "startd/Startd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "qvapi/base/Clock.h"
#include "qvapi/base/hostname.h"
#include "qvapi/base/version.h"
#include "qvapi/config/ConfigLines.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ProgramConfig.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/config/Ports.h"
#include "qvapi/config/param.h"
#include "qvapi/element/Factory.h"
#include "qvapi/element/QvType.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Parser.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/log/versionline.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Usage.h"
#include "qvapi/process/ChildIdentity.h"
#include "qvapi/process/ChildRemove.h"
#include "qvapi/process/LocalMailer.h"
#include "startd/ExecuteDir.h"
#include "startd/Gee.h"
#include "startd/IoErrorMail.h"
#include "startd/StartdSwitchAdapters.h"
#include "qvapi/process/Process.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Timer.h"
#include "qvapi/thread/Thread.h"
#include "startd/LocalMachine.h"
#include "qvapi/machine/QvMachineExpr.h"
#include "startd/StartdMachine.h"
#include "startd/StartdCpuAffinity.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/config/QvCluster.h"
#include "startd/StartdScans.h"
#include "startd/StartdCommands.h"
#include "startd/StartdCommandsReports.h"
#include "startd/StartdEnviron.h"
#include "startd/StartdStep.h"
#include "startd/StartdStepOutbound.h"
#include "startd/StepCompletion.h"
#include "startd/StarterProcess.h"
#include "startd/StepIdCheck.h"
#include "startd/TimerPeriods.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/lib/LibraryHooks.h"

Startd* Startd::theStartd = nullptr;

// The poll timer: the orphan check, then one poll.
class Startd::ContextTimer : public IntervalTimer {
 public:
  explicit ContextTimer(Startd& s) : s_(s) {}
  void IntervalAction() override {
    s_.check_orphan();
    s_.updateContext();
  }

 private:
  Startd& s_;
};

// The accounting sweep (JOB_ACCT_Q_POLICY, while job accounting is on): an AcctUpdate with
// fresh usage for every step with a starter.
class Startd::AcctTimer : public IntervalTimer {
 public:
  explicit AcctTimer(Startd& s) : s_(s) {}
  void IntervalAction() override {
    if (!s_.shuttingDownStartd()) s_.starterTable().send_acct_totals();
  }

 private:
  Startd& s_;
};

// The limit sweep (JOB_LIMIT_POLICY): the task CPU limits of every step.
class Startd::LimitTimer : public IntervalTimer {
 public:
  explicit LimitTimer(Startd& s) : s_(s) {}
  void IntervalAction() override {
    if (!s_.shuttingDownStartd()) s_.starterTable().job_limit_check();
  }

 private:
  Startd& s_;
};

// The hourly look at the terminated-steps directory: its re-sends are later work.
class Startd::TerminatedJobTimer : public IntervalTimer {
 public:
  explicit TerminatedJobTimer(Startd& s) : s_(s) {}
  void IntervalAction() override { terminatedScan(s_); }

 private:
  Startd& s_;
};

namespace {

// Prints one catalogued line on standard output (the "-v" and usage lines).
template <class... A>
void printToStdout(int set, int number, const char* fmt, A... args) {
  Printer old = Printer::defPrinter();
  Printer::setDefPrinter(Printer(new QvPrinter(new PrinterToStdout(), D_ALWAYS)));
  dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, set, number, fmt, args...);
  Printer::flushPrint();
  fflush(stdout);
  Printer::setDefPrinter(old);
}

}  // namespace

Startd::Startd() : QvNetProcess(1) {
  theStartd = this;
  context_timer = std::make_unique<ContextTimer>(*this);
  // Each timer works on this object; the destructor stops them before anything goes.
  acct_timer = std::make_unique<AcctTimer>(*this);
  limit_timer = std::make_unique<LimitTimer>(*this);
  terminated_job_timer = std::make_unique<TerminatedJobTimer>(*this);
  starterTable_.setHooks(starterTableHooks());
  SwitchFaults::Hooks sw;
  sw.newMailer = [] { return std::unique_ptr<Mailer>(new LocalMailer()); };
  sw.drain = [this] { starterTable_.drain(1); };
  sw.resume = [this] { starterTable_.resumeStartdOnAdapterRecovery(); };
  switchFaults_.setHooks(sw);
  AdapterEvents::Hooks ev;
  ev.dynamicMachine = [] { return static_cast<QvDynamicMachine*>(nullptr); };
  ev.setReconfigAdapters = [this] { set_reconfig_adapters(); };
  ev.wakePoll = [this] { wakePoll(true); };
  ev.startThread = [](void (*fn)(void*), void* arg, const char* name) {
    return Thread::start(ThreadAttrs(), fn, arg, 0, name);
  };
  adapterEvents_.setHooks(ev);
}

StarterTable::Hooks Startd::starterTableHooks() {
  StarterTable::Hooks h;
  h.wakePoll = [this](bool report) { wakePoll(report); };
  h.checkpointSupported = [this] { return checkpointSupported(); };
  h.jobMatch = [this](StartdStep* step) { return jobMatch(step) != 0; };
  h.executeDirectory = [this] { return executeDirectory(); };
  h.shuttingDown = [this] { return shuttingDownStartd(); };
  h.cleanStarterLog = [this](pid_t pid) { clean_starter_log(pid); };
  h.spawnStarter = []() -> StarterProcess* {
    auto* p = new StarterProcess();
    if (p->exec_starter() >= 1) return p;
    delete p;
    return nullptr;
  };
  h.accountingFlags = [this] { return accountingFlags(); };
  h.scaleUsage = [this](rusage64& ru) { cpuscaleRusage(&ru, machineFactor()); };
  h.resumed = [this] {
    ioErrorReported_.store(false);
    switchFaults_.resumed();
  };
  h.jobStarted = [this](StartdStep* step) {
    Gee* gee = acquireGee();
    if (gee == nullptr) return;
    Gee::newStepThread(step);
    gee->rel_ref(__PRETTY_FUNCTION__);
  };
  return h;
}

Startd::~Startd() {
  shutting_down.store(true);
  context_timer->stop();
  acct_timer->stop();
  limit_timer->stop();
  terminated_job_timer->stop();
  starterTable_.stopPrestarters();
  Gee* gee = nullptr;
  {
    MutexLock g(geeMu_);
    gee = gee_;
    gee_ = nullptr;
  }
  if (gee != nullptr) gee->rel_ref(__PRETTY_FUNCTION__);
  if (theStartd == this) theStartd = nullptr;
  releaseLocalMachine();
}

// ---- options and the command table -----------------------------------------------------------

void Startd::usage() {
  printToStdout(28, 41, "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n", programName().c_str(),
                programName().c_str());
  exit(1);
}

int Startd::initialize(int argc, char** argv) {
  QvNetProcess::initialize(argc, argv);
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (a[0] != '-') continue;
    if (strlen(a) > 2 || a[1] == '\0') {
      usage();
      return -1;
    }
    switch (a[1]) {
      case 'C':
        if (i + 1 < argc) setConfigName(argv[++i]);
        break;
      case 'c':
        if (i + 1 < argc) commOption_ = argv[++i];
        break;
      case 'd': startDrained_.store(true); break;
      case 'f': setForeground(true); break;
      case 'i': i++; break;
      case 'v':
        printToStdout(1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", programName().c_str(), qv_release(),
                      qv_build_level(), qv_build_date(), qv_os_text(), QV_PROTOCOL_VERSION);
        exit(0);
        return -1;
      default: usage(); return -1;
    }
  }
  return 0;
}

void Startd::initCommandTable() {
  fillStartdCommandTable(commandTable());
  // The library's matrix transactions reach this daemon through its hooks.
  LibraryHooks hooks;
  hooks.newGangSchedulingMatrix = [this](GangSchedulingMatrix* m) { newGangSchedulingMatrix(m); };
  hooks.cancelGangSchedulingMatrix = [this](int64_t id) { cancelGangSchedulingMatrix(static_cast<long>(id)); };
  hooks.gangMatrixNotReceived = [this](int number) { gangMatrixNotReceived(number); };
  setLibraryHooks(hooks);
}

Gee* Startd::acquireGee() {
  MutexLock g(geeMu_);
  if (gee_ != nullptr) gee_->get_ref(QV_FUNC_NAME);
  return gee_;
}

void Startd::configureGee(ConfigSet* set) {
  // The engine has work only when machines offer more than one time slice (GANG_MAX_MPL): with
  // one slice every step runs in it, and the matrices are only kept ("no GEE is present").
  const bool gangScheduler = set->cluster().sched_type() == SCHED_GANG;
  const bool gang = gangScheduler && set->fileInt("GANG_MAX_MPL") > 1;
  const int slice = std::max(1, set->fileInt("GANG_TIME_SLICE"));
  Gee* gone = nullptr;
  {
    MutexLock g(geeMu_);
    if (gang && gee_ == nullptr) {
      // A new engine has no matrix yet: the next report asks for this machine's.
      gangMatrixWanted_.store(true);
      gee_ = Gee::get(machineName_, slice);
      gee_->setSliceSeconds(slice);
      dprintfx(D_ALWAYS, "%s: Gang execution engine started, time slices of %d seconds\n", QV_FUNC_NAME, slice);
    } else if (gang) {
      gee_->setSliceSeconds(slice);
    } else if (gee_ != nullptr) {
      gone = gee_;
      gee_ = nullptr;
      dprintfx(D_ALWAYS, "%s: Gang execution engine stopped: %s\n", QV_FUNC_NAME,
               gangScheduler ? "machines offer one time slice" : "the scheduler is not the gang scheduler");
    }
  }
  if (gone != nullptr) gone->rel_ref(QV_FUNC_NAME);
}

void Startd::newGangSchedulingMatrix(GangSchedulingMatrix* m) {
  if (m != nullptr) gangMatrixWanted_.store(false);
  if (Gee* gee = acquireGee()) {
    dprintfx(D_FULLDEBUG, "%s: Gang Scheduling Matrix received by Startd\n", QV_FUNC_NAME);
    gee->newGangSchedulingMatrix(m);
    gee->rel_ref(QV_FUNC_NAME);
    return;
  }
  dprintfx(D_ALWAYS, "%s: Gang Scheduling Matrix received by Startd but no GEE is present\n", QV_FUNC_NAME);
  if (m == nullptr) return;
  const int kept = gangMatrices_.keep(m);
  dprintfx(D_FULLDEBUG, "%s: gang matrix %lld kept (%d kept)\n", QV_FUNC_NAME, static_cast<long long>(m->id()), kept);
}

void Startd::gangMatrixNotReceived(int number) {
  dprintfx(D_ALWAYS,
           "%s: a gang matrix sent to this startd (%d) was lost; the next machine report asks for them again\n",
           QV_FUNC_NAME, number);
  gangMatrixWanted_.store(true);
}

void Startd::cancelGangSchedulingMatrix(long id) {
  if (Gee* gee = acquireGee()) {
    dprintfx(D_FULLDEBUG, "%s: Cancel Gang Scheduling Matrix command received by Startd for: %ld\n", QV_FUNC_NAME, id);
    gee->cancelGangSchedulingMatrix(id);
    gee->rel_ref(QV_FUNC_NAME);
    return;
  }
  dprintfx(D_ALWAYS, "%s: Cancel Gang Scheduling Matrix command received by Startd but no GEE is present\n",
           QV_FUNC_NAME);
  if (gangMatrices_.cancel(id) == 1)
    dprintfx(D_FULLDEBUG, "%s: gang matrix %ld dropped (%d kept)\n", QV_FUNC_NAME, id,
             static_cast<int>(gangMatrices_.ids().size()));
}

const string& Startd::commDirectory() {
  if (commOption_.length() > 0) return commOption_;
  return QvNetProcess::commDirectory();
}

// ---- configuration ----------------------------------------------------------------------------

ConfigSet* Startd::allocateConfig() { return new QvConfigStart(); }

int Startd::config() {
  // Every step the library decodes in the startd is the startd's own record.
  Factory::registerAlloc(QV_Step, &StartdStep::createStartdStep);
  CpuManager::registerAlloc(&StartdCpuManager::allocCpuMgr);
  McmManager::registerAlloc(&StartdMcmManager::allocMcmMgr);
  if (QvNetProcess::config() < 0) return -1;
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "**          QORVA_STARTD STARTING UP          **\n");
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "\n");
  QvConfig::Terse = 1;
  // The terminated-steps directory must exist before any step can end.
  terminated_dir = executeDirectory() + "/terminated";
  struct stat st;
  if (stat(terminated_dir.c_str(), &st) != 0 && mkdir(terminated_dir.c_str(), 0755) != 0) {
    dprintfx(D_ALWAYS, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", terminated_dir.c_str(), errno);
    exit(1);
    return -1;
  }
  if (startupScan(*this) < 0) {
    exit(1);
    return -1;
  }
  installStartdEnviron();
  if (startDrained_.load()) drainStartd();
  return 0;
}

int Startd::init_params() {
  if (QvNetProcess::init_params() < 0) return -1;
  ConfigSet* set = ConfigSet::acquireCurrent();
  QvConfigStart* cfg = dynamic_cast<QvConfigStart*>(set);
  const char* fatal = nullptr;
  char why[512];
  if (cfg == nullptr) {
    fatal = "The startd's configuration could not be read, aborting\n";
  } else {
    dprintfx(D_STARTD, "ACTION_ON_SWITCH_TABLE_ERROR = %s\n", cfg->action_on_switch_table_error.c_str());
    string mailProgram = param("MAIL_PROGRAM");
    if (mailProgram.length() > 0) LocalMailer::setProgram(mailProgram.c_str());
    starter_path = cfg->starter;
    machineName_ = localMachine() != nullptr ? localMachine()->name() : cfg->machine_name;
    // Takes effect at the table's next build (the first reservation while none is usable).
    string affinity = configuredCpuAffinity(machineName_);
    starterTable_.cpuAffinity().setMode(affinity);
    dprintfx(D_STARTD, "CPU_AFFINITY = %s\n", affinity.c_str());
    SwitchFaults::Settings sw;
    sw.action = cfg->action_on_switch_table_error;
    sw.drain = cfg->drain_on_switch_table_error;
    sw.resumeOnRecovery = set->fileBool("RESUME_ON_SWITCH_ADAPTER_RECOVERY");
    if (set->fileBool("DYNAMIC_ADAPTERS"))
      set_dynamic_adapters();
    else
      clear_dynamic_adapters();
    for (const string& a : ConfigLines::words(param("QORVA_ADMIN").c_str())) sw.admins += a + " ";
    sw.machine = machineName_;
    sw.program = programName();
    switchFaults_.configure(sw);
    if (localMachine() != nullptr) {
      startdCoreDir_ = localMachine()->startdCoreDir();
      starterCoreDir_ = localMachine()->starterCoreDir();
    }
    // The machine record holds the paths as this machine's stanza gives them.
    string prolog = localMachine() != nullptr ? localMachine()->jobProlog() : cfg->job_prolog;
    string epilog = localMachine() != nullptr ? localMachine()->jobEpilog() : cfg->job_epilog;
    struct Check {
      const string& path;
      const char* fmt;
      const char* drainFmt;  // at a reconfiguration: the startd drains and goes on
      const char* kind;
    } checks[] = {
        {prolog, "Access error for prolog program, %s. errno = %d: %s, aborting.\n",
         "Access error for prolog program, %s. errno = %d: %s, draining node.\n", "job_prolog"},
        {epilog, "Access error for epilog program, %s. errno = %d: %s, aborting\n",
         "Access error for epilog program, %s. errno = %d: %s, draining node.\n", "job_epilog"},
    };
    if (starter_path.length() == 0) {
      fatal = "No Starter executable specified in config file, aborting\n";
    } else if (cfg->releasedir.length() == 0) {
      fatal = "RELEASEDIR not specified in config file, aborting\n";
    } else {
      for (const Check& c : checks) {
        if (c.path.length() > 0 && access(c.path.c_str(), X_OK) != 0) {
          int err = errno;
          char text[128];
          const char* reason = strerror_r(err, text, sizeof text);
          if (reconfiguring_.load()) {
            dprintfx(D_ALWAYS, c.drainFmt, c.path.c_str(), err, reason);
            PrologErrorMail(c.kind, c.path);
            drainStartd();
            continue;
          }
          snprintf(why, sizeof why, c.fmt, c.path.c_str(), err, reason);
          fatal = why;
          break;
        }
      }
    }
    if (fatal == nullptr) {
      QvRunpolicy* policy = cfg->runpolicy();
      if (policy != nullptr) {
        int n = correctPrestartedStarters(policy->prestarted_starters(), policy->max_starters());
        policy->set_prestarted_starters(n);
        starterTable_.setPrestartedStarters(n);
      }
      starterTable_.setRunpolicy(policy);
      configureLocalMachine(*this, policy);
      installSwitchDriver(param("SWITCH_STANDIN_DIR"));
      takeSwitchAdapters(localStartdMachine(), set);
      takePlainAdapters(localStartdMachine(), set);
      takeAggregateAdapters(localStartdMachine(), set);
      configureGee(set);
    }
  }
  if (set != nullptr) set->rel_ref(__PRETTY_FUNCTION__);
  if (fatal != nullptr) {
    dprintfx(D_ALWAYS, "%s", fatal);
    exit(1);
    return -1;
  }
  return 0;
}

const char* Startd::get_debugflags() {
  debugFlags_ = param("STARTD_DEBUG");
  return debugFlags_.c_str();
}

long Startd::get_max_log_size() {
  string v = param("MAX_STARTD_LOG");
  long n = v.length() ? atol(v.c_str()) : 0;
  return n > 0 ? n : 64000;
}

int Startd::get_trunc_on_open() { return param_has_value_ic("TRUNC_STARTD_LOG_ON_OPEN", "true"); }

void Startd::form_logfilename(string& name) {
  string log = param("STARTD_LOG");
  if (log.length() == 0) {
    string dir = param("LOG");
    log = dir.length() ? dir + "/StartLog" : string();
  }
  name = log;
}

int Startd::netprocessStreamPort() { return paramInt("STARTD_STREAM_PORT", Port::kStartdStream); }

int Startd::netprocessDgramPort() { return paramInt("STARTD_DGRAM_PORT", Port::kStartdDgram); }

const char* Startd::netprocessUnixPath() {
  if (unix_stream_path.length() == 0) unix_stream_path = commDirectory() + "/" + StartdUnixStreamFileName;
  return unix_stream_path.c_str();
}

const char* Startd::netprocessUnixDgramPath() {
  if (unix_dgram_path.length() == 0) unix_dgram_path = commDirectory() + "/" + StartdUnixDgramFileName;
  return unix_dgram_path.c_str();
}

// ---- signals ------------------------------------------------------------------------------------

void Startd::set_sigs() { QvNetProcess::set_sigs(); }

void Startd::handleSigterm() {
  dprintfx(D_STARTD, "Received SIGTERM, killing child processes.\n");
  sigShutdown();
}

void Startd::handleSigint() {
  // At once, without the ordered shutdown: the starters and their jobs run on.
  dprintfx(D_STARTD, "Received SIGINT.\n");
  exit(1);
}

void Startd::handleSigquit() {
  dprintfx(D_STARTD, "SIGQUIT occurred, shutting down startd.\n");
  exit(1);
}

void Startd::handleSighup() {
  dprintfx(D_STARTD, "SIGHUP occurred.\n");
  reconfig();
  // The next poll runs at once and reports the machine.
  if (!shutting_down.load()) wakePoll(true);
}

void Startd::reconfig() {
  if (shutting_down.load()) return;
  dprintfx(D_STARTD, "Rereading configuration files.\n");
  reconfiguring_.store(true);
  // The framework re-reads the files under the configuration lock and runs init_params,
  // whose prolog and epilog checks drain the startd now instead of ending it.
  int rc = reconfigure();
  reconfiguring_.store(false);
  if (rc != 0) return;  // the old configuration stays in force (logged by the framework)
  // Adapters that work again leave the failed list; with none left the switch drain lifts.
  switchFaults_.reviewWindows();
  init_wakeup_timers();
  if (StartdMachine* m = localStartdMachine()) {
    m->writeLock(__PRETTY_FUNCTION__);
    m->setChangebits();
    m->unlock(__PRETTY_FUNCTION__);
  }
  // The prestarted starters follow the new counts; a reconfiguration for changed adapters
  // leaves them as they are.
  if (!dynamicReconfig_.load()) starterTable_.post(PrestarterSignal::POST_RECONFIG);
  sendAdapters();
}

void Startd::checkReconfigAdapters() {
  if (get_reconfig_adapters() != 0 && get_dynamic_adapters() != 0) reconfigAdapters();
}

void Startd::reconfigAdapters() {
  dprintfx(D_ADAPTER, "%s: Preparing to dynamic reconfig for adapter changes for %s.\n", QV_FUNC_NAME,
           OfficialHostname().c_str());
  // The poll holds the configuration lock shared: it is traded for the exclusive hold, and
  // whatever was read before may have changed in between.
  SemaphoreConfig& lock = SemaphoreConfig::process();
  const int held = lock.heldByMe();
  if (held > 0) {
    for (int i = 1; i < held; i++) lock.unlock(QV_FUNC_NAME);
    lock.readToWrite(QV_FUNC_NAME);
  } else if (held == 0) {
    lock.writeLock(QV_FUNC_NAME);
  }
  clear_reconfig_adapters();
  dynamicReconfig_.store(true);
  reconfig();
  dynamicReconfig_.store(false);
  dprintfx(D_ADAPTER, "%s: dynamic reconfig for adapter changes for %s has completed.\n", QV_FUNC_NAME,
           OfficialHostname().c_str());
  if (held > 0) {
    lock.writeToRead(QV_FUNC_NAME);
    for (int i = 1; i < held; i++) lock.readLock(QV_FUNC_NAME);
  } else if (held == 0) {
    lock.unlock(QV_FUNC_NAME);
  }
}

void Startd::PrologErrorMail(const char* kind, const string& path) {
  dprintfx(D_STARTD, "Reporting %s access error to administrators.\n", kind);
  string recipients;
  for (const string& a : ConfigLines::words(param("QORVA_ADMIN").c_str())) recipients += a + " ";
  LocalMailer mail;
  mail.initialize(recipients.c_str(), "", "Qorvane Reconfig Problem\n");
  const char* m = machineName_.c_str();
  mail.append_line("Error accessing %s file: \"%s\" on \"%s\"\n", kind, path.c_str(), m);
  mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", programName().c_str(), m);
  for (const char* l :
       {"Please verify that the prolog/epilog file indicated exists on this machine,\n",
        "that the file is in the correct directory, and that the directory and the \n",
        "file have the correct access permissions.  If the file is not going to be \n",
        "available on the machine, remove the specification in the the Qorva_config file.\n\n\n",
        "Once the prolog/epilog problem has been corrected, use the following  \n",
        "procedure to resume the startd: \n\n", "\texec:  qvctl -h <host> reconfig.\n",
        "\tverify in all of the logs that there are no more errors - if any errors \n",
        "\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n",
        "\tWhen reconfig has been executed with out any errors,\n\n", "\texec:  qvctl -h <host> resume.\n"})
    mail.append(l);
  mail.send();
}

void Startd::check_orphan() {
  if (shutting_down.load()) return;
  if (getppid() == 1) {
    dprintfx(D_ALWAYS, "%s has been orphaned! startd will shutdown.\n", myName());
    sigShutdown();
  }
}

// ---- threads and timers ---------------------------------------------------------------------------

int Startd::startThreads() {
  sendAdapters();
  init_wakeup_timers();
  if (QvNetProcess::startThreads() < 0) return -1;
  dprintfx(D_ALWAYS, "STARTD: listening for stream connections on port %d\n", listeningPort());
  // The steps found at start-up are rebuilt once the listeners run: a rebuilt step's starter
  // may be busy sending to this startd, and it answers the Ping only when that got through.
  std::vector<string> rebuilds, ended;
  rebuilds.swap(pendingRebuilds_);
  ended.swap(pendingTerminated_);
  threadsStarted_.store(true);
  for (const string& path : rebuilds) starterTable_.reconstruct_step(path);
  for (const string& path : ended) reconstruct_terminated_step(path);
  if (starterTable_.startPrestartersThread() < 0) {
    exit(1);
    return -1;
  }
  wakePoll(true);
  Thread::synchronize();
  return 0;
}

void Startd::init_wakeup_timers() {
  if (shutting_down.load()) return;
  ConfigSet* set = ConfigSet::acquireCurrent();
  TimerSettings s;
  if (set != nullptr) {
    s.pollingFrequency = set->fileInt("POLLING_FREQUENCY");
    s.pollsPerUpdate = set->fileInt("POLLS_PER_UPDATE");
    s.jobAcctQPolicy = set->fileInt("JOB_ACCT_Q_POLICY");
    s.jobLimitPolicy = set->fileInt("JOB_LIMIT_POLICY");
    set->rel_ref(__PRETTY_FUNCTION__);
  }
  s.accountingOn = (accountingFlags() & ACCT_JOBS) != 0;
  TimerPeriods p = computeTimerPeriods(s, polls_per_update.load());
  polls_per_update.store(p.pollsPerUpdate);
  ExclusiveHold shutdownHold(shutdown_lock);
  if (!shutting_down.load()) {
    context_timer->update_interval(p.pollMs);
    acct_timer->update_interval(p.acctMs);
    limit_timer->update_interval(p.limitMs);
    terminated_job_timer->update_interval(p.terminatedMs);
    dprintfx(D_ALWAYS, "Timers: poll %lld ms, accounting %lld ms, limit %lld ms, terminated steps %lld ms\n",
             static_cast<long long>(p.pollMs), static_cast<long long>(p.acctMs), static_cast<long long>(p.limitMs),
             static_cast<long long>(p.terminatedMs));
  }
}

bool Startd::gangScheduling() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  const bool gang = set != nullptr && set->cluster().sched_type() == SCHED_GANG;
  if (set != nullptr) set->rel_ref(__PRETTY_FUNCTION__);
  return gang;
}

void Startd::sendAdapters() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  int sched = set != nullptr ? static_cast<int>(set->cluster().sched_type()) : SCHED_QV_DEFAULT;
  int preempt = set != nullptr ? static_cast<int>(set->cluster().preemption_support()) : PMPT_NONE;
  if (set != nullptr) set->rel_ref(__PRETTY_FUNCTION__);
  if (localStartdMachine() != nullptr)
    queueCollector(new SendAllAdaptersOutboundTransaction(*this, localStartdMachine(), sched, preempt));
}

void Startd::updateContext() {
  if (shutting_down.load()) return;
  // The report to the central manager is later work; the machine is measured every poll and
  // refreshed when a report is due, so the record is ready for it.
  int count = poll_count.load();
  starterTable_.checkAdoptedStarters();
  switchFaults_.restoreWindows();
  adapterEvents_.setupSubscription();
  checkReconfigAdapters();
  pollLocalMachine(count == 0);
  if (localStartdMachine() != nullptr) {
    // The run policy of every step, against the machine as just measured.
    StartdMachine* sm = localStartdMachine();
    QvMachineExpr machine(sm);
    // The table takes the read lock and gives it back in two calls, which the analysis
    // cannot pair.
    starterTable_.evaluate_situation(&machine, [sm, fn = QV_FUNC_NAME](bool take) NO_THREAD_SAFETY_ANALYSIS {
      if (sm == nullptr) return;
      if (take)
        sm->readLock(fn);
      else
        sm->unlock(fn);
    });
  }
  if (count == 0 && localStartdMachine() != nullptr) {
    queueCollector(new SendContextOutboundTransaction(*this, localStartdMachine()));
    // Behind the report on the same queue, so the central manager knows the machine first.
    if (gangMatrixWanted_.load() && gangScheduling()) {
      dprintfx(D_FULLDEBUG, "%s: asking the central manager for this machine's gang matrices\n", QV_FUNC_NAME);
      queueCollector(new RequestMatrixOutboundTransaction(*this));
    }
  }
  count++;
  if (count >= polls_per_update.load()) count = 0;
  poll_count.store(count);
}

void Startd::wakePoll(bool report) {
  if (report) poll_count.store(0);
  if (shutting_down.load() || context_timer == nullptr) return;
  if (context_timer->interval() > 0) context_timer->wakeup();
}

// ---- steps and files --------------------------------------------------------------------------------

string Startd::startExpression() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  QvConfigStart* cfg = dynamic_cast<QvConfigStart*>(set);
  string text = cfg != nullptr && cfg->runpolicy() != nullptr ? cfg->runpolicy()->start_expr() : string();
  if (set != nullptr) set->rel_ref(__PRETTY_FUNCTION__);
  return text;
}

int Startd::jobMatch(StartdStep* step) {
  // The machine record evaluates START against the step and the measured machine.
  if (StartdMachine* m = localStartdMachine()) return m->jobMatch(step);
  string text = startExpression();
  int result = 1;
  int rc = 0;
  if (text.length() > 0) {
    EXPR* e = scan_expression(text.c_str());
    if (e == nullptr) e = scan(text.c_str());
    rc = e != nullptr ? evaluate_bool(e, &result) : -2;
    free_expr(e);
  }
  if (rc < 0) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s Can't evaluate \"START\" expression.\n", step->stepId().c_str());
    return 0;
  }
  if (!result) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s \"START\" expression returns FALSE.\n", step->stepId().c_str());
    return 0;
  }
  return 1;
}

void Startd::delete_status_files(const string& stepId, bool dropControl) {
  if (!isValidStepId(stepId.c_str())) return;
  const string status = statusFilePath(terminated_dir, stepId), usage = usageFilePath(terminated_dir, stepId);
  std::optional<ThreadControlReleaser> released;
  if (dropControl) released.emplace();
  unlink(status.c_str());
  unlink(usage.c_str());
}

void Startd::drainStartd() { starterTable_.drain(0); }

void Startd::handleIOerror(const char* caller, pid_t starterPid) {
  dprintfx(D_ALWAYS, "%s: a step status file could not be written; the startd is drained.\n", caller);
  if (!ioErrorReported_.exchange(true)) {
    string startdLog, starterLog = param("STARTER_LOG");
    form_logfilename(startdLog);
    if (starterLog.length() == 0 && param("LOG").length() > 0) starterLog = param("LOG") + "/StarterLog";
    string log = ioErrorLog(startdLog, starterLog, starterPid);
    dprintfx(D_STARTD, "Reporting file I/O error to administrators.\n");
    string recipients;
    for (const string& a : ConfigLines::words(param("QORVA_ADMIN").c_str())) recipients += a + " ";
    LocalMailer mail;
    mail.initialize(recipients.c_str(), "", "Qorvane Problem\n");
    composeIoErrorMail(mail, log, paramInt("ADMIN_MAIL_LOG_LINES", 0), machineName_, programName());
    mail.send();
  }
  drainStartd();
}

int Startd::reconstruct_terminated_step(const string& path) {
  if (!threadsStarted_.load()) {
    // Found by the start-up scan: re-sent once the queues run (startThreads).
    pendingTerminated_.push_back(path);
    return 0;
  }
  StartdStep* step = new StartdStep(StartdStep::REBUILT_ENDED);
  int rebuilt = step->reconstruct(path, terminatedDir());
  if (step->job() == nullptr) {
    // Not even a job could be made for it: nothing holds the step but this function.
    dprintfx(D_ALWAYS, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
             __PRETTY_FUNCTION__, __LINE__);
    delete step;
    return 0;
  }
  // reconstruct leaves the caller one reference on the step when it made the job.
  int sent = 0;
  if (rebuilt == 1 && step->isTerminated()) {
    Step::writeLock(step, __PRETTY_FUNCTION__);
    step->setStarterPid(0);
    Step::unlock(step, __PRETTY_FUNCTION__);
    {
      ExclusiveHold statusHold(step->statusLock);
      step->processStatus();
    }
    sent = 1;
  } else {
    step->failedRecovery();
    delete_status_files(step->stepId());
  }
  step->rel_ref(__PRETTY_FUNCTION__);
  return sent;
}

namespace {

// Appends the file at from to the file at to; true when from existed and was merged. The
// starter's own log is root's (the starter runs as root), so no identity change is needed.
bool appendFile(const string& from, const string& to) {
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  char buf[8192];
  ssize_t n;
  while (out >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
  }
  if (out >= 0) close(out);
  close(in);
  return true;
}

// One merge of the starter log's sibling file with up to tries attempts, 100 ms apart.
void mergeStarterLog(const string& file, const string& starterLog, int tries) {
  for (int i = 0; i < tries; i++) {
    if (i > 0) Timer::selectDelay(100);
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
      dprintfx(D_STARTD, "Log file %s does not exist, cannot merge with %s. Retry count = %d\n", file.c_str(),
               starterLog.c_str(), i);
      continue;
    }
    dprintfx(D_STARTD, "Initiating merge of starter log %s with %s.\n", file.c_str(), starterLog.c_str());
    if (appendFile(file, starterLog)) unlink(file.c_str());
    return;
  }
}

// Child body: from the directory's descriptor, removes what it holds (system calls only).
int removeContentsChild(void* arg) { return childRemoveContents(*static_cast<int*>(arg)); }

}  // namespace

void Startd::clean_starter_log(pid_t pid) {
  string log = param("STARTER_LOG");
  if (log.length() == 0) {
    string dir = param("LOG");
    if (dir.length() == 0) return;
    log = dir + "/StarterLog";
  }
  string base = log + "." + string(static_cast<int>(pid));
  mergeStarterLog(base + ".old", log, 1);
  mergeStarterLog(base, log, 10);
}

void Startd::cleanup_dir(const string& path, int owner, bool later) {
  dprintfx(D_ALWAYS, "Cleanup_dir: Job %s Removing directory.\n", path.c_str());
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (owner == -1)
      dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n", path.c_str(),
               errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  uid_t uid = owner == -1 ? st.st_uid : static_cast<uid_t>(owner);
  if (later) {
    // An ended step's directory: renamed now, emptied by a child the process manager reaps,
    // so the report that ended the step is answered without waiting for the removal.
    int rc = remove_dir_later(path, uid, removal_program_beside(starterPath()));
    if (rc == 0) return;
    if (rc < 0) {
      dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", path.c_str());
      return;
    }
  }
  // The execute directory is root's and closed to users, so the owner's child works from a
  // descriptor of the directory itself; the emptied directory is then removed here (its
  // parent is the startd's own, so no user can have swapped it for a link).
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int rc = fd < 0 ? -errno : 0;
  if (rc == 0) {
    if (uid == 0) {
      rc = childRemoveContents(fd);
      if (rc == 0 && rmdir(path.c_str()) != 0) rc = -errno;
    } else {
      ChildIdentity who;
      rc = ChildIdentity::prepare(uid, who);
      if (rc == 0) rc = Process::runAsUser(who, ChildIdentity::CREDENTIALS, &removeContentsChild, &fd);
      if (rc == 0 && rmdir(path.c_str()) != 0) rc = -errno;
    }
    close(fd);
  }
  if (rc != 0) dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", path.c_str());
}

namespace {
void removeJobMain(void* arg) {
  string* id = static_cast<string*>(arg);
  Startd::theStartd->starterTable().terminate_job(0, *id);
  delete id;
}
}  // namespace

void Startd::removeJob(const string& stepId) {
  string* copy = new string(stepId);
  int rc = Thread::start(ThreadAttrs(), &removeJobMain, copy, 0, QV_FUNC_NAME);
  if (rc < 0 && rc != Thread::NO_THREAD) {
    delete copy;
    dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
    exit(1);
  }
}

namespace {
void startShutdown(void* self) { static_cast<Startd*>(self)->orderedShutdown(); }
}  // namespace

void Startd::sigShutdown() {
  int rc = Thread::start(ThreadAttrs(), &startShutdown, this, 0, "Startd::startShutdown");
  if (rc < 0 && rc != Thread::NO_THREAD) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
    exit(1);
  }
}

int64_t Startd::TEST_timerPolls() const { return context_timer->actions(); }

void Startd::cancelAllTimers() {
  IntervalTimer* timers[] = {context_timer.get(), acct_timer.get(), limit_timer.get(), terminated_job_timer.get()};
  for (IntervalTimer* t : timers) t->update_interval(0);
  ThreadControlReleaser control;
  ConfigHoldReleaser config;
  for (IntervalTimer* t : timers) t->wait_till_inactive();
}

void Startd::orderedShutdown() {
  const char* me = "Startd::shutdown";
  dprintfx(D_LOCKING, "%s: Attempting to get shutdown lock, value = %d\n", me, shutdown_lock.value());
  {
    ThreadControlReleaser control;
    shutdown_lock.p();
  }
  dprintfx(D_LOCKING, "%s: Got shutdown lock, value = %d\n", me, shutdown_lock.value());
  if (shutting_down.load()) {
    dprintfx(D_LOCKING, "%s: Releasing shutdown lock, value = %d\n", me, shutdown_lock.value());
    shutdown_lock.v();
    return;
  }
  dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
  shutting_down.store(true);
  // The starters vacate their steps; their final reports still reach the schedds below.
  starterTable_.kill_starters(SIGTERM);
  // Lives as long as the process: a notice still queued past the wait's deadline releases it
  // later.
  static Semaphore shutdownSync(1, 0);
  takeDone(shutdownSync);
  dprintfx(D_LOCKING,
           "LOCK: (%s) Initialized lock shutdown_sync as held exclusive.  Current state is %s, %d shared locks\n", me,
           shutdownSync.state(), shutdownSync.sharedLocks());
  bool queued = queueCollector(new StartdShutdownOutboundTransaction(&shutdownSync)) >= 0;
  starterTable_.active_starters_wait(60, shutdown_lock);
  dprintfx(D_LOCKING, "%s: Releasing shutdown lock, value = %d\n", me, shutdown_lock.value());
  shutdown_lock.v();
  starterTable_.cleanPrestarters();
  cancelAllTimers();
  {
    ThreadControlReleaser control;
    ConfigHoldReleaser config;
    if (queued) {
      // The notice releases the lock after its one attempt, sent or not; a queue stuck
      // behind an unreachable collector is not waited for past the deadline.
      Clock& clock = Clock::get();
      int64_t deadline = clock.monotonicMs() + 10000;
      while (tryTakeDone(shutdownSync) == 0 && clock.monotonicMs() < deadline) clock.sleepFor(20);
      giveDone(shutdownSync);
    }
    // Every queued report of the steps (the vacated steps' statuses and usage) gets its one
    // attempt: their retry rules give up while shutting down. Bounded, so an unreachable
    // schedd cannot hold the exit.
    if (!StartdOutboundTransaction::awaitNoneLive(10000))
      dprintfx(D_ALWAYS, "%d step transactions were still queued at shutdown.\n",
               StartdOutboundTransaction::liveCount());
  }
  dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
  exit(0);
}

void Startd::incrJobCount(int code) {
  MutexLock g(count_lock);
  if (code >= 0 && code < 32) job_counts[code]++;
}

int Startd::jobCount(int code) {
  MutexLock g(count_lock);
  return code >= 0 && code < 32 ? job_counts[code] : 0;
}

int Startd::limitsUnFactor(int v, double factor) {
  if (v < 0 || v == 2147483647) return v;
  double scaled = static_cast<double>(v) * factor;
  if (scaled >= 2147483647.0) return 2147483647;
  return static_cast<int>(scaled);
}

void Startd::cpuscaleTimeval(struct timeval* tv, double factor) {
  if (tv == nullptr) return;
  int64_t sec = limitsUnFactor(static_cast<int>(tv->tv_sec), factor);
  int64_t usec = limitsUnFactor(static_cast<int>(tv->tv_usec), factor);
  // Every whole second of the scaled microseconds moves into the seconds.
  sec += usec / 1000000;
  usec %= 1000000;
  tv->tv_sec = static_cast<time_t>(sec);
  tv->tv_usec = static_cast<suseconds_t>(usec);
}

void Startd::cpuscaleRusage(rusage64* ru, double factor) {
  if (ru == nullptr) return;
  for (int64_t* t : {&ru->utime_usec, &ru->stime_usec}) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(*t / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(*t % 1000000);
    cpuscaleTimeval(&tv, factor);
    *t = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  }
}

bool Startd::checkpointSupported() const { return paramBool("KRESTLINE_ENABLEMENT", false); }

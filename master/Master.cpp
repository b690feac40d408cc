/*
 * Runs the parent process that reads the configuration, decides which daemons belong on this
 * machine, starts and stops them, and ends or re-executes itself. init_params loads the settings
 * in named steps, write_to_stderr checks a first start and tells the waiting launcher, and
 * startThreads then hands over to moveDaemons, which makes the slot table match the configuration.
 * Signals, failed daemons and unusable settings lead to sigShutdown, which stops timers, then
 * daemons, then the framework. moveMu_ orders start decisions against shutdown requests, and
 * slots_ has its own lock, taken after moveMu_ where both are held.
 */
#include "master/Master.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "master/CmrCommands.h"
#include "master/MasterCommands.h"
#include "master/ScheddListCommands.h"
#include "master/MasterMail.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/base/hostname.h"
#include "qvapi/base/strformat.h"
#include "qvapi/base/version.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/Ports.h"
#include "qvapi/config/param.h"
#include "qvapi/files/SafeOpen.h"
#include "qvapi/log/ErrorLog.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/platform/Tarvik.h"
#include "qvapi/process/Listen.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Signals.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Destinations.h"

extern char** environ;

Master* Master::theMaster = nullptr;

namespace {

const char* kErrId = "2512-910";
const char* kStopId = "2512-911";
const char* kSource = "master/Master";
const char* kVersion = "1.0";
// putenv keeps the pointer it is given instead of copying the text, so this string must live as
// long as the process. A local buffer here would leave a dangling entry in environ.
const char* const DefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

// One line on a terminal descriptor, as a single write.
void writeFd(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void writeFd(int fd, const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n <= 0) return;
  // vsnprintf returns the length the whole text would have had, not what fitted. A 3000-character
  // line gives n = 3000 and is cut to 2047, so neither the closing null byte nor memory past buf
  // is written.
  if (n >= static_cast<int>(sizeof buf)) n = sizeof buf - 1;
  ssize_t ignored = ::write(fd, buf, static_cast<size_t>(n));
  (void)ignored;
}

void writeVersionLine(int fd, const char* program) {
  writeFd(fd, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program, qv_release(), qv_build_level(), qv_build_date(),
          qv_os_text(), QV_PROTOCOL_VERSION);
}

// Runs path with the single argument "-v" (no shell) and waits for it. false when it could
// not run.
bool runVersionOf(const char* path) {
  // A configuration keyword that is not set arrives here as an empty path and is passed over
  // without a log line. A path that is set but cannot be executed is logged.
  if (path == nullptr || *path == '\0') return false;
  if (access(path, X_OK) != 0) {
    dprintfx(D_ALWAYS, "%s cannot be run (errno = %d); its version is not shown\n", path, errno);
    return false;
  }
  Process p;
  p.setManaged(false);
  // The child sees the bare program name as its argv[0]: "/opt/bin/qvq" becomes "qvq". A path
  // without a slash is passed unchanged.
  const char* base = strrchr(path, '/');
  char* const av[] = {const_cast<char*>(base ? base + 1 : path), const_cast<char*>("-v"), nullptr};
  if (p.spawnv(nullptr, -1, nullptr, path, av) < 0) {
    dprintfx(D_ALWAYS, "Cannot run %s -v (errno = %d)\n", path, errno);
    return false;
  }
  // Waiting here keeps the listing in order, because each program has finished writing its version
  // before printAllVersions starts the next.
  p.wait();
  return true;
}

// Every descriptor above 2 closes at exec, whoever opened it.
void closeOnExecAll() {
  // sysconf gives -1 when there is no definite limit. That case and a very large limit are both
  // cut to 65536, so the loop makes a bounded number of fcntl calls, for descriptors 3 to 65535.
  // Numbers that are not open make F_GETFD return -1 and are skipped.
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; fd++) {
    int f = fcntl(fd, F_GETFD);
    if (f >= 0 && !(f & FD_CLOEXEC)) fcntl(fd, F_SETFD, f | FD_CLOEXEC);
  }
}

// Removes the central manager record file of dir.
void remove_cm_rec(const string& dir) {
  // Without this test an empty directory name would turn into "/Qorva_CM" and the unlink would act
  // on the root directory. The result of unlink is ignored, since the record often does not exist.
  if (dir.length() == 0) return;
  string path = dir + "/Qorva_CM";
  unlink(path.c_str());
}

}  // namespace

// Both hooks are static and capture nothing. The first looks up theMaster at each call, so it
// answers false once the destructor has cleared the pointer instead of touching a dead object. The
// second needs only the machine it is given.
Master::Master() : QvNetProcess(1) {
  theMaster = this;
  CMnotifyStreamCommandOut::shuttingDown = [] { return theMaster != nullptr && theMaster->masterShuttingDown(); };
  CMheartbeatCommandOut::resend = [](Machine* m) { queueStreamMaster(m, new CMheartbeatCommandOut(SOCKET_STREAM, m)); };
}

Master::~Master() {
  restartTimer_.stop();
  cmrTimer_.stop();
  scheddHostTimer_.stop();
  {
    // stopTimers also reads fsTimer_ under fsMu_, so the pointer is deleted and cleared under the
    // same lock. Timers that were replaced earlier wait in retiredFsTimers_ and are freed here.
    MutexLock g(fsMu_);
    delete fsTimer_;
    fsTimer_ = nullptr;
    for (FileSystemIntervalTimer* t : retiredFsTimers_) delete t;
    retiredFsTimers_.clear();
  }
  if (theMaster == this) theMaster = nullptr;
}

// ---- start-up ---------------------------------------------------------------------------------

int Master::main(int argc, char** argv) {
  // The master runs the configured programs as root: only root may start it, whatever the
  // file's mode bits say.
  if (getuid() != 0) {
    dprintfx(D_ALWAYS, "The %s binary must be owned by root and have its set-user-id bit set.\n", masterName);
    NorvoErrorLog(kErrId, kSource, __LINE__, kVersion, "%s owner must be root, and set-user-id bit set. Exiting.",
                  argc > 0 ? argv[0] : masterName);
    return 1;
  }
  NetProcess::main(argc, argv);
  return exitCode();
}

int Master::initialize(int argc, char** argv) {
  Printer::catalog("qorva.cat", "Qorvane", 0);
  dprintfx(D_FULLDEBUG, "Entering Master::initialize\n");
  NetProcess::initialize(argc, argv);
  if (parseMasterOptions(argc, argv, opts_) < 0) {
    usage();
    return -1;
  }
  setForeground(opts_.foreground);
  if (opts_.hasConfigName) setConfigName(opts_.configName.c_str());
  if (opts_.printVersion) {
    writeVersionLine(1, programName().c_str());
    // The launcher waits for this report; the framework's exit would begin a shutdown first
    // and leave it reading an end of file (status 1). Nothing is started yet to be stopped.
    reportStarted();
    Printer::flushPrint();
    ::_exit(0);
  }
  dprintfx(D_FULLDEBUG, "Leaving Master::initialize\n");
  return 0;
}

void Master::initCommandTable() { initMasterCommandTable(commandTable()); }

void Master::usage() {
  dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", programName().c_str());
  // Inside this class exit is Master::exit, which hides the C library function and can return to
  // its caller. Code that follows such a call therefore still needs its own return, as initialize
  // has after usage().
  exit(1);
}

int Master::config() {
  dprintfx(D_FULLDEBUG, "Entering Master::config\n");
  // The environment: kept as it stands, with PATH supplied when missing. Traced by name only.
  if (getenv("PATH") == nullptr) putenv(const_cast<char*>(DefaultPath));
  dprintfx(D_FULLDEBUG, "Entering Master::init_environ\n");
  dprintfx(D_FULLDEBUG, "New environment\n");
  for (char** e = environ; e && *e; e++) {
    const char* eq = strchr(*e, '=');
    dprintfx(D_FULLDEBUG, "%.*s\n", eq ? static_cast<int>(eq - *e) : static_cast<int>(strlen(*e)), *e);
  }
  dprintfx(D_FULLDEBUG, "Leaving Master::init_environ\n");

  int rc = QvNetProcess::config();
  if (rc < 0) return rc;
  // Has to come after the settings are read: the start-up checks use primaryCM_ and binDir_, which
  // init_params fills.
  write_to_stderr();
  // Only a shutdown that carries a failure status turns into an error here. A shutdown with status
  // 0, as after a completed version listing, still returns 0.
  if (NetProcess::shuttingDown() && exitCode() != 0) return -1;
  if (opts_.terminal == 0) {
    // Detached from the terminal: standard error goes nowhere from now on.
    int fd = open("/dev/null", O_RDWR);
    // open hands out the lowest free number, so it returns 2 itself if standard error was already
    // closed. The descriptor is then in place, and the close below would undo the redirection.
    if (fd >= 0 && fd != 2) {
      dup2(fd, 2);
      close(fd);
    }
  }
  dprintfx(D_FULLDEBUG, "Leaving Master::config\n");
  return 0;
}

int Master::init_printer(int level) {
  // When output stays on the terminal the base class printer is not set up and level is not used;
  // only the command name for the trace lines is set.
  if (opts_.terminal > 0) {
    dprintf_set_command(myName());
    return 0;
  }
  return QvNetProcess::init_printer(level);
}

void Master::form_logfilename(string& name) { name = param("MASTER_LOG"); }
long Master::get_max_log_size() { return paramInt("MAX_MASTER_LOG", 64000); }
int Master::get_trunc_on_open() { return paramBool("TRUNC_MASTER_LOG_ON_OPEN", false) ? 1 : 0; }
// The start-up probe in write_to_stderr reads the same keyword with the same fallback. The two
// must stay equal, or the probe tests a different port from the one this process uses.
int Master::netprocessStreamPort() { return paramInt("MASTER_STREAM_PORT", Port::kMasterStream); }
int Master::netprocessDgramPort() { return paramInt("MASTER_DGRAM_PORT", Port::kMasterDgram); }
string Master::localHostName() { return OfficialHostname(); }

std::vector<string> Master::administrators() const { return splitAdminList(param("QORVA_ADMIN")); }

// Logs the lines that are given and asks for the shutdown, then returns, so the caller goes on
// running. The texts pass through "%s" because they can contain configured values, and a percent
// sign in one must not be read as a format.
void Master::terminate(const char* line1, const char* line2, const char* endLine) {
  if (line1) dprintfx(D_ALWAYS, "%s", line1);
  if (line2) dprintfx(D_ALWAYS, "%s", line2);
  dprintfx(D_ALWAYS, "%s", endLine ? endLine : "Qorvane will be terminated\n");
  sigShutdown();
}

// The configuration's reading, in its named steps. A step that finds the configuration
// unusable asks for the shutdown through terminate() and the later steps still run, so every
// fault is logged at once.
int Master::init_params() {
  // Listing all versions starts no daemons, so the environment is not examined for it.
  if (opts_.versionAll == 0) refuseEnvironment();
  int rc = QvNetProcess::init_params();
  if (rc < 0) return rc;
  QvConfig::print_MASTER_btree_info();
  LocalMailer::setProgram(param("MAIL_PROGRAM").c_str());
  refuseUnsupportedFeatures();
  readMasterPaths();
  const string local = localHostName();
  checkMachineListed(local);
  checkAdministrators();
  readBinDir();
  savelogEnabled_ = param("SAVELOGS").length() > 0 ? 1 : 0;
  // This step and readCmTimes must both precede initRecovery, which passes the manager list,
  // heartbeat and time-out they store to cmr_.init.
  readCentralManagers(local);
  readRestartBudget();
  warnJobPolicies();
  readCmTimes();
  initRecovery();
  start_fs_monitor();
  // The result is dropped, so a missing, refused or failing script does not stop the
  // configuration. The script runs each time the parameters are read, thus also at a
  // reconfiguration.
  run_qorvarc();
  dprintfx(D_FULLDEBUG, "Leaving Master::init_params\n");
  return 0;
}

// The daemons refuse to run under a malloc replacement or with large pages.
void Master::refuseEnvironment() {
  const char* mt = getenv("MALLOCTYPE");
  if (!mallocTypeAccepted(mt, getenv("QV_MALLOCTYPE"))) {
    terminate(formatText("MALLOCTYPE = %s\n", mt).c_str(),
              "Qorvane daemons cannot be run with environment variable MALLOCTYPE set. Qorvane has NOT been "
              "started.\n",
              nullptr);
  }
  const char* ldr = getenv("LDR_CNTRL");
  if (!ldrCntrlAccepted(ldr)) {
    terminate(formatText("LDR_CNTRL = %s\n", ldr).c_str(),
              "Qorvane daemons cannot be run with large pages enabled.\n You must disable large pages in your "
              "environment before starting Qorvane.  Qorvane has NOT been started.\n",
              nullptr);
  }
}

// Features this release refuses.
void Master::refuseUnsupportedFeatures() {
  const char* me = myName();
  const char* rel = qv_release();
  string mech = param("SECURITY_MECHANISM");
  std::vector<string> pair = Keyword::listWords(param("DCE_AUTHENTICATION_PAIR").c_str());
  // Every format passed in may use the same three positional arguments: 1 the program name, 2 the
  // release, 3 the feature. The strings are held in locals because terminate receives bare
  // pointers into them. With a keyword, a second line names the setting to remove.
  auto refuse = [&](const char* fmt, const char* what, const char* keyword) {
    string line = formatText(fmt, me, rel, what);
    string kw;
    if (keyword) kw = formatText("The %s keyword can not be used in this version of Qorvane.\n", keyword);
    terminate(line.c_str(), keyword ? kw.c_str() : nullptr, "Qorvane will be terminated.\n");
  };
  const char* secFmt = "%1$s: 2512-047 Version %2$s of Qorvane for Linux does not support %3$s security.\n";
  if (paramBool("DCE_ENABLEMENT", false) || strcasecmp(mech.c_str(), "DCE") == 0) refuse(secFmt, "DCE", nullptr);
  // The size is tested before pair[1] is read. Only when both words equal this fixed text does the
  // pair count as DCE; any other pair passes. A configuration that also sets DCE_ENABLEMENT gets
  // the refusal logged twice.
  if (pair.size() >= 2 && pair[0] == "linux_dce_authentication_pair_used" &&
      pair[1] == "linux_dce_authentication_pair_used")
    refuse(secFmt, "DCE", nullptr);
  if (strcasecmp(mech.c_str(), "HXSEC") == 0) refuse(secFmt, "HXSEC", nullptr);
  // The setting is a name or its numeric code (0 is GANG): the cluster's reading of it decides.
  const bool gang = QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->sched_type() == SCHED_GANG
                                                      : strcasecmp(param("SCHEDULER_TYPE").c_str(), "GANG") == 0;
  if (gang)
    refuse("%1$s: 2512-048 Version %2$s of Qorvane for Linux does not support the %3$s scheduler.\n", "GANG", nullptr);
  const char* notSupported = "%1$s: 2512-049 Version %2$s of Qorvane for Linux does not support %3$s.\n";
  if (param("nqs_dir").length() > 0) refuse(notSupported, "NQS", "nqs_dir");
  // uid_t is unsigned, so the -1 that marks an account without a user id must be cast before
  // comparing. run_qorvarc and commDirectory later judge file ownership against TovlanUid and so
  // depend on a real id.
  if (TovlanUid == static_cast<uid_t>(-1)) {
    string line = formatText(
        "%1$s: 2512-712 Qorvane daemons cannot be run while QorvaUserid \"%2$s\" is not in /etc/passwd file.\n", me,
        TovlanUidName.c_str());
    terminate(line.c_str(), nullptr, "Qorvane will be terminated.\n");
  }
  if (paramBool("KRESTLINE_ENABLEMENT", false)) {
    if (Tarvik().checkKrestline() < 0) {
      string line = formatText(
          "%1$s: 2512-621 The value of the KRESTLINE_ENABLEMENT configuration keyword is TRUE. However, "
          "Krestline software is not installed on this system.\n",
          me);
      terminate(line.c_str(), nullptr, "Qorvane will be terminated.\n");
    }
  }
  if (param("pvm_root").length() > 0) refuse(notSupported, "PVM", "pvm_root");
}

// MASTER (an executable) and MASTER_LOG.
void Master::readMasterPaths() {
  // restart_master executes this path after the daemons have been stopped, when a mistake can no
  // longer be corrected. A path that cannot be executed is therefore refused while the
  // configuration is read.
  masterPath_ = param("MASTER");
  if (masterPath_.length() == 0) {
    NorvoErrorLog(kErrId, kSource, __LINE__, kVersion, "MASTER not specified in config file. Exiting");
    terminate("MASTER not specified in config file.\n");
  } else {
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_executable = %s\n", masterPath_.c_str());
    int a = access(masterPath_.c_str(), X_OK);
    if (a != 0) {
      // errno is copied first, because the error log call may change it before the second message
      // is formatted.
      int e = errno;
      NorvoErrorLog(kErrId, kSource, __LINE__, kVersion, "MASTER=%s: cannot execute. Exiting", masterPath_.c_str());
      terminate(
          formatText("MASTER=%s: cannot execute, access rc = %d, errno = %d\n", masterPath_.c_str(), a, e).c_str());
    }
  }
  masterLog_ = param("MASTER_LOG");
  if (masterLog_.length() == 0) {
    NorvoErrorLog(kErrId, kSource, __LINE__, kVersion, "MASTER_LOG not specified in config file. Exiting.");
    terminate("MASTER_LOG not specified in config file.\n");
  } else {
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_log = %s\n", masterLog_.c_str());
  }
}

// Under MACHINE_AUTHENTICATE this machine must be on the cluster's machine list.
void Master::checkMachineListed(const string& local) {
  machineAuthenticate_ = paramBool("MACHINE_AUTHENTICATE", false) ? 1 : 0;
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", machineAuthenticate_);
  bool listed = false;
  // acquireCurrent hands over a reference that rel_ref gives back below. The break on a match
  // leaves only the loop, so the release still happens. If there is no current set, the machine
  // counts as not listed, which matters only under MACHINE_AUTHENTICATE.
  if (ConfigSet* set = ConfigSet::acquireCurrent()) {
    for (const ClusterMachineNames& m : set->clusterMachineNames()) {
      bool hit = nameCompare(m.name.c_str(), local.c_str()) == 0;
      for (const string& o : m.others) hit = hit || nameCompare(o.c_str(), local.c_str()) == 0;
      if (hit) {
        dprintfx(D_FULLDEBUG, "%s is on the cluster machine list\n", m.name.c_str());
        listed = true;
        break;
      }
    }
    set->rel_ref("Master::init_params");
  }
  if (!listed && machineAuthenticate_) {
    NorvoErrorLog(kErrId, kSource, __LINE__, kVersion, "This machine is not in machine list. Exiting");
    terminate("Qorvane cannot continue; this host not in machine list\n", nullptr, nullptr);
  }
}

// The first entry decides: an empty list or an empty first name ends the start. The loop after it
// only logs, and stops at the first empty name.
void Master::checkAdministrators() {
  std::vector<string> admins = administrators();
  if (admins.empty() || admins[0].length() == 0) {
    NorvoErrorLog(kErrId, kSource, __LINE__, kVersion, "QORVA_ADMIN not specified in config file. Exiting");
    terminate("QORVA_ADMIN not specified in config file\n");
    return;
  }
  for (const string& a : admins) {
    if (a.length() == 0) break;
    dprintfx(D_FULLDEBUG, "%s is a Qorvane administrator \n", a.c_str());
  }
}

void Master::readBinDir() {
  // A missing BIN is only warned of here, as the daemons have their own path keywords.
  // printAllVersions is the place that cannot finish without it.
  binDir_ = param("BIN");
  if (binDir_.length() > 0)
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - QorvaBin = %s\n", binDir_.c_str());
  else
    dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
}

// The central-manager list, in order: the first is the primary. The record of the central
// manager in LOG is removed; the fail-over (initRecovery) writes it when it learns one.
void Master::readCentralManagers(const string& /*local*/) {
  // A list of hostA and hostB makes hostA the primary and leaves hostB as an alternate. An empty
  // list leaves primaryCM_ empty, which write_to_stderr turns into a shutdown on a first start.
  centralManagers_ = Keyword::listWords(param("CENTRAL_MANAGER_LIST").c_str());
  primaryCM_ = centralManagers_.empty() ? string() : centralManagers_[0];
  logDir_ = param("LOG");
  remove_cm_rec(logDir_);
}

// Obituaries and the restart budget.
void Master::readRestartBudget() {
  publishObituaries_ = paramBool("PUBLISH_OBITUARIES", true) ? 1 : 0;
  obituaryLines_ = paramInt("OBITUARY_LOG_LENGTH", 25);
  bool reduced = false;
  int perHour = paramInt("RESTARTS_PER_HOUR", 12);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - PublishObituaries = %d\n", publishObituaries_);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Lines = %d\n", obituaryLines_);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - RestartsPerHour = %d\n", perHour);
  // The cap comes before the interval is derived, so the mail about too many restarts, the logged
  // interval and the timer all follow the reduced number and not the configured one.
  restartsPerHour_ = capRestartsPerHour(perHour, &reduced);
  if (reduced) dprintfx(D_ALWAYS, "Reduced RESTARTS_PER_HOUR to %d\n", restartsPerHour_);
  restartInterval_ = restartIntervalMs(restartsPerHour_);
  dprintfx(D_ALWAYS, "Restart interval = %d ms\n", restartInterval_);
  restartTimer_.update_interval(restartInterval_);
}

// JOB_LIMIT_POLICY and JOB_ACCT_Q_POLICY: a value below 1 is warned of, as its default applies.
void Master::warnJobPolicies() {
  // The values are only checked here and not stored. Absent keywords differ: JOB_LIMIT_POLICY then
  // reads as 0, which is below 1 and brings the warning, while JOB_ACCT_Q_POLICY reads as 300 and
  // stays quiet.
  int limitPolicy = paramInt("JOB_LIMIT_POLICY", 0);
  if (limitPolicy < 1) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", limitPolicy);
    dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
    dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
  }
  int acctPolicy = paramInt("JOB_ACCT_Q_POLICY", 300);
  if (acctPolicy < 1) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", acctPolicy);
    dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
  }
}

// The central manager's heartbeat interval and time-out, and from them the cmr interval.
void Master::readCmTimes() {
  int hb = paramInt("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 300);
  int to = paramInt("CENTRAL_MANAGER_TIMEOUT", 6);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_heartbeat = %d\n", hb);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_timeout = %d\n", to);
  // cmTimes replaces unusable values and reports which ones it replaced. The warnings show the
  // configured number, while the members take the corrected one. The heartbeat text spells out 300
  // literally, so it must be changed together with that default.
  CmTimes t = cmTimes(hb, to);
  if (t.heartbeatDefaulted) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL\n");
    dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (300) will be used.\n\n", " ", hb);
  }
  if (t.timeoutDefaulted) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (%d) \n", to);
    dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", t.timeout);
  }
  cmHeartbeatInterval_ = t.heartbeat;
  cmTimeout_ = t.timeout;
}

// This machine's role among the central managers, its state and the fail-over timers.
void Master::initRecovery() {
  cmr_.init(centralManagers_, cmHeartbeatInterval_, cmTimeout_);
  cmrInterval_ = cmr_.cmrInterval();
  dprintfx(D_ALWAYS, "CM heartbeat = %d s, CM timeout = %d s, cmrInterval = %d s\n", cmHeartbeatInterval_, cmTimeout_,
           cmrInterval_);
}

int Master::run_qorvarc() {
  // Returns 0 when there is nothing to run: no home directory, no file, or a file that is refused.
  // A failed spawn gives -1, and otherwise the value of wait() is returned.
  if (TovlanHome.length() == 0) return 0;
  string path = TovlanHome + "/.qvrc";
  struct stat st;
  // lstat does not follow a symbolic link, so a link is judged by its own type and owner and not
  // by those of the file it points to.
  if (lstat(path.c_str(), &st) != 0) return 0;
  // It runs as root: only a file that root or the administrative account owns and that
  // nobody else may change.
  if (!runControlFileTrusted(st.st_mode, st.st_uid, TovlanUid)) {
    dprintfx(D_ALWAYS, "%s is not run: it must be a file owned by root or %s and not writable by group or others\n",
             path.c_str(), TovlanUidName.c_str());
    return 0;
  }
  // The script is handed to /bin/sh as an argument, so it needs no execute permission. The wait
  // below holds up the reading of the configuration until the script ends.
  Process p;
  p.setManaged(false);
  char* const av[] = {const_cast<char*>("sh"), const_cast<char*>(path.c_str()), nullptr};
  if (p.spawnv(nullptr, -1, nullptr, "/bin/sh", av) < 0) return -1;
  return p.wait();
}

const string& Master::commDirectory() {
  // The directory is settled once: an accepted value is kept for the life of the process, even if
  // COMM changes at a reconfiguration. After a refusal the empty string is returned at once, so
  // the report and the mail go out a single time.
  if (commDir_.length() > 0 || commRefused_) return commDir_;
  string c = param("COMM");
  // The daemons' Unix sockets live here, so the directory must be private: owned by root or the
  // administrative account and writable by nobody else. A directory every user could write to
  // would let any local user plant or replace a daemon's socket. The refusal keeps the fixed
  // report texts.
  int rc = qv_accessx(c.c_str(), 0, 0);
  // The ownership check runs only when the plain access check has passed. Its refusal sets errno
  // to EACCES so that the shared report below has a cause to print.
  if (rc == 0) {
    string why;
    if (checkCommDirectory(c.c_str(), TovlanUid, why) != 0) {
      dprintfx(D_ALWAYS, "COMM directory %s refused: %s\n", c.c_str(), why.c_str());
      errno = EACCES;
      rc = -1;
    }
  }
  if (rc == -1) {
    // Saved before the host name is looked up and the texts are built, since either may change
    // errno.
    int e = errno;
    string host = localHostName();
    char l1[1024], l2[512], l3[512];
    snprintf(l1, sizeof l1,
             "Access is not permitted for all users to the communication directory %s specified by the COMM "
             "configuration keyword. errno=%d [%s]\n",
             c.c_str(), e, strerror(e));
    snprintf(l2, sizeof l2, "Qorvane daemons cannot run on %s with this communication directory access problem.\n",
             host.c_str());
    snprintf(l3, sizeof l3, "The \"COMM\" keyword in the configuration file must be changed on %s\n", host.c_str());
    dprintfx(D_ALWAYS, "%s", l1);
    dprintfx(D_ALWAYS, "%s", l2);
    dprintfx(D_ALWAYS, "%s", l3);
    dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
    string text = string(l1) + "\n" + l2 + "\n" + l3;
    // Set before the mail and the exit, so that a call to this method made during either of them
    // returns immediately instead of starting a second report.
    commRefused_ = true;
    mail_to_admin("Qorvane Problem\n", text.c_str(), 0);
    exit(1);
    return commDir_;
  }
  commDir_ = c;
  return commDir_;
}

void Master::reportStarted() {
  // The launcher receives either the byte "1" or, if a shutdown is under way, just the end of the
  // file when the descriptor closes. Setting launcherFd_ to -1 makes later calls do nothing, so
  // several paths may report and the first one counts.
  if (launcherFd_ < 0) return;
  if (!state_.shuttingDown()) {
    ssize_t ignored = ::write(launcherFd_, "1", 1);
    (void)ignored;
  }
  close(launcherFd_);
  launcherFd_ = -1;
}

int Master::daemon_running(int port) {
  // Binding the port tells whether something holds it; the probe's socket is closed at once.
  InetListenInfo probe(port);
  // Only "address in use" counts as a running daemon. Any other failure to open the port yields 0,
  // so it does not produce a false "already running" message.
  int rc = openStreamListener(probe, nullptr);
  probe.close();
  return rc == -EADDRINUSE ? 1 : 0;
}

void Master::give_startup_errors(const char* name) {
  // The heading appears once, before the first name. With the startd and schedd ports taken, the
  // calls print the two heading lines, then Qorva_startd, then Qorva_schedd, and the closing call
  // with "final" prints "Qorvane not started." and exits with 1.
  if (firstStartupError_) {
    writeFd(2, "Qorvane is already running on this machine.\n");
    writeFd(2, "The following daemons must be killed before startup can continue:\n");
    firstStartupError_ = false;
  }
  if (strcmp(name, "final") == 0) {
    writeFd(2, "Qorvane not started.\n");
    exit(1);
  } else {
    writeFd(2, "\t%s\n", name);
  }
}

void Master::printAllVersions() {
  // writeFd writes straight to the descriptor without buffering, so these lines stay in order with
  // the output of the child programs, which share standard output.
  writeFd(1, "***********************************************\n");
  writeFd(1, "%s\n", localHostName().c_str());
  writeVersionLine(1, programName().c_str());
  for (const char* kw : {"KBDD", "NEGOTIATOR", "SCHEDD", "STARTD", "STARTER"}) runVersionOf(param(kw).c_str());
  if (binDir_.length() == 0) {
    writeFd(2, "BIN not specified in config file; version option cannot complete.\n");
    dprintfx(D_ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
    exit(1);
    return;
  }
  for (const char* p :
       {"qvacctmrg", "qvacctval", "qvcancel", "qvcheckpriv", "qvclass", "qvctl", "qvfavorjob", "qvfavoruser", "qvhold",
        "qvmodify", "qvprio", "qvpurgeschedd", "qvq", "qvstatus", "qvsubmit", "qvsummary", "xqorva"})
    runVersionOf((binDir_ + "/" + p).c_str());
  // The listing is complete: the launcher ends with 0 now, whatever the shutdown does next.
  reportStarted();
  exit(0);
}

void Master::write_to_stderr() {
  if (opts_.restart > 0 && opts_.background && getppid() != 1) reportStarted();
  // At a reconfiguration the ports below are held by this process and its own daemons, so the
  // probes would find them busy and end a healthy master. The launcher, if one still waits, is
  // told and the first-start checks are left out.
  if (reconfigCount_.load() != 0 || opts_.restart > 0 || opts_.noDaemons > 0) {
    reportStarted();
    return;
  }
  if (primaryCM_.length() == 0) {
    dprintfx(D_ALWAYS, "Cannot get name of Primary Central Manager. Cannot continue.\n");
    sigShutdown();
  }
  if (opts_.versionAll > 0) {
    printAllVersions();
    return;
  }
  // A negative result ends the start, 0 is logged and tolerated, and 1 means that nothing was
  // found. Nothing is started here; moveDaemons validates again before it starts a daemon.
  int v = validateRunnableDaemons();
  if (NetProcess::shuttingDown()) return;  // exit() was called (communication directory)
  if (v < 0) {
    dprintfx(D_ALWAYS, "Qorvane will be terminated.\n");
    sigShutdown();
    return;
  } else if (v == 0) {
    dprintfx(D_ALWAYS, "Qorvane will be not be terminated.\n");
  }
  const struct {
    const char* keyword;
    int fallback;
    const char* name;
  } probes[] = {{"STARTD_STREAM_PORT", Port::kStartdStream, "Qorva_startd"},
                {"NEGOTIATOR_STREAM_PORT", Port::kNegotiatorStream, "Qorva_negotiator"},
                {"SCHEDD_STREAM_PORT", Port::kScheddStream, "Qorva_schedd"},
                {"MASTER_STREAM_PORT", Port::kMasterStream, "Qorva_master"}};
  // All four ports are tried before the start is given up, so the user sees every daemon that must
  // be killed in one run.
  bool busy = false;
  for (const auto& p : probes) {
    // A port of the system's choosing (0 or below) is never taken by another daemon.
    const int port = paramInt(p.keyword, p.fallback);
    if (port > 0 && daemon_running(port)) {
      busy = true;
      give_startup_errors(p.name);
    }
  }
  if (busy) {
    give_startup_errors("final");
    return;
  }
  if (!opts_.quiet) {
    writeVersionLine(1, programName().c_str());
    writeFd(1, "CentralManager = %s\n", primaryCM_.c_str());
  }
  if (paramBool("START_DAEMONS", true) == false) {
    NorvoErrorLog(kStopId, kSource, __LINE__, kVersion, "START_DAEMONS flag was set to False. Exiting.");
    dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
    exit(1);
    return;
  }
  // Detach from the terminal; the launcher learns that start-up went through.
  close(0);
  close(1);
  // open returns the lowest free descriptor. With 0 and 1 just closed, the first open becomes
  // standard input and the second standard output, so no other descriptor may be opened in
  // between. Standard error stays on the terminal for the messages here, and config() redirects it
  // later.
  int in = open("/dev/null", O_RDONLY);
  if (in < 0) writeFd(2, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
  int out = open("/dev/null", O_RDWR);
  if (out < 0) writeFd(2, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
  // Last on purpose: a launcher waiting on a background start hears of success only after the
  // checks above have passed.
  if (opts_.background) reportStarted();
}

// ---- listeners and daemons ----------------------------------------------------------------------

int Master::startThreads() {
  if (state_.shuttingDown()) {
    // Refused during configuration: the shutdown thread ends the process; nothing opens.
    Signals::startSignalThread();
    return 0;
  }
  int rc = QvNetProcess::startThreads();
  // When a shutdown was requested meanwhile, an error from the base class is not passed on. The
  // shutdown thread then ends the process with its own status, and no daemon is started.
  if (rc < 0 && !state_.shuttingDown()) return rc;

  if (state_.shuttingDown()) return 0;
  moveDaemons();
  // The monitor's first check waited for the daemons: a suspend found now really drains.
  runFirstFsCheck();
  return 0;
}

void Master::handleOpenReturn(int rc) {
  if (rc != 0) {
    openFailures_++;
    sigShutdown();
  }
}

void Master::runnableDaemons(int flags[kDaemonSlots]) {
  // Slots not set below stay 0. A primary central manager with none of the keywords configured
  // gets the central manager, startd and schedd flags, while the kbdd has to be asked for.
  for (int i = 0; i < kDaemonSlots; i++) flags[i] = 0;
  string local = localHostName();
  // The primary, and an alternate while it is the active central manager.
  if ((primaryCM_.length() > 0 && nameCompare(local.c_str(), primaryCM_.c_str()) == 0) || cmr_.state() == 2) {
    flags[CM_DAEMON] = 1;
    dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", local.c_str());
  }
  flags[STARTD_DAEMON] = paramBool("STARTD_RUNS_HERE", true) ? 1 : 0;
  dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", local.c_str(), flags[STARTD_DAEMON] ? "true" : "false");
  flags[SCHEDD_DAEMON] = paramBool("SCHEDD_RUNS_HERE", true) ? 1 : 0;
  dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", local.c_str(), flags[SCHEDD_DAEMON] ? "true" : "false");
  flags[KBDD_DAEMON] = paramBool("KBDD_RUNS_HERE", false) ? 1 : 0;
  dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", local.c_str(), flags[KBDD_DAEMON] ? "true" : "false");
}

int Master::validateRunnableDaemons() {
  int flags[kDaemonSlots];
  // Each object is made for this check alone: the reference is taken and dropped straight away,
  // and nothing enters slots_. The result starts at 1, so a machine with no daemon to run counts
  // as valid.
  runnableDaemons(flags);
  int result = 1;
  for (int i = 0; i < kDaemonSlots; i++) {
    if (!flags[i]) continue;
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(this, i);
    result = combineResult(result, d->validate());
    d->get_ref();
    d->rel_ref();
  }
  return result;
}

// Compares each slot with its flag. Filled and wanted is validated and reconfigured, filled and
// unwanted is told to end, empty and wanted is created and started, and empty and unwanted is left
// alone. Ending daemons are handed back in ended, because waiting for them here would hold the
// slot lock; the caller must wait for each and release it.
int Master::startStopReconfig(const int flags[kDaemonSlots], std::vector<DaemonProcess*>& ended) {
  MutexLock g(slots_.lock());
  int result = 1;
  for (int i = 0; i < kDaemonSlots; i++) {
    DaemonProcess* d = slots_.at(i);
    int v = 1;
    if (d != nullptr && flags[i]) {
      v = d->validate();
      // A running daemon that fails validation is not reconfigured and keeps its slot. The failure
      // still enters the combined result, on which moveDaemons acts.
      if (v > 0) d->reconfigDaemon();
    } else if (d != nullptr) {
      d->terminateDaemon();
      ended.push_back(d);
      slots_.set(i, nullptr);
    } else if (flags[i]) {
      d = DaemonProcess::allocateDaemonProcess(this, i);
      // This reference belongs to the slot. It is dropped at once if validation fails; otherwise
      // it is kept until whoever empties the slot releases it.
      d->get_ref();
      v = d->validate();
      if (v < 1) {
        d->rel_ref();
      } else {
        slots_.set(i, d);
        d->startDaemonThread();
      }
    }
    result = combineResult(result, v);
  }
  return result;
}

void Master::moveDaemons() {
  std::vector<DaemonProcess*> ended;
  int result = 1;
  {
    // Nothing starts once a shutdown was asked for; the request waits for this decision.
    MutexLock g(moveMu_);
    if (!state_.shuttingDown()) {
      int flags[kDaemonSlots];
      runnableDaemons(flags);
      result = startStopReconfig(flags, ended);
    }
  }
  // The waiting happens after moveMu_ is released, since sigShutdown needs that lock and a slow
  // daemon would otherwise delay a shutdown request. The request further down is outside the block
  // for the same reason.
  for (DaemonProcess* d : ended) {
    d->waitForEnd();
    d->rel_ref();
  }
  if (result < 0) {
    dprintfx(D_ALWAYS, "Qorvane will be terminated.\n");
    sigShutdown();
  } else if (result == 0) {
    dprintfx(D_ALWAYS, "Qorvane will be not be terminated.\n");
  }
}

void Master::askActiveSchedds() { queueNegotiator(new GetActiveScheddsOutboundTransaction(activeSchedds_)); }

void Master::startCentralManager() {
  // moveMu_ is taken before the slot lock, the same order as in moveDaemons; reversing it could
  // deadlock the two. A central manager that is already in its slot makes this call do nothing,
  // and a failed validation is only logged, without ending Qorvane.
  MutexLock m(moveMu_);
  if (state_.shuttingDown()) return;
  MutexLock g(slots_.lock());
  if (slots_.at(CM_DAEMON) != nullptr) return;
  DaemonProcess* d = DaemonProcess::allocateDaemonProcess(this, CM_DAEMON);
  d->get_ref();
  if (d->validate() < 1) {
    dprintfx(D_ALWAYS, "%s cannot be started\n", d->name().c_str());
    d->rel_ref();
    return;
  }
  slots_.set(CM_DAEMON, d);
  d->startDaemonThread();
}

void Master::stopCentralManager() {
  DaemonProcess* d = nullptr;
  {
    // The daemon is taken out of its slot under the lock and awaited outside it, so other users of
    // the table are not held up. The slot's reference is now held by d and keeps the object alive
    // until its name has been logged.
    MutexLock g(slots_.lock());
    d = slots_.at(CM_DAEMON);
    if (d == nullptr) return;
    dprintfx(D_ALWAYS, "Stopping %s, pid = %d\n", d->name().c_str(), static_cast<int>(d->runningPid()));
    d->terminateDaemon();
    slots_.set(CM_DAEMON, nullptr);
  }
  d->waitForEnd();
  dprintfx(D_ALWAYS, "%s has ended\n", d->name().c_str());
  d->rel_ref();
}

void Master::reset_protocol(const string& name, int version) {
  bool occupied[kDaemonSlots];
  {
    MutexLock g(slots_.lock());
    for (int i = 0; i < kDaemonSlots; i++) occupied[i] = slots_.at(i) != nullptr;
  }
  QvMachine* self = localMachine();
  // Occupancy was copied under the lock, so nothing is queued while it is held. A slot that is
  // neither the central manager nor the startd falls through to the schedd queue. Without a local
  // machine there is nowhere to send, and the new command is released by taking and dropping a
  // reference.
  for (int slot : protocolResetRelayOrder(occupied)) {
    // Sent as the library's protocol reset (36), never as 71, which is the schedd's purge.
    auto* tx = new OutProtocolResetCommand(0, 3, version, name);
    if (slot == CM_DAEMON)
      queueNegotiator(tx);
    else if (self == nullptr) {
      tx->get_ref(QV_FUNC_NAME);
      tx->rel_ref(QV_FUNC_NAME);
    } else if (slot == STARTD_DAEMON)
      queueStartd(self, tx);
    else
      queueSchedd(self, tx);
  }
}

bool Master::negotiatorRuns() {
  // Tells whether the slot is filled at this moment. The slot is set before the daemon's thread
  // starts, so a true answer does not prove that the process is up.
  MutexLock g(slots_.lock());
  return slots_.at(CM_DAEMON) != nullptr;
}

void Master::terminateDaemons() {
  // All daemons are told to stop before any is waited for, so they wind down side by side: two
  // that need 5 and 3 seconds take about 5 together, not 8. The emptied slots also let a following
  // moveDaemons start everything afresh.
  std::vector<DaemonProcess*> ended;
  {
    MutexLock g(slots_.lock());
    for (int i = 0; i < kDaemonSlots; i++) {
      DaemonProcess* d = slots_.at(i);
      if (d == nullptr) continue;
      // Logged before the signal goes out, so the log shows the order the daemons are told.
      dprintfx(D_ALWAYS, "Stopping %s, pid = %d\n", d->name().c_str(), static_cast<int>(d->runningPid()));
      d->terminateDaemon();
      ended.push_back(d);
      slots_.set(i, nullptr);
    }
  }
  // Waited for in slot order: a daemon that ends early is only reported when its turn comes.
  for (DaemonProcess* d : ended) {
    d->waitForEnd();
    dprintfx(D_ALWAYS, "%s has ended\n", d->name().c_str());
    d->rel_ref();
  }
}

void Master::daemonEnded(int rc, bool gsmonitor) {
  // An end that is merely not wanted here has no effect. For the gsmonitor only a failed spawn
  // ends Qorvane, while for the other daemons any remaining code does.
  if (rc == kNotWanted) return;
  if (gsmonitor && rc != kSpawnFailed) return;
  // A daemon that cannot be started or kept running ends Qorvane as a failure.
  sigShutdown(1);
}

void Master::daemonThreadFailed() {
  // _exit runs no exit handlers and flushes no buffers, so pending log lines must be pushed out
  // first.
  Printer::flushPrint();
  ::_exit(1);
}

// ---- mail ------------------------------------------------------------------------------------

void Master::obituary(int waitStatus, const char* name, const char* log) {
  std::vector<string> dropped;
  string to = adminRecipients(administrators(), &dropped);
  for (const string& d : dropped) dprintfx(D_ALWAYS, "Administrator name \"%s\" dropped from the mail\n", d.c_str());
  // Tested after the recipients are worked out, so names that were dropped from the list are
  // logged even when obituaries are switched off.
  if (publishObituaries_ == 0 || to.length() == 0) return;
  dprintfx(D_ALWAYS, "Sending obituary to %s\n", to.c_str());
  LocalMailer m;
  m.initialize(to.c_str(), "", "Qorvane Problem\n");
  string host = localHostName();
  buildObituary(m, waitStatus, name, host.c_str(), log, obituaryLines_);
  m.send();
}

void Master::mailExceededRestarts(const char* name) {
  string to = adminRecipients(administrators(), nullptr);
  if (to.length() == 0) return;
  // Exceeding the limit does not end Qorvane in the gsmonitor's case, so both the mail and the log
  // leave out the announcement of termination for it.
  bool gs = strcmp(name, gsmonitorName) == 0;
  dprintfx(D_ALWAYS, "Sending mail to %s\n", to.c_str());
  LocalMailer m;
  m.initialize(to.c_str(), "", "Qorvane Problem\n");
  string host = localHostName();
  buildExceededRestarts(m, host.c_str(), restartsPerHour_, name, !gs);
  m.send();
  dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
  if (!gs) dprintfx(D_ALWAYS, "Qorvane will be terminated.\n");
}

void Master::mail_to_admin(const char* subject, const char* text, int lines) {
  string to = adminRecipients(administrators(), nullptr);
  if (to.length() == 0) return;
  dprintfx(D_ALWAYS, "Sending mail to %s\n", to.c_str());
  LocalMailer m;
  m.initialize(to.c_str(), "", subject);
  m.append_line("%s\n\n", text);
  // The log extract is added only for a positive count. commDirectory passes 0, so its mail holds
  // just the report text.
  if (lines > 0) appendLogExtract(m, masterLog_.c_str(), masterLog_.c_str(), lines);
  m.send();
}

// ---- signals, shutdown, recycle, reconfiguration ----------------------------------------------

void Master::set_sigs() {
  registerSignals({SIGHUP, SIGINT, SIGQUIT, SIGTERM});
  // SIGPIPE: a peer that goes away shows as a failed write, never as a signal.
  signal(SIGPIPE, SIG_IGN);
}

void Master::handleSighup() {
  dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
  // Not on the signal thread: the reconfiguration may wait for a stopped daemon's end, which
  // the signal thread itself reports.
  int rc = Thread::start(ThreadAttrs(), &Master::reconfigThread, this, 0, "reconfigCmd");
  if (rc < 0) reconfigCmd();
}

void Master::reconfigThread(void* self) { static_cast<Master*>(self)->reconfigCmd(); }

void Master::handleSigint() {
  dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
  int rc = Thread::start(ThreadAttrs(), &Master::sigintShutdownRestart, this, 0, "sigintShutdownRestart");
  // The two kinds of failure differ: with NO_THREAD the work is done in place on the calling
  // thread, while any other error ends the process at once.
  if (rc < 0 && rc != Thread::NO_THREAD) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
    Printer::flushPrint();
    ::_exit(1);
  }
  if (rc == Thread::NO_THREAD) sigintShutdownRestart(this);
}

void Master::handleSigquit() {
  dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
  sigShutdown();
}

void Master::handleSigterm() {
  dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
  sigShutdown();
}

void Master::sigintShutdownRestart(void* self) {
  Master* m = static_cast<Master*>(self);
  // Emptying the slots first is what makes this a restart, as moveDaemons then finds each wanted
  // slot empty and starts a new daemon. If a shutdown was requested in between, moveDaemons starts
  // nothing.
  m->terminateDaemons();
  m->moveDaemons();
}

void Master::sigShutdown(int status) {
  ShutdownState::Action a;
  {
    // The request is recorded under the lock that moveDaemons holds while starting. Either its
    // daemons are already in their slots for terminateDaemons to find, or it sees the request and
    // starts none. Without the lock a daemon could be started after the slots were emptied.
    MutexLock g(moveMu_);
    a = state_.requestShutdown(status);
  }
  if (a != ShutdownState::kStartShutdown) return;
  // A separate thread does the stopping because it waits for daemons to end, and the caller may be
  // the signal thread that has to report those ends.
  int rc = Thread::start(ThreadAttrs(), &Master::startShutdown, this, 0, "startShutdown");
  if (rc == Thread::NO_THREAD) {
    startShutdown(this);
  } else if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
    Printer::flushPrint();
    ::_exit(1);
  }
}

void Master::startShutdown(void* self) {
  Master* m = static_cast<Master*>(self);
  // Timers go first, so that their periodic work does not run against daemons that are being
  // stopped. The framework's exit comes last, once the daemons have ended.
  m->stopTimers();
  m->terminateDaemons();
  m->finishShutdown();
}

void Master::finishShutdown() { NetProcess::exit(state_.exitCode()); }

void Master::stopTimers() {
  restartTimer_.update_interval(0);
  cmrTimer_.update_interval(0);
  scheddHostTimer_.update_interval(0);
  MutexLock g(fsMu_);
  if (fsTimer_ != nullptr) fsTimer_->update_interval(0);
}

void Master::exit(int status) {
  if (NetProcess::shuttingDown()) {
    // The framework is already ending (the orderly shutdown is done): only the status.
    NetProcess::exit(status);
    return;
  }
  // The first exit request goes to the framework, and the launcher hears of success only for
  // status 0. A call that state_ judges to fall within a running shutdown ends the process
  // immediately with 1. For any other action nothing is done and the caller carries on.
  switch (state_.requestExit(status)) {
    case ShutdownState::kShutdownNow:
      if (status == 0) reportStarted();
      NetProcess::exit(status);
      break;
    case ShutdownState::kExitAtOnce:
      dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
      Printer::flushPrint();
      ::_exit(1);
    default: break;
  }
}

void Master::shutdownCmd() {
  dprintfx(D_ALWAYS, "Master shutting down now.\n");
  sigShutdown();
}

void Master::reconfigCmd() {
  // Raised before the configuration is read again, because write_to_stderr skips its first-start
  // checks and port probes while this count is not 0.
  reconfigCount_++;
  // An active alternate steps back to stand-by before the configuration is read again.
  {
    ThreadControlReleaser free;  // the fail-over's lock is never awaited holding thread control
    cmr_.stepBackForReconfiguration();
  }
  // Reading the configuration again runs init_params (and its checks) under the
  // configuration lock held exclusive, then the daemons follow the new configuration.
  QvNetProcess::reconfigure();
  moveDaemons();
}

void Master::restart_master() {
  ShutdownState::Action a;
  {
    MutexLock g(moveMu_);
    a = state_.requestRecycle();
  }
  if (a != ShutdownState::kStartRecycle) return;
  stopTimers();
  terminateDaemons();
  // On success the new program takes over this same process, so timers and daemons must be gone by
  // now. Descriptors are then marked to close, since an inherited listener would keep its port
  // occupied for the new master.
  string path = masterPath_;
  string name = programName().length() > 0 ? programName() : string(masterName);
  closeOnExecAll();
  // The signal mask survives exec. Emptying it keeps the new program from starting with signals
  // blocked, and the old mask is put back if exec fails, because this process then still has to
  // shut down.
  sigset_t none, old;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old);
  // Only "-r" is passed on; the options of the original command line are not repeated.
  char* const av[] = {const_cast<char*>(name.c_str()), const_cast<char*>("-r"), nullptr};
  Printer::flushPrint();
  execv(path.c_str(), av);
  // execv returns only when it fails, so everything from here on is the failure path.
  int e = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Qorvane will be terminated.\n", masterName,
           localHostName().c_str(), e);
  // The recycle is withdrawn before the shutdown is requested, so that state_ no longer regards
  // one as in progress. The daemons have already been stopped, so terminateDaemons finds no slot
  // filled.
  state_.recycleFailed();
  sigShutdown();
}

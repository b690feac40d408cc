#include "qvapi/process/QvNetProcess.h"

#include <algorithm>
#include <vector>

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qvapi/base/UserDb.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/base/hostname.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/base/version.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/LibrarySettings.h"
#include "qvapi/config/Reconfig.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/config/Ports.h"
#include "qvapi/config/param.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/log/DaemonLog.h"
#include "qvapi/transaction/lib/BinaryControl.h"
#include "qvapi/transaction/lib/DisableSavelog.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/security/Munge.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Signals.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/transaction/OutboundTransAction.h"

string TovlanUidName = "qorva";
uid_t TovlanUid = static_cast<uid_t>(-1);
string TovlanGidName;
gid_t TovlanGid = static_cast<gid_t>(-1);
string TovlanHome;

QvNetProcess* QvNetProcess::theQvNetProcess = nullptr;

namespace {

// How long the destructor waits for the local machine's queues to stop sending.
constexpr int kQueueStopWaitMs = 10000;

// Holds the process's configuration lock exclusive for its scope. A caller that holds it
// shared (a signal handler, a connection's handler) trades its hold for the write hold and
// gets it back afterwards.
class ConfigWriteScope {
 public:
  explicit ConfigWriteScope(const char* who) : who_(who) {
    SemaphoreConfig& c = SemaphoreConfig::process();
    held_ = c.heldByMe();
    if (held_ > 0) {
      for (int i = 1; i < held_; i++) c.unlock(who_);
      c.readToWrite(who_);
    } else if (held_ == 0) {
      c.writeLock(who_);
    }
  }
  ~ConfigWriteScope() {
    SemaphoreConfig& c = SemaphoreConfig::process();
    if (held_ > 0) {
      c.writeToRead(who_);
      for (int i = 1; i < held_; i++) c.readLock(who_);
    } else if (held_ == 0) {
      c.unlock(who_);
    }
  }

 private:
  const char* who_;
  int held_;
};

}  // namespace

QvNetProcess::QvNetProcess(int flag)
    : NetProcess(flag),
      resolver_(std::make_shared<SystemAddressResolver>()),
      silenceTarget_(std::make_shared<SilenceTarget>()) {
  theQvNetProcess = this;
  MutexLock g(silenceTarget_->mu);
  silenceTarget_->process = this;
}

QvNetProcess::~QvNetProcess() {
  {
    // Waits for a silence hook running now; later ones find no process.
    MutexLock g(silenceTarget_->mu);
    silenceTarget_->process = nullptr;
  }
  stopListeners(10000);
  {
    MutexLock g(cmMu_);
    if (negotiatorQueue_ != nullptr) negotiatorQueue_->deleteQueue();
    if (collectorQueue_ != nullptr) collectorQueue_->deleteQueue();
    negotiatorQueue_ = collectorQueue_ = nullptr;
  }
  if (Signals::onSignalThread() == false) Signals::stopSignalThread();
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGCONT, SIGUSR1, SIGUSR2})
    Signals::registerSignal(sig, nullptr);
  if (localMachine_ != nullptr) {
    // Queues hung on the record (the master's, the local one) may still be sending: they are
    // stopped and given a bounded time to let go. One still sending after that keeps its own
    // reference, so dropping ours never deletes the record under it.
    if (MachineQueues* queues = MachineQueues::existing(localMachine_)) queues->stopAll(kQueueStopWaitMs);
    localMachine_->rel_ref("QvNetProcess");
    localMachine_ = nullptr;
  }
  if (theQvNetProcess == this) theQvNetProcess = nullptr;
  // Machine queues of other machines (startds, schedds) may still be sending when the process
  // object goes at exit; the authenticator they sign with lives as long as the process.
  static auto* kept = new std::vector<MungeAuthenticator*>;
  if (munge_) kept->push_back(munge_.release());
}

int QvNetProcess::stopSending(int timeoutMs) {
  const int left = MachineQueue::stopEveryQueue(timeoutMs);
  if (left == 0) return 0;
  dprintfx(D_ALWAYS, "%s: %d machine queues are still sending after %d ms; going on without them\n", myName(), left,
           timeoutMs);
  return -1;
}

void QvNetProcess::exitAtOnceIfThreadsRun(int status, bool alsoWhen) {
  const int running = Thread::runningCount();
  if (running == 0 && !alsoWhen) return;
  dprintfx(D_ALWAYS, "%d threads are still running; the process ends at once\n", running);
  exitAtOnce(status);
}

void QvNetProcess::exitAtOnce(int status) {
  Printer::flushPrint();
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

ConfigSet* QvNetProcess::allocateConfig() { return new ConfigSet(); }

int QvNetProcess::configCount() const { return configCount_; }

int QvNetProcess::config() {
  ConfigWriteScope lock(QV_FUNC_NAME);
  return readConfiguration(true);
}

int QvNetProcess::reconfigure() {
  ConfigWriteScope lock(QV_FUNC_NAME);
  ConfigSet* old = ConfigSet::acquireCurrent();
  int rc = readConfiguration(false);
  ConfigSet* now = ConfigSet::acquireCurrent();
  if (rc < 0 && old != nullptr && now != old) {
    // The file was read, but the program cannot work with it (a directory it names is not
    // there, say; the step that found it has logged which): the old configuration goes back
    // into force, and with it everything the steps before had already changed.
    dprintfx(D_ALWAYS, "%s: the new configuration cannot be used; the old configuration stays\n", myName());
    ConfigSet::install(old);
    if (init_params() < 0)
      dprintfx(D_ALWAYS, "%s: the old configuration could not be put back in force either\n", myName());
  }
  if (now != nullptr) now->rel_ref(QV_FUNC_NAME);
  if (old != nullptr) old->rel_ref(QV_FUNC_NAME);
  dprintfx(D_ALWAYS, "%s: reconfiguration %s\n", myName(), rc == 0 ? "done" : "refused");
  return rc;
}

int QvNetProcess::readConfiguration(bool atStart) {
  if (!loader_) {
    loader_ = std::make_unique<ConfigLoader>(myName());
    loader_->setFactory([this] { return allocateConfig(); });
  }
  // A pass sees the account and group databases as they are now; within it, an account asked
  // for twice (the library settings and the process's record) is looked up once.
  UserDb::forget();
  int rc = atStart ? loader_->start() : loader_->reread();
  if (rc < 0) return -1;
  configCount_++;
  return init_params();
}

int QvNetProcess::init_params() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return -1;
  ConfigDiags problems;
  applyLibrarySettings(*set, debugKeyword(), &problems);
  for (const ConfigDiag& d : problems) dprintfx(D_ALWAYS, "%s\n", d.warningLine(myName()).c_str());
  set->rel_ref(QV_FUNC_NAME);

  OutboundTransAction::setDefaultOrigin(transactionOrigin());
  Thread::setMaxThreads(paramInt("MAX_THREADS", 64));
  setAuthTimeoutMs(paramInt("AUTH_TIMEOUT", 30) * 1000);
  cmTimeout_ = paramInt("CM_TIMEOUT", 300);
  // Every daemon's mail (owners, administrators) goes through the configured mail program.
  const string mailProgram = param("MAIL_PROGRAM");
  if (mailProgram.length() > 0) LocalMailer::setProgram(mailProgram.c_str());

  int steps[] = {init_userid(),
                 init_machine(),
                 init_printer(0),
                 init_log(),
                 init_spool(),
                 init_execute(),
                 check_path_permissions(),
                 init_accounting(),
                 init_security(),
                 set_daemon_port_numbers(),
                 loadDestinations(),
                 init_cm(),
                 init_queues(),
                 do_init_params()};
  for (int s : steps)
    if (s < 0) return -1;
  return 0;
}

int QvNetProcess::loadDestinations() {
  // The paths in the settings are the program's and stay; the ports, LOCAL_MACHINE and
  // CENTRAL_MANAGER_LIST follow the configuration. A port that is not a number is logged by
  // the loader and keeps its value, so a typo does not cut the daemon off its peers.
  DestinationSettings d = destinationSettings();
  if (loadDestinationSettings(d) < 0)
    dprintfx(D_ALWAYS, "%s: a port keyword is not a port number; that port is unchanged\n", myName());
  setDestinationSettings(d);
  return 0;
}

int QvNetProcess::init_userid() {
  TovlanUidName = param("ADMIN_ACCOUNT");
  if (TovlanUidName.length() == 0) TovlanUidName = "qorva";
  TovlanUid = static_cast<uid_t>(-1);
  TovlanGid = static_cast<gid_t>(-1);
  TovlanGidName = "";
  TovlanHome = "";
  // The library settings of this pass looked the same account up: the answer is kept.
  UserAccount pw;
  if (UserDb::accountByName(TovlanUidName.c_str(), &pw) != 0) {
    dprintfx(D_ALWAYS, "%s: the administrative account %s does not exist\n", myName(), TovlanUidName.c_str());
    return 0;
  }
  TovlanUid = pw.uid;
  TovlanGid = pw.gid;
  TovlanHome = pw.home;
  string group;
  if (UserDb::groupName(pw.gid, &group) == 0) TovlanGidName = group;
  return 0;
}

int QvNetProcess::init_machine() {
  string name = OfficialHostname();
  if (localMachine_ == nullptr) {
    // Ours until the destructor; a queue's references come and go on top of it.
    localMachine_ = new QvMachine();
    localMachine_->get_ref("QvNetProcess");
  }
  localMachine_->init(name);
  spoolDir_ = localMachine_->spoolDir();
  executeDir_ = localMachine_->executeDir();
  commDir_ = "";  // commDirectory() takes the record's value on first use
  historyPath_ = param("HISTORY");
  return 0;
}

int QvNetProcess::init_printer(int /*level*/) {
  dprintf_set_command(myName());
  string file;
  form_logfilename(file);
  if (file.length() == 0) return 0;
  if (!printer_ || file != logFile_) {
    auto p = std::make_shared<QvPrinter>(nullptr, D_ALWAYS);
    DaemonLog* log = new DaemonLog(file.c_str(), get_debugflags(), get_max_log_size(), get_trunc_on_open() != 0);
    if (p->initialize(D_ALWAYS, log) < 0) {
      dprintfx(D_ALWAYS, "%s: cannot open the log %s: %s\n", myName(), file.c_str(), strerror(errno));
      return -1;
    }
    printer_ = p;
    logFile_ = file;
    Printer::setDefPrinter(Printer(p));
  }
  // A full log moves into SAVELOGS at each configuration, unless the master switched saving
  // off (112 with 0, its file-system monitor).
  const string saveDir = saveLogsEnabled() ? param("SAVELOGS") : string();
  printer_->setLogSaveDir(saveDir.c_str());
  printer_->setLogSaveFailureHook([](const char* path, int err) {
    if (QvNetProcess* p = theQvNetProcess) p->reportLogSaveFailure(path, err);
  });
  return 0;
}

void QvNetProcess::reportLogSaveFailure(const char* path, int err) {
  dprintfx(D_ALWAYS, "%s: cannot save the log as %s: %s\n", myName(), path, strerror(err));
  if (localMachine_ == nullptr) return;
  // The master mails the administrators and stops log saving until the next configuration.
  queueStreamMaster(localMachine_, new DisableSavelogCommandOut());
}

int QvNetProcess::init_accounting() {
  accountingFlags_ = 0;
  for (const string& w : Keyword::listWords(param("ACCT").c_str())) {
    if (strcasecmp(w.c_str(), "A_ON") == 0) accountingFlags_ |= ACCT_JOBS;
    if (strcasecmp(w.c_str(), "A_KX") == 0) accountingFlags_ |= ACCT_KX;
    if (strcasecmp(w.c_str(), "A_RES") == 0) accountingFlags_ |= ACCT_RESERVATIONS;
  }
  return 0;
}

void QvNetProcess::setAddressResolver(std::shared_ptr<AddressResolver> resolver) {
  resolver_ = resolver ? std::move(resolver) : std::make_shared<SystemAddressResolver>();
}

int QvNetProcess::init_security() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return -1;
  string local = OfficialHostname();
  AddressResolver& resolver = *resolver_;
  std::vector<string> unresolved;
  if (acceptsConnections()) peerBinding().configure(set->clusterMachineNames(), local, resolver, &unresolved);
  for (const string& u : unresolved)
    dprintfx(D_ALWAYS, "%s: machine %s does not resolve; it is known by its other names only\n", myName(), u.c_str());
  set->rel_ref(QV_FUNC_NAME);

  auto policy = std::make_shared<SecurityPolicy>();
  policy->administrators = Keyword::listWords(param("QORVA_ADMIN").c_str());
  policy->adminUid = TovlanUid;
  policy->localMachine = local;
  setSecurityPolicy(policy);

  // What a credential sent to us may name: our names and addresses.
  std::vector<string> names = {local, "localhost", "127.0.0.1", "::1"};
  string shortName = local;
  trim_domain(shortName);
  if (!(shortName == local)) names.push_back(shortName);
  if (acceptsConnections()) resolver.resolve(local.c_str(), names);
  setLocalNames(names);

  MachineQueueSettings qs = MachineQueue::settings();
  qs.authenticator = munge_.get();
  qs.senderCode = transactionOrigin();
  qs.senderHost = local;
  qs.localHost = local;
  qs.connectTimeoutMs = paramInt("CONNECT_TIMEOUT", 30) * 1000;
  qs.retryDelayMs = paramInt("MACHINE_QUEUE_RETRY_DELAY", 1) * 1000;
  qs.retryMaxMs = paramInt("MACHINE_QUEUE_RETRY_MAX", 30) * 1000;
  // A peer ends a connection that stays silent for its AUTH_TIMEOUT: a queue keeps an idle
  // connection for well under that, so it is never the peer that closes it first.
  const int lingerMost = std::max(0, paramInt("AUTH_TIMEOUT", 30) * 1000 / 2);
  qs.lingerMs = std::clamp(paramInt("MACHINE_QUEUE_LINGER_MS", 1000), 0, lingerMost);
  MachineQueue::setSettings(qs);
  return 0;
}

int QvNetProcess::init_cm() {
  std::vector<string> list = Keyword::listWords(param("CENTRAL_MANAGER_LIST").c_str());
  bool rebuild = false;
  {
    MutexLock g(cmMu_);
    cmList_ = list;
    bool stillListed = false;
    for (const string& n : list)
      if (nameCompare(n.c_str(), currentCM_.c_str()) == 0) stillListed = true;
    if (!stillListed) {
      currentCM_ = list.empty() ? string() : list.front();
      rebuild = true;
    }
  }
  if (rebuild) rebuildCmQueues();
  return 0;
}

int QvNetProcess::cmChange(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  {
    MutexLock g(cmMu_);
    bool listed = false;
    for (const string& n : cmList_)
      if (nameCompare(n.c_str(), name) == 0) listed = true;
    if (!listed) {
      dprintfx(D_ALWAYS, "%s: %s is not a configured central manager; ignored\n", myName(), name);
      return -1;
    }
    if (nameCompare(currentCM_.c_str(), name) == 0) return 0;
    currentCM_ = name;
  }
  rebuildCmQueues();
  return 0;
}

string QvNetProcess::currentCM() const {
  MutexLock g(cmMu_);
  return currentCM_;
}

void QvNetProcess::rebuildCmQueues() {
  int negotiatorPort = paramInt("NEGOTIATOR_STREAM_PORT", Port::kNegotiatorStream);
  int collectorPort = paramInt("NEGOTIATOR_COLLECTOR_PORT", Port::kNegotiatorCollector);
  MachineQueue* oldN;
  MachineQueue* oldC;
  {
    MutexLock g(cmMu_);
    oldN = negotiatorQueue_;
    oldC = collectorQueue_;
    negotiatorQueue_ = collectorQueue_ = nullptr;
    if (currentCM_.length() > 0) {
      negotiatorQueue_ = new MachineQueue(currentCM_.c_str(), negotiatorPort, cmName, SOCKET_STREAM);
      collectorQueue_ = new MachineQueue(currentCM_.c_str(), collectorPort, cmName, SOCKET_STREAM);
      negotiatorQueue_->setDestinationCode(kOriginNegotiator);
      collectorQueue_->setDestinationCode(kOriginNegotiator);
      // A central manager that stops answering is reported to cmRecovery after every failed
      // attempt; the daemon decides there (against its threshold) whether to ask for a fail-over.
      auto hook = [target = silenceTarget_, name = currentCM_](int seconds) {
        MutexLock g(target->mu);
        if (target->process != nullptr) target->process->cmRecovery(name, seconds);
      };
      negotiatorQueue_->setSilenceHook(hook);
      collectorQueue_->setSilenceHook(hook);
    }
  }
  // Deleted outside the lock: what they still hold is sent or dropped by their own threads.
  if (oldN != nullptr) oldN->deleteQueue();
  if (oldC != nullptr) oldC->deleteQueue();
}

// Queues tx on target, which carries a reference of ours (null: no queue, tx is dropped).
static int queueOn(MachineQueue* target, OutboundTransAction* tx) {
  if (target == nullptr) {
    if (tx != nullptr) {
      tx->get_ref("QvNetProcess::queue");
      tx->rel_ref("QvNetProcess::queue");
    }
    return -1;
  }
  int rc = target->enQueue(tx, nullptr);
  target->rel_ref("QvNetProcess::queue");
  return rc;
}

int QvNetProcess::queueNegotiator(OutboundTransAction* tx) {
  MachineQueue* target;
  {
    MutexLock g(cmMu_);
    target = negotiatorQueue_;
    if (target != nullptr) target->get_ref("QvNetProcess::queue");
  }
  return queueOn(target, tx);
}

int QvNetProcess::queueCollector(OutboundTransAction* tx) {
  MachineQueue* target;
  {
    MutexLock g(cmMu_);
    target = collectorQueue_;
    if (target != nullptr) target->get_ref("QvNetProcess::queue");
  }
  return queueOn(target, tx);
}

string QvNetProcess::getProcessUidName() {
  UserAccount a;
  return UserDb::accountByUid(geteuid(), &a) == 0 ? a.name : string();
}

const string& QvNetProcess::commDirectory() {
  if (commDir_.length() == 0 && localMachine_ != nullptr) commDir_ = localMachine_->commDir();
  return commDir_;
}

int QvNetProcess::do_sec_setup() {
  munge_ = std::make_unique<MungeAuthenticator>(param("MUNGE_SOCKET").c_str());
  // A round trip proves the daemon answers and that our credentials pass its checks.
  Bytes probe = {'q', 'v'};
  string text, err;
  AuthVerified v;
  if (probesAuthAtStart() && (munge_->credential(probe, text, err) < 0 || munge_->verify(text, v, err) < 0)) {
    dprintfx(D_ALWAYS, "%s: cannot reach the MUNGE daemon: %s\n", myName(), err.c_str());
    munge_.reset();
    return -1;
  }
  setAuthenticator(munge_.get());
  MachineQueueSettings qs = MachineQueue::settings();
  qs.authenticator = munge_.get();
  MachineQueue::setSettings(qs);
  return 0;
}

void QvNetProcess::onSignal(int sig) {
  QvNetProcess* p = theQvNetProcess;
  if (p == nullptr) return;
  switch (sig) {
    case SIGHUP: p->handleSighup(); break;
    case SIGINT: p->handleSigint(); break;
    case SIGQUIT: p->handleSigquit(); break;
    case SIGTERM: p->handleSigterm(); break;
    case SIGTSTP: p->handleSigtstp(); break;
    case SIGCONT: p->handleSigcont(); break;
    case SIGUSR1: p->handleSigusr1(); break;
    case SIGUSR2: p->handleSigusr2(); break;
    default: break;
  }
}

void QvNetProcess::registerSignals(std::initializer_list<int> sigs) {
  for (int sig : sigs) Signals::registerSignal(sig, &QvNetProcess::onSignal);
}

void QvNetProcess::set_sigs() {
  // SIGCHLD stays with the child manager, which registers its own handler when it starts.
  registerSignals({SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGCONT, SIGUSR1, SIGUSR2});
}

int QvNetProcess::startThreads() {
  int rc = Signals::startSignalThread();
  if (rc < 0 && rc != Thread::NO_THREAD) {
    dprintfx(D_ALWAYS, "%s: cannot start the signal thread\n", myName());
    return -1;
  }
  if (startStreamConnectionThread() < 0) return -1;
  if (startUnixConnectionThread() < 0) return -1;
  if (startDgramConnectionThread() < 0) return -1;
  if (startUnixDgramConnectThread() < 0) return -1;
  return 0;
}

void QvNetProcess::listen() { waitForShutdown(); }

void QvNetProcess::answerVersionOption(int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "-v") == 0) {
      printf("%-16s %s  %s  %s  %s  %d\n", programName().c_str(), qv_release(), qv_build_level(), qv_build_date(),
             qv_os_text(), QV_PROTOCOL_VERSION);
      fflush(stdout);
      ::_exit(0);
    }
}

int QvNetProcess::setEuid(uid_t uid) {
  if (!Thread::singleThreaded() || Thread::runningCount() > 0)
    qvexcept("setEuid called in a multi-threaded process", __FILE__, __LINE__);
  uid_t before = geteuid();
  if (::seteuid(uid) < 0) return -1;
  if (savedEuid_ == static_cast<uid_t>(-1)) savedEuid_ = before;
  return 0;
}

int QvNetProcess::unsetEuid() {
  if (!Thread::singleThreaded() || Thread::runningCount() > 0)
    qvexcept("unsetEuid called in a multi-threaded process", __FILE__, __LINE__);
  if (savedEuid_ == static_cast<uid_t>(-1)) return 0;
  if (::seteuid(savedEuid_) < 0) return -1;
  savedEuid_ = static_cast<uid_t>(-1);
  return 0;
}

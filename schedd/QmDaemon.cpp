#include "schedd/QmDaemon.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "qvapi/base/QvError.h"
#include "qvapi/base/version.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/Ports.h"
#include "qvapi/config/param.h"
#include "qvapi/element/Factory.h"
#include "qvapi/files/FairShareQueue.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/files/ReservationQueue.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/FairShare.h"
#include "qvapi/model/FairShareHashtable.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/security/Dce.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/TransAction.h"
#include "qvapi/transaction/lib/RemoteReturnData.h"
#include "schedd/CmNoticeOutbound.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddChildren.h"
#include "schedd/CopyOutputFiles.h"
#include "schedd/ScheddGateway.h"
#include "schedd/ScheddHistory.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"

QmDaemon* QmDaemon::theQmDaemon = nullptr;

QmDaemon* QmDaemon::receiving(const TransAction& t) {
  if (auto* d = dynamic_cast<QmDaemon*>(static_cast<NetProcess*>(t.data()))) return d;
  return theQmDaemon;
}

namespace {
// The daemon whose gateway the process's inter-cluster answer hook uses.
std::atomic<QmDaemon*> g_interClusterHookOwner{nullptr};
}  // namespace
std::atomic<int> QmDaemon::userHoldMails{0};

QmDaemon::QmDaemon(int flag)
    : QvNetProcess(flag),
      gateway_(std::make_unique<ScheddGateway>()),
      outputReturns_(std::make_unique<OutputReturns>()) {
  fairShareTable_ = new FairShareHashtable("globalScheddFairShareHashtable");
  theQmDaemon = this;
  Machine::_allocFcn = &QmDaemon::allocateMachine;
  Factory::registerAlloc(QV_Job, &QmJob::createQmJob);
}

QmDaemon::~QmDaemon() {
  // The answers' hook goes with the daemon that installed it last.
  QmDaemon* self = this;
  if (g_interClusterHookOwner.compare_exchange_strong(self, nullptr)) setInterClusterQueue(nullptr);
  // The status listener's record must outlive its thread.
  stopListeners(10000);
  contextTimer_.stop();
  jobQueueTimer_.stop();
  ckptCleanupTimer_.stop();
  dropOutboundHeld();
  for (Job* j : startupJobs_) j->rel_ref(QV_FUNC_NAME);
  startupJobs_.clear();
  // Whatever shutdown did not empty (a test that never shut down) is released here.
  {
    ExclusiveHold hold(trees_.treeLock());
    trees_.emptyJobTrees();
  }
  {
    ExclusiveHold hold(trees_.reservationLock());
    trees_.emptyReservationTree();
  }
  delete jobQueue_;
  delete reservationQueue_;
  delete fairShareQueue_;
  delete fairShareTable_;
  if (theQmDaemon == this) theQmDaemon = nullptr;
}

Machine* QmDaemon::allocateMachine() { return new ScheddMachine(); }

const char* QmDaemon::netprocessService() { return ScheddService; }
const char* QmDaemon::myName() { return scheddName; }
const char* QmDaemon::myDCEName() { return scheddName_DCE; }

int QmDaemon::netprocessStreamPort() { return paramInt("SCHEDD_STREAM_PORT", Port::kScheddStream); }
int QmDaemon::statusPort() { return paramInt("SCHEDD_STATUS_PORT", Port::kScheddStatus); }

void QmDaemon::form_logfilename(string& name) {
  name = param("SCHEDD_LOG");
  if (name.length() == 0) {
    string dir = param("LOG");
    name = dir.length() ? dir + "/SchedLog" : string();
  }
}

const string& QmDaemon::spool() const { return testSpool_.length() ? testSpool_ : spoolDirectory(); }

int QmDaemon::switchTableIndex() {
  dprintfx(D_LOCKING, "%s: Attempting to get %s, value = %d\n", __PRETTY_FUNCTION__, __PRETTY_FUNCTION__, 1);
  switchTableLock_.p();
  dprintfx(D_LOCKING, "%s: Got %s, value = %d\n", __PRETTY_FUNCTION__, __PRETTY_FUNCTION__, 0);
  int n = switchTableIndex_++;
  dprintfx(D_LOCKING, "%s: Releasing %s, value = %d\n", __PRETTY_FUNCTION__, __PRETTY_FUNCTION__, 0);
  switchTableLock_.v();
  return n;
}

// ---- start-up ---------------------------------------------------------------------------------

int QmDaemon::initialize(int argc, char** argv) {
  int rc = QvNetProcess::initialize(argc, argv);
  answerVersionOption(argc, argv);
  return rc;
}

bool QmDaemon::busyAtEnd() { return workThreads_.running() > 0 || Thread::runningCount() > 0; }

int QmDaemon::init_spool() {
  const string& dir = spool();
  string why;
  struct stat st;
  if (dir.length() == 0) {
    why = "no directory is given";
  } else if (stat(dir.c_str(), &st) != 0) {
    why = strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    why = "not a directory";
  } else if (access(dir.c_str(), W_OK | X_OK) != 0) {
    why = strerror(errno);
  }
  if (why.length() == 0) return 0;
  dprintfx(D_ALWAYS, "%s: SPOOL = %s cannot be used: %s\n", myName(), dir.c_str(), why.c_str());
  return -1;
}

int QmDaemon::init_params() {
  int rc = QvNetProcess::init_params();
  if (rc < 0) return rc;
  // The job and reservation history files of this configuration.
  configureScheddHistory(*this);
  configureRejectLimits();
  // Multicluster work needs SSL between the clusters; the gateway logs why it stays off.
  SystemAddressResolver resolver;
  gateway_->configure(QvConfig::this_cluster, localMachine() != nullptr ? localMachine()->name() : string(), resolver);
  setSslSecurity(gateway_->gateway() ? gateway_->ssl() : nullptr);
  // Answers for another cluster travel between the gateways over TLS too; the daemon takes
  // its hook away when it goes.
  setInterClusterQueue([this](Machine* m, int, OutboundTransAction* tx) { return gateway().queueToGatewayOf(m, tx); });
  g_interClusterHookOwner = this;
  return 0;
}

int QmDaemon::startSecureConnectionThread() {
  // One listener for the daemon's life: a reconfiguration that moves the port takes effect at
  // the next start.
  if (secureListening_) return 0;
  InetListenInfo* info = gateway_->listenInfo();
  if (info == nullptr) return 0;
  int rc = startStreamConnectionThread(info);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen on the secure schedd port %d (%s)\n", myName(), info->port(), strerror(-rc));
    return rc;
  }
  secureListening_ = true;
  return 0;
}

int QmDaemon::config() {
  // Recovery below may order startds and the central manager about recovered steps; those
  // orders wait until do_sec_setup has made the authenticator their connections sign with.
  holdOutboundUntilSecure();
  int rc = QvNetProcess::config();
  if (rc < 0) return rc;
  if (FairShare::isOn.load()) dprintfx(D_FAIRSHARE, "FAIRSHARE: Schedd::config: fair share is on\n");

  if (QvError* e = createReservationQueue()) {
    string why;
    e->explainTo(why, 0);
    dprintfx(D_ALWAYS, "RES: %s\n", why.c_str());
    delete e;
    exit(1);
    return -1;
  }
  if (QvError* e = createJobQueue()) {
    string why;
    e->explainTo(why, 0);
    dprintfx(D_ALWAYS, "%s\n", why.c_str());
    delete e;
    exit(1);
    return -1;
  }
  if (QvError* e = createFairShareQueue()) {
    string why;
    e->explainTo(why, 0);
    dprintfx(D_ALWAYS, "%s\n", why.c_str());
    delete e;
    exit(1);
    return -1;
  }
  readReservationQueue();
  readJobQueue();
  loadFairShareTable();
  logBanner();
  return 0;
}

void QmDaemon::logBanner() {
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "**          QORVA_SCHEDD STARTING UP          **\n");
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "\n");
}

int QmDaemon::do_sec_setup() {
  int rc = QvNetProcess::do_sec_setup();
  if (rc < 0) return rc;
  releaseOutboundHeld();
  const bool dce = Keyword::boolValue(param("DCE_ENABLEMENT").c_str()) == 1 ||
                   mechanismNeedsDce(param("SECURITY_MECHANISM").c_str());
  if (dce) dprintfx(D_ALWAYS, "%s: DCE is not available; no delegation is set up\n", __PRETTY_FUNCTION__);
  return 0;
}

void QmDaemon::set_sigs() {
  // SIGQUIT, SIGINT, SIGTERM and SIGHUP reach the handlers below on the signal thread; the
  // library's signal thread keeps SIGPIPE blocked for every thread.
  QvNetProcess::set_sigs();
}

int QmDaemon::startStatusConnectionThread() {
  statusListener_ = std::make_unique<InetListenInfo>(statusPort(), InetListenInfo::MODE_STATUS, "ScheddStatusService");
  return startStreamConnectionThread(statusListener_.get());
}

int QmDaemon::startThreads() {
  int rc = QvNetProcess::startThreads();  // the signal thread and the stream listener
  if (rc < 0) return rc;
  rc = startStatusConnectionThread();
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen on the status port %d (%s)\n", myName(), statusPort(), strerror(-rc));
    return rc;
  }
  // A gateway that cannot listen for the other clusters still serves its own (logged).
  startSecureConnectionThread();
  init_wakeup_timers();
  // The central manager learns of the restart and collects all jobs again.
  resetCM();
  return 0;
}

void QmDaemon::init_wakeup_timers() {
  initWakeupTimers(paramInt("SCHEDD_INTERVAL", 0), paramInt("CKPT_CLEANUP_INTERVAL", 0));
}

void QmDaemon::initWakeupTimers(int scheddInterval, int ckptCleanupInterval) {
  if (scheddInterval == 0) {
    dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", 120);
    contextTimer_.update_interval(120000);
  } else {
    dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", scheddInterval);
    contextTimer_.update_interval(static_cast<int64_t>(scheddInterval) * 1000);
  }
  contextTimer_.wakeup();

  jobQueueTimer_.setThreshold(50);
  jobQueueTimer_.update_interval(43200000);

  if (ckptCleanupInterval <= 0) {
    ckptCleanupTimer_.update_interval(0);
  } else {
    dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", ckptCleanupInterval);
    ckptCleanupTimer_.update_interval(static_cast<int64_t>(ckptCleanupInterval) * 1000);
    ckptCleanupTimer_.wakeup();
  }
}

// ---- signals --------------------------------------------------------------------------------

namespace {

// Takes a second stop signal while the first one's shutdown runs and ends the process at once
// with the code recorded so far. Needed because the shutdown runs on the signal thread, which
// takes no other signal until the handler returns; and once the shutdown waits for the
// configuration lock for writing, no signal could be handled there anyway (a signal is
// handled with that lock shared, and a waiting writer keeps new readers out). The stop
// signals stay blocked in every thread, so this thread alone takes them while it waits.
class SecondStopWatch {
 public:
  explicit SecondStopWatch(QmDaemon* d) : thread_([this, d] { run(d); }) {}
  ~SecondStopWatch() {
    done_.store(true);
    thread_.join();
  }
  SecondStopWatch(const SecondStopWatch&) = delete;
  SecondStopWatch& operator=(const SecondStopWatch&) = delete;

 private:
  void run(QmDaemon* d) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) sigaddset(&stops, sig);
    // The wait is bounded so that the end of the shutdown is seen without another signal.
    const struct timespec tick = {0, 100 * 1000 * 1000};
    while (!done_.load())
      if (sigtimedwait(&stops, nullptr, &tick) > 0) ::_exit(d->exitCode());
  }

  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it reads done_
};

// A second stop signal while the shutdown runs ends the process at once.
void stopSignal(QmDaemon* d, const char* text) {
  if (d->shuttingDownFlag()) ::_exit(d->exitCode());
  dprintfx(D_ALWAYS, "%s", text);
  SecondStopWatch watch(d);
  d->shutdown();
}
}  // namespace

void QmDaemon::handleSigint() { stopSignal(this, "SIGINT occurred, exiting.\n"); }
void QmDaemon::handleSigquit() { stopSignal(this, "SIGQUIT occurred, exiting.\n"); }
void QmDaemon::handleSigterm() { stopSignal(this, "SIGTERM occurred, exiting.\n"); }

void QmDaemon::handleSighup() {
  dprintfx(D_ALWAYS, "SIGHUP occurred. Rereading configuration files.\n");
  if (FairShare::isOn.load()) fairShareTable_->update_all("virtual void QmDaemon::handleSighup()", 0);
  reconfigure();  // init_params among the configuration steps
  if (FairShare::isOn.load()) dprintfx(D_FAIRSHARE, "FAIRSHARE: Schedd::reconfig: fair share is on\n");
  // The dumps go beside the log, never into a directory everyone may write.
  const string dir = scheddFileDirectory(*this);
  print_Reservation((dir + "/SCHEDD.QvReservation").c_str());
  print_Step((dir + "/SCHEDD.QvStep").c_str());
  init_wakeup_timers();
}

// ---- shutdown -------------------------------------------------------------------------------

void QmDaemon::exit(int code) {
  // The first recorded code wins (the framework's rule), then the orderly shutdown.
  NetProcess::exit(code);
}

void QmDaemon::shutdown() {
  if (shuttingDownFlag_.exchange(1) != 0) {
    // Someone else runs the shutdown: wait for its end (a signal's second coming is handled
    // before it gets here).
    waitForShutdownDone();
    return;
  }
  dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
  orderlyShutdown();
  // Notified under the lock: a waiter that sees the flag may go on to delete this object, so
  // the condition variable must not be touched after the lock is released.
  MutexLock g(shutdownMu_);
  shutdownDone_ = true;
  shutdownCv_.signalAll();
}

const char* QmDaemon::get_debugflags() {
  debugFlags_ = param("SCHEDD_DEBUG");
  return debugFlags_.c_str();
}

long QmDaemon::get_max_log_size() {
  string v = param("MAX_SCHEDD_LOG");
  long n = v.length() ? atol(v.c_str()) : 0;
  return n > 0 ? n : 64000;
}

int QmDaemon::get_trunc_on_open() { return param_has_value_ic("TRUNC_SCHEDD_LOG_ON_OPEN", "true"); }

bool QmDaemon::waitForShutdownDone() {
  MutexLock lk(shutdownMu_);
  while (!shutdownDone_) shutdownCv_.wait();
  return true;
}

void QmDaemon::orderlyShutdown() {
  // Orders held for a security set-up that never came (it failed) are never sent.
  dropOutboundHeld();
  // The central manager hears that the schedd goes away; an absent one releases the wait at
  // the first failure, and a stuck connection at the deadline.
  {
    ShutdownNoticeLatch latch;
    auto* tx = new ScheddShutdownOutboundTransaction(&latch);
    tx->get_ref(__PRETTY_FUNCTION__);
    bool queued = queueCollector(tx) >= 0;
    // The queue's sending thread needs thread control to run the notice.
    bool delivered = true;
    if (queued) {
      ThreadControlReleaser free;
      delivered = latch.wait(30000);
    }
    if (!delivered) dprintfx(D_ALWAYS, "%s: ScheddShutdown was not delivered in time; going on\n", myName());
    // The transaction must not reach the latch once this scope ends.
    tx->detachLatch();
    tx->rel_ref(__PRETTY_FUNCTION__);
  }
  // The timers stop first: a timer action takes the configuration lock for reading, so
  // stopping (joining) a timer while holding it for writing would wait for ever. Stopped
  // here, no timer action works on a record the trees release below.
  contextTimer_.stop();
  jobQueueTimer_.stop();
  ckptCleanupTimer_.stop();
  // The worker threads (job ends, forced transitions, restarts) use the trees and queue
  // files released below: none starts from here on, and the running ones are waited for.
  // Waited before the configuration lock is taken, as each worker holds it shared.
  if (!workThreads_.closeAndWait(30000))
    dprintfx(D_ALWAYS, "%s: %d worker threads are still running; going on without them\n", "void QmDaemon::shutdown()",
             workThreads_.running());
  // Nothing more is sent: every machine queue (the central manager's, the startds') stops,
  // and their sending threads get a bounded time to finish the transaction they are on. One
  // still sending after that would run past the end of main, so main then ends the process
  // at once. Before the configuration lock is taken: a sending thread holds it shared.
  stopSending(30000);
  // No configuration reader runs alongside the rest of the shutdown.
  SemaphoreConfig& cfg = SemaphoreConfig::process();
  int held = cfg.heldByMe();
  for (int i = 0; i < held; i++) cfg.unlock("void QmDaemon::shutdown()");
  if (held >= 0) cfg.writeLock("void QmDaemon::shutdown()");

  // The listeners (stream and status) stop.
  NetProcess::shutdown();

  {
    ExclusiveHold hold(trees_.treeLock());
    dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", "void QmDaemon::shutdown()",
             trees_.jobsFiled());
    trees_.emptyJobTrees();
  }

  if (jobQueue_ != nullptr) {
    dprintfx(D_LOCKING, "%s: Attempting to lock Job Queue Database for write, value = %d\n",
             "void QmDaemon::shutdown()", 1);
    jobQueue_->dbLock();
    dprintfx(D_LOCKING, "%s: Got Job Queue Database write lock, value = %d\n", "void QmDaemon::shutdown()", 0);
    jobQueue_->dbUnlock();
    jobQueueTimer_.setQueue(nullptr);
    delete jobQueue_;
    jobQueue_ = nullptr;
  }

  {
    ExclusiveHold hold(trees_.reservationLock());
    dprintfx(D_RESERVATION | D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n",
             "void QmDaemon::shutdown()", trees_.reservationsFiled());
    trees_.emptyReservationTree();
  }

  if (reservationQueue_ != nullptr) {
    reservationQueue_->dbLock();
    reservationQueue_->dbUnlock();
    jobQueueTimer_.setQueue(nullptr);
    delete reservationQueue_;
    reservationQueue_ = nullptr;
  }
  if (fairShareQueue_ != nullptr) {
    fairShareTable_->update_all("void QmDaemon::shutdown()", 0);
    fairShareQueue_->dbLock();
    fairShareQueue_->dbUnlock();
    delete fairShareQueue_;
    fairShareQueue_ = nullptr;
  }
  ScheddHistory::instance().closeAll();
  dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
  Printer::flushPrint();
  if (held >= 0) cfg.unlock("void QmDaemon::shutdown()");
  for (int i = 0; i < held; i++) cfg.readLock("void QmDaemon::shutdown()");
}

// Master: the process object of Qorva_master. It reads and checks the configuration, refuses
// a badly configured or busy machine, opens its listeners, and only then starts the daemons
// the configuration puts on this machine, each from a thread of its own (DaemonProcess). It
// restarts a dead daemon within RESTARTS_PER_HOUR, mails obituaries and "HELP!", and obeys
// signals, shutdown, recycle and reconfiguration.
//
// Start-up runs on the main thread; the shutdown, the SIGINT restart and the recycle run in
// threads of their own; the daemon threads, the timer thread, the signal thread and the
// transaction threads call the operations below.
//
// Thread safety: thread-safe. The daemon slots are guarded by their lock (DaemonSlots), the
// shutdown state by ShutdownState; the configuration values are written by init_params under
// the configuration lock held exclusive and read under it held shared.
#ifndef QV_MASTER_MASTER_H
#define QV_MASTER_MASTER_H

#include <atomic>
#include <initializer_list>
#include <memory>
#include <vector>

#include "lib/string.h"
#include "master/ActiveSchedds.h"
#include "master/CMRTimer.h"
#include "master/CmRecovery.h"
#include "master/DaemonProcess.h"
#include "master/FileSystemMonitor.h"
#include "master/MasterCmrHost.h"
#include "master/MasterRules.h"
#include "master/RestartTimer.h"
#include "master/ShutdownState.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/base/Mutex.h"

class CtlParms;

class Master : public QvNetProcess, public DaemonOwner, public FsMonitorOwner {
 public:
  Master();
  ~Master() override;

  static Master* theMaster;

  // The launcher waits on the other end of fd for "started" (see main.cpp).
  void setLauncherPipe(int fd) { launcherFd_ = fd; }

  // ---- framework hooks ----------------------------------------------------------------------
  int main(int argc, char** argv) override;
  int initialize(int argc, char** argv) override;
  // Fills the command table from the master's one table (master/MasterCommands.cpp).
  void initCommandTable() override;
  // The object lives as long as the process: daemon threads may still be finishing in it when
  // main's work is done.
  bool outlivesMain() override { return true; }
  int config() override;
  int init_params() override;
  int init_printer(int level) override;
  void set_sigs() override;
  int startThreads() override;
  void exit(int status) override;
  void usage() override;
  const char* netprocessService() override { return MasterService; }
  int netprocessStreamPort() override;
  int netprocessDgramPort() override;
  const char* myName() override { return masterName; }
  const char* myDCEName() override { return masterName_DCE; }
  const char* debugKeyword() override { return "MASTER"; }
  int transactionOrigin() override { return 9; }
  void handleOpenReturn(int rc) override;
  void form_logfilename(string& name) override;
  long get_max_log_size() override;
  int get_trunc_on_open() override;
  const string& commDirectory() override;

  void handleSighup() override;
  void handleSigint() override;
  void handleSigquit() override;
  void handleSigterm() override;

  // ---- shutdown, recycle, reconfiguration ----------------------------------------------------
  // Asks for the orderly shutdown (status 0); only the first request has an effect.
  // status: what the master ends with (1 when it gives up on a daemon that keeps dying).
  void sigShutdown(int status = 0) override;
  void shutdownCmd();
  // Stops every daemon and re-executes MASTER with "-r"; a failed exec shuts down in order.
  void restart_master();
  void reconfigCmd();
  void stopTimers();
  bool masterShuttingDown() const { return state_.shuttingDown(); }

  // ---- daemons ------------------------------------------------------------------------------
  void runnableDaemons(int flags[kDaemonSlots]);
  int validateRunnableDaemons();
  int startStopReconfig(const int flags[kDaemonSlots], std::vector<DaemonProcess*>& ended) REQUIRES(moveMu_);
  void moveDaemons();
  void terminateDaemons();
  DaemonSlots& slots() { return slots_; }
  // The negotiator of a central manager that takes over: started in its slot, or stopped and
  // waited for. Nothing starts once a shutdown was asked for.
  void startCentralManager();
  void stopCentralManager();
  bool negotiatorRuns();
  // Relays a protocol reset (machine name, version) to the local negotiator, startd and
  // schedd, those that run, in that order.
  void reset_protocol(const string& name, int version);
  // Passes control code (4-8, 10-15) on to the local startd and schedd as forwardingPlan
  // says; parms goes with the class and capture orders (ControlForwarding.cpp).
  void forwardControl(int code, CtlParms* parms);

  // ---- central-manager fail-over -------------------------------------------------------------
  CmRecovery& recovery() { return cmr_; }
  CMRTimer& cmrTimer() { return cmrTimer_; }
  ScheddHostTimer& scheddHostTimer() { return scheddHostTimer_; }
  ActiveSchedds& activeSchedds() { return activeSchedds_; }
  const string& logDirectory() const { return logDir_; }

  // ---- log saving ---------------------------------------------------------------------------
  // Switches log saving off; true when it was on (the first report since the configuration).
  bool disableSavelogs() { return savelogEnabled_.exchange(0) == 1; }
  int savelogEnabled() const { return savelogEnabled_.load(); }

  // ---- mail ---------------------------------------------------------------------------------
  void mail_to_admin(const char* subject, const char* text, int lines) override;

  // ---- file-system monitor (FileSystemMonitor.h, MasterFsMonitor.cpp) ------------------------
  // (Re)builds the monitors and their timer from the configuration in force; called by
  // init_params. The old timer checks nothing more and is deleted by a thread of its own. At
  // start-up the first check waits until the daemons are placed (startThreads); at a
  // reconfiguration it runs at once, and each threshold goes on from the state of the one it
  // replaces (same file system, kind and action).
  void start_fs_monitor();
  // The switches: each queues a BinaryControlCommand (retry budget 3) to the local daemons
  // whose slots are occupied. enableLogs: 111 to the startd, schedd and negotiator, then the
  // master's own printing; returns 1 when that printing was on before the call.
  int enableLogs(int on) override;
  // 112 to the startd, schedd and negotiator; sets the save-logs flag.
  void enableSavelogs(int on) override;
  // 113 (job accounting) and 145 (reservation accounting) to the schedd.
  void enableAccounting(int on) override;
  void enableReservationAccounting(int on) override;
  // Drain (45) or resume (46) to dest: 1 schedd, 2 startd, 3 both (startd first); nothing
  // with -n.
  void sendDrainCommand(int dest) override;
  void sendResumeCommand(int dest) override;

  // DaemonOwner
  string daemonCommDirectory() override { return commDirectory(); }
  int daemonRestartsPerHour() override { return restartsPerHour_; }
  bool daemonsSuppressed() override { return opts_.noDaemons > 0; }
  bool startdDebugWanted() override { return opts_.startdDebug; }
  string localHostName() override;
  void obituary(int waitStatus, const char* name, const char* log) override;
  void mailExceededRestarts(const char* name) override;
  void daemonEnded(int rc, bool gsmonitor) override;
  void daemonThreadFailed() override;

  // The administrators as configured (entries between commas kept, even empty ones).
  std::vector<string> administrators() const;
  const MasterOptions& options() const { return opts_; }

 private:
  // Logs the lines, then "Qorvane will be terminated", and asks for the shutdown.
  void terminate(const char* line1, const char* line2 = nullptr, const char* endLine = "Qorvane will be terminated\n");
  // The steps of init_params, in their order.
  void refuseEnvironment();
  void refuseUnsupportedFeatures();
  void readMasterPaths();
  void checkMachineListed(const string& local);
  void checkAdministrators();
  void readBinDir();
  void readCentralManagers(const string& local);
  void readRestartBudget();
  void warnJobPolicies();
  void readCmTimes();
  void initRecovery();
  void askActiveSchedds();
  // Queues a BinaryControlCommand of number to the daemons of slots (in order) that run.
  void sendBinaryControl(int number, int on, std::initializer_list<int> slots);
  // Queues drain or resume orders as forwarding code would (4-6, 11-13).
  void queueOrders(int code, CtlParms* parms);
  void runFirstFsCheck();
  void write_to_stderr();
  void printAllVersions();
  int daemon_running(int port);
  void give_startup_errors(const char* name);
  void reportStarted();
  int run_qorvarc();
  void finishShutdown();
  static void startShutdown(void* self);
  static void sigintShutdownRestart(void* self);
  static void reconfigThread(void* self);

  MasterOptions opts_;
  ShutdownState state_;
  // Held around the decision to start daemons and around every shutdown or recycle request,
  // so nothing is started once a shutdown was asked for. Lock order: moveMu_, then the slots'
  // lock, then a daemon's own lock; the shutdown state's lock is taken under moveMu_ alone.
  Mutex moveMu_;
  DaemonSlots slots_;
  RestartTimer restartTimer_{slots_};
  MasterCmrHost cmrHost_{this};
  CmRecovery cmr_{&cmrHost_};
  CMRTimer cmrTimer_{cmr_};
  ActiveSchedds activeSchedds_;
  // Asks the negotiator for the active schedds (only while this is the active central manager).
  ScheddHostTimer scheddHostTimer_{[this] { askActiveSchedds(); }};
  std::atomic<int> reconfigCount_{0};
  // The file-system monitor's timer. Lock order: fsMu_ before the slots' lock.
  Mutex fsMu_;
  FileSystemIntervalTimer* fsTimer_ GUARDED_BY(fsMu_) = nullptr;
  // Retired timers whose destroying thread could not be started: deleted with the master.
  std::vector<FileSystemIntervalTimer*> retiredFsTimers_ GUARDED_BY(fsMu_);
  // Set once startThreads has placed the daemons; until then the first check waits.
  bool daemonsPlaced_ GUARDED_BY(fsMu_) = false;
  bool firstCheckPending_ GUARDED_BY(fsMu_) = false;
  // 1 when SAVELOGS names a directory, at each configuration; 0 once a save failed.
  std::atomic<int> savelogEnabled_{0};
  int launcherFd_ = -1;
  bool firstStartupError_ = true;

  // Configuration values (see init_params).
  string masterPath_, masterLog_, binDir_, logDir_, primaryCM_;
  std::vector<string> centralManagers_;
  int restartsPerHour_ = 0;
  int restartInterval_ = 0;
  int publishObituaries_ = 0;
  int obituaryLines_ = 0;
  int cmHeartbeatInterval_ = 0, cmTimeout_ = 0, cmrInterval_ = 0;
  int machineAuthenticate_ = 0;
  string commDir_;
  bool commRefused_ = false;  // the communication directory problem was reported

  // Listener results awaited before daemons start.
  std::atomic<int> openFailures_{0};
};

#endif

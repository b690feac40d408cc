// QvNetProcess: the process object of the multi-threaded daemons (negotiator, schedd, startd,
// master, purge tool). It adds to NetProcess the configuration step and what hangs off it:
//
//   config() = init_params(), under the configuration lock held exclusive:
//     the configuration into force (read by allocateConfig()'s kind), the library's own
//     settings, the administrative account (init_userid), the local machine record
//     (init_machine), the printer and log (init_printer), spool, execute and communication
//     directories, the authentication facts (init_security: peer binding, administrators,
//     this machine's names, the outbound queues' settings), the destinations' ports and
//     names (MASTER_STREAM_PORT and the other port keywords, for every queue), the central
//     manager (init_cm)
//   do_sec_setup(): the MUNGE daemon must answer a credential round trip, or the daemon stops
//     with "<name>: cannot reach the MUNGE daemon: <why>" (a process whose
//     probesAuthAtStart() is false makes no call at start: its first connection's credential
//     is its first call to MUNGE)
//   set_sigs(): every handled signal runs the matching handleSig* hook (on the signal thread)
//   startThreads(): the signal thread, then the stream, Unix, datagram and Unix datagram
//     listeners (each only when the program names its port or path)
//   listen(): waits for shutdown
//
// reconfigure() re-reads the configuration the same way; a configuration with errors is not
// put in force (the old one stays). SIGHUP reconfigures, SIGTERM and SIGINT shut down, unless a
// program overrides the handlers.
//
// The state set by configuration (directories, the current central manager, the account) is
// written under the configuration lock held exclusive and read under it held shared (every
// unit of work holds it so).
//
// Ending a daemon (every daemon's one rule): its shutdown, once it has nothing more to send,
// stops every machine queue of the process and gives their sending threads a bounded time to
// let go (stopSending). Its main is then one call, return endOfMain(process, process->main()),
// which ends the process in these steps:
//   1. A process object that lives as long as the process (outlivesMain: threads of its own,
//      not counted by Thread, may still be blocked in it) is never destroyed: the log and
//      stdout are flushed and the process ends at once with _exit(status).
//   2. So does one whose own work still runs (busyAtEnd: the schedd's workers or a sending
//      thread that outlived the shutdown's waits): destroying the object, or the static
//      objects on the way out of main, would pull them from under that work. This keeps a
//      stuck thread from hanging the end as well.
//   3. Otherwise the object is deleted (its destructor stops the listeners and the queues and
//      waits, bounded, for their threads), and the timer thread is stopped: it outlives every
//      timer and reads the clock, a static object.
//   4. A thread the process started (Thread::start) that still runs then would keep using what
//      returning from main destroys (the configuration lock's tables, the log, the clock): the
//      process ends at once with _exit(status).
//   5. Only otherwise does main return status, so that a leak checker still sees every normal
//      end.
//
// Thread safety: as NetProcess; the accessors below follow the rule above; cmChange() and the
// queue calls are thread-safe.
#ifndef QV_PROCESS_QVNETPROCESS_H
#define QV_PROCESS_QVNETPROCESS_H

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "lib/string.h"
#include "qvapi/process/NetProcess.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"

class ConfigLoader;
class ConfigSet;
class GangSchedulingMatrix;
class MachineQueue;
class MungeAuthenticator;
class OutboundTransAction;
class QvMachine;
class QvPrinter;
class QvSwitchAdapter;
class SslSecurity;
class Step;

// The administrative account (ADMIN_ACCOUNT, "qorva" unless configured), looked up at each
// configuration. TovlanUid/TovlanGid are -1 while the account does not exist.
extern string TovlanUidName;
extern uid_t TovlanUid;
extern string TovlanGidName;
extern gid_t TovlanGid;
extern string TovlanHome;

class QvNetProcess : public NetProcess {
 public:
  // Accounting flags (ACCT): bit 0 jobs (A_ON), bit 2 exclusive-use accounting of steps that
  // have their machines to themselves (A_KX), bit 3 reservations (A_RES).
  enum { ACCT_JOBS = 0x1, ACCT_KX = 0x4, ACCT_RESERVATIONS = 0x8 };

  explicit QvNetProcess(int flag = 1);
  ~QvNetProcess() override;

  // The process object, when it is a QvNetProcess (else null).
  static QvNetProcess* theQvNetProcess;

  // ---- main sequence ----------------------------------------------------------------------
  int config() override;
  int do_sec_setup() override;
  void set_sigs() override;
  int startThreads() override;
  void listen() override;

  // ---- configuration steps (each 0, or < 0 to refuse the configuration) ------------------------
  virtual int init_params();
  virtual int do_init_params() { return 0; }
  virtual int init_userid();
  virtual int reinit_userid() { return init_userid(); }
  virtual int init_machine();
  virtual int init_printer(int level);
  // The log could not be moved into SAVELOGS as path (errno err): logged, and DisableSavelog
  // (121) goes to this machine's master. Called once per configuration, outside the printer lock.
  void reportLogSaveFailure(const char* path, int err);
  virtual int init_log() { return 0; }
  virtual int init_spool() { return 0; }
  virtual int init_execute() { return 0; }
  virtual int check_path_permissions() { return 0; }
  virtual int init_accounting();
  virtual int init_security();
  virtual int init_cm();
  virtual int init_cm_recovery() { return 0; }
  virtual int init_queues() { return 0; }
  virtual int set_daemon_port_numbers() { return 0; }
  virtual int minZQNVinstalled() { return 0; }
  // Re-reads the configuration (SIGHUP). 0 when a new one was put in force, -1 when the old
  // one stays. Callable from a handler that holds the configuration lock shared.
  virtual int reconfigure();
  // How many configurations were put in force by this process.
  int configCount() const;

  // ---- names and log settings -------------------------------------------------------------
  const char* myName() override { return "QvNetProcess"; }
  virtual const char* myDebugName() { return "qvnetprocess_debug"; }
  virtual const char* myDCEName() { return "QvNetProcess_DCE"; }
  // The log file's path; "" = no log file (standard error).
  virtual void form_logfilename(string& name) { name = ""; }
  virtual const char* get_debugflags() { return debugFlags_.c_str(); }
  virtual long get_max_log_size() { return 65536; }
  virtual int get_trunc_on_open() { return 0; }
  // The <PREFIX>_DEBUG keyword's prefix that sets the debug flags ("SCHEDD"); null = none.
  virtual const char* debugKeyword() { return nullptr; }
  // The configuration object factory (the program's ConfigSet subclass).
  virtual ConfigSet* allocateConfig();
  // The route code this program's transactions carry (1 command, 2 schedd, ...).
  virtual int transactionOrigin() { return 1; }
  virtual string getProcessUidName();

  // ---- central manager ----------------------------------------------------------------------
  // Makes name the central manager this process talks to, when it is one of
  // CENTRAL_MANAGER_LIST. 0, or -1 (nothing changes).
  int cmChange(const char* name);
  string currentCM() const;
  // Queues tx to the current central manager's negotiator / collector port. 0 queued, < 0
  // when there is no central manager (tx is released).
  virtual int queueNegotiator(OutboundTransAction* tx);
  virtual int queueCollector(OutboundTransAction* tx);
  virtual void cmRecovery(string /*name*/, int /*flag*/) {}
  virtual void check_orphan() {}
  virtual Step* statusUpdateAck(int /*status*/, Step* step) { return step; }
  int cmTimeout() const { return cmTimeout_; }

  // ---- gang, adapter and mail hooks --------------------------------------------------------
  virtual void newGangSchedulingMatrix(GangSchedulingMatrix* /*m*/) {}
  virtual void failedToSendGangSchedulingMatrix(long /*id*/) {}
  virtual void cancelGangSchedulingMatrix(long /*id*/) {}
  virtual void adapterFailure(QvSwitchAdapter* /*a*/) {}
  virtual void adapterRecovery(QvSwitchAdapter* /*a*/) {}
  virtual void set_reconfig_adapters() {}
  virtual int get_reconfig_adapters() { return 0; }
  virtual void clear_reconfig_adapters() {}
  virtual void set_dynamic_adapters() {}
  virtual int get_dynamic_adapters() { return 0; }
  virtual void clear_dynamic_adapters() {}
  virtual int switchTableIndex() { return 0; }
  virtual void sendRemoteMail(string& /*cluster*/, string& /*user*/, string& /*host*/, string& /*subject*/,
                              string* /*text*/) {}
  virtual void sendLocalMailAdmin(string& /*to*/, string& /*from*/, string& /*subject*/, string& /*text*/,
                                  string& /*extra*/) {}

  // ---- ending the process (see the rule above) ------------------------------------------------
  // Stops every machine queue of the process (the central manager's, the peers', the local
  // ones) and waits at most timeoutMs for their sending threads. 0 when none still sends, -1
  // otherwise (logged). Queues made afterwards still send.
  int stopSending(int timeoutMs);
  // The end of every daemon's main (steps 1-5 above): ends the process, or deletes process
  // and returns status for main to return.
  static int endOfMain(QvNetProcess* process, int status);
  // Whether the process object must never be destroyed (step 1). Default: no.
  virtual bool outlivesMain() { return false; }
  // Whether work of the process's own still runs at the end of main (step 2). Default: no.
  virtual bool busyAtEnd() { return false; }
  // Ends the process with _exit(status), after flushing the log and stdout, when a thread
  // made by Thread::start still runs or when alsoWhen is true; returns otherwise.
  static void exitAtOnceIfThreadsRun(int status, bool alsoWhen = false);
  // Flushes the log and stdout and ends the process with _exit(status).
  [[noreturn]] static void exitAtOnce(int status);

  // ---- signals (run on the signal thread, as units of work) ---------------------------------
  virtual void handleSigquit() {}
  virtual void handleSigint() { shutdown(); }
  virtual void handleSigterm() { shutdown(); }
  virtual void handleSighup() { reconfigure(); }
  virtual void handleSigtstp() {}
  virtual void handleSigusr1() {}
  virtual void handleSigusr2() {}
  virtual void handleSigcont() {}
  virtual void handleSigpipe() {}

  // ---- directories and state set by configuration ------------------------------------------
  // The communication directory; taken from the local machine record when not set yet.
  virtual const string& commDirectory();
  const string& spoolDirectory() const { return spoolDir_; }
  const string& executeDirectory() const { return executeDir_; }
  const string& historyPath() const { return historyPath_; }
  int accountingFlags() const { return accountingFlags_; }
  // This machine's record (null before the first configuration). The framework holds one
  // reference until its destructor, which first stops the queues hung on the record; take
  // your own to keep it longer.
  QvMachine* localMachine() const { return localMachine_; }
  uid_t adminUid() const override { return TovlanUid; }

  // Foreground flag and -C value, set by the program's options.
  void setForeground(bool f) { foreground_ = f; }
  bool foreground() const { return foreground_; }
  void setConfigName(const char* c) { configName_ = c ? c : ""; }
  const string& configName() const { return configName_; }

  // Only a single-threaded process may change its effective uid; in any other it is a fault
  // (the change would apply to every thread): qvexcept. 0, or -1 with errno.
  int setEuid(uid_t uid);
  int unsetEuid();

  // For testing: the execute directory a configuration would give.
  void TEST_setExecuteDirectory(const string& dir) { executeDir_ = dir; }
  // The resolver init_security asks for the cluster machines' and the local machine's
  // addresses; by default the system's (getaddrinfo). Set before the first configuration:
  // a process whose names are made up passes a table, so no lookup leaves the process.
  // Null puts the system resolver back.
  void setAddressResolver(std::shared_ptr<AddressResolver> resolver);

 protected:
  // When argv holds "-v": prints the program's version line on standard output and ends the
  // process with 0. Called from a daemon's initialize() before any configuration is read or
  // port opened, so there is nothing an orderly shutdown would have to end.
  void answerVersionOption(int argc, char** argv);
  // Has each of sigs run its handleSig* hook on the signal thread; set_sigs() registers all
  // the hooks' signals, a daemon that leaves some at their default names its own.
  static void registerSignals(std::initializer_list<int> sigs);

  // Whether do_sec_setup proves at start that MUNGE makes and decodes credentials (a daemon:
  // yes, its peers' credentials are decoded the same way, and a daemon that cannot check them
  // must not start). A process that only sends requests (a command) needs MUNGE only to make
  // the credential of each connection: the first one is its first call to MUNGE, and fails
  // with MUNGE's reason when MUNGE does not answer, so a call at start would only add a round
  // trip to every command.
  virtual bool probesAuthAtStart() const { return true; }
  // Whether the process accepts connections (a daemon: yes). Only then does init_security look
  // up every cluster machine's addresses and this machine's, which check who sends to it; a
  // process that only sends makes no name look-up for them.
  virtual bool acceptsConnections() const { return true; }

  string debugFlags_;

 private:
  static void onSignal(int sig);
  int readConfiguration(bool atStart);
  // Puts the destinations' ports and names from the configuration in force.
  int loadDestinations();
  void rebuildCmQueues();

  std::unique_ptr<ConfigLoader> loader_;
  std::unique_ptr<MungeAuthenticator> munge_;
  int configCount_ = 0;
  QvMachine* localMachine_ = nullptr;  // one reference of ours
  std::shared_ptr<QvPrinter> printer_;
  string logFile_;
  string spoolDir_, executeDir_, commDir_, historyPath_;
  int accountingFlags_ = 0;
  int cmTimeout_ = 300;
  bool foreground_ = false;
  string configName_;
  std::shared_ptr<AddressResolver> resolver_;  // never null
  uid_t savedEuid_ = static_cast<uid_t>(-1);

  mutable Mutex cmMu_;
  std::vector<string> cmList_ GUARDED_BY(cmMu_);
  string currentCM_ GUARDED_BY(cmMu_);
  MachineQueue* negotiatorQueue_ GUARDED_BY(cmMu_) = nullptr;  // one reference
  MachineQueue* collectorQueue_ GUARDED_BY(cmMu_) = nullptr;   // one reference
  // What the central manager queues' silence hooks reach: this process until its destructor
  // clears it (a queue's sending thread may outlive the process object). The hook calls
  // cmRecovery with the central manager's name and the seconds it has been silent.
  struct SilenceTarget {
    Mutex mu;
    QvNetProcess* process GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<SilenceTarget> silenceTarget_;
};

#endif

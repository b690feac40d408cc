// Starter: the process object of Qorva_starter, the per-step process of an execution
// machine. The startd starts it as root, either for one step (-s) or in advance (no -s, a
// prestarted starter that announces itself and waits for a step). It checks its options and
// the communication directory, listens on COMM/.<pid>_startd_sun for the startd's
// transactions, obtains its step's job and hands it to the step manager. Once the step is
// set up it also listens on COMM/.<step id>_child_sun, the user's, where the step's children
// report that they could not start their programs.
//
// Identity: the starter keeps uid 0 all its life; every identity switch happens in a child
// process (init_userid only records the administrative account).
//
// Thread safety: owned by the one thread of the process (the dispatcher runs everything).
#ifndef QV_STARTER_STARTER_H
#define QV_STARTER_STARTER_H

#include <memory>

#include "lib/string.h"
#include "qvapi/process/Listen.h"
#include "qvapi/process/QvSingleNetProcess.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/thread/Timer.h"
#include "starter/StarterOptions.h"

class Job;
class JobMgr;
class Step;
class OutboundTransAction;
class Starter;

class OrphanTimerEvent : public SynchronizationEvent {
 public:
  explicit OrphanTimerEvent(Starter* s) : starter_(s) {}
  int post_ready() override;

 private:
  Starter* starter_;
};

class Starter : public QvSingleNetProcess {
 public:
  Starter();
  ~Starter() override;

  static Starter* theStarter;
  // The step identifier every log line begins with ("<Uninitialized Job>" until a job).
  static const char* step_id;

  int initialize(int argc, char** argv) override;
  void initCommandTable() override;
  int config() override;
  int startThreads() override;
  void exit(int status) override;
  void usage() override;

  const char* myName() override;
  const char* myDCEName() override;
  const char* netprocessUnixPath() override;
  void form_logfilename(string& name) override;
  const char* get_debugflags() override;
  long get_max_log_size() override;
  int get_trunc_on_open() override;
  int init_userid() override;
  int transactionOrigin() override { return 5; }
  void check_orphan() override;

  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  void handleSigtstp() override;
  void handleSigusr1() override;
  void handleSigusr2() override;
  void handleSigcont() override;

  // Takes a job handed to a prestarted starter (the JobStep handler).
  void assignJob(Job* job);
  // Sends tx to the local startd (once more on a fresh queue after a Unix-socket failure).
  // 1 when it failed, else 0.
  int enqueueToStartd(OutboundTransAction* tx);

  // The outcome of the last exchange with the startd or a schedd: 0 ok, 1 failed, 2 failed
  // over the Unix socket.
  int returnCode() const { return returnCode_; }
  void setReturnCode(int rc) { returnCode_ = rc; }
  Job* job() const { return job_; }
  const string& stepIdOption() const { return options_.stepId; }
  bool hasJobManager() const { return jobMgrStarted_; }
  // The step manager once the step runs (null before).
  JobMgr* jobManager() const { return jobMgrStarted_ ? jobMgr_.get() : nullptr; }

  // Opens COMM/.<step id>_child_sun, owned by uid and gid (the job's user), on which the
  // step's children report start-up failures (87). 0, or 1 with message filled.
  int childListenSocket(const Step& step, uid_t uid, gid_t gid, string& message);
  // The child socket's path once it listens ("" before).
  const string& childSocketPath() const { return childSocketPath_; }

  // Opens COMM/.<pid>_pos_sun (0600, owned by the administrative account), on which the
  // startd passes a launcher's connection (the order word 76 or 130, then the descriptor),
  // and serves it from the dispatcher. 0, or 1 with message filled.
  int enableBaseUnixSocket(string& message);
  // One connection on that socket: from a uid-0 peer only (anything else is closed unread),
  // the order word, then receiveOpenSocket. The socket is served again afterwards.
  void startBaseUnixConnection();
  // The descriptor passed over conn under command, handed to the job manager's runSlaveTask.
  void receiveOpenSocket(int conn, int command);
  const string& baseSocketPath() const { return baseSocketPath_; }

  // Cancels the orphan timer and arms it for POLLING_FREQUENCY seconds.
  void enableOrphanTimer();
  // True once the process that started this starter is gone: the parent is init, or
  // another process (a subreaper) has taken the starter in.
  bool orphaned() const;

 private:
  void processJob();
  void reportCommDirError(const string& configured);
  void removeLogFile();

  StarterOptions options_;
  Timer orphanTimer_;
  OrphanTimerEvent orphanEvent_;
  pid_t parentAtStart_;
  Job* job_ = nullptr;  // one reference
  std::unique_ptr<JobMgr> jobMgr_;
  bool jobMgrStarted_ = false;
  string logFileName_;
  string unixPath_;
  std::unique_ptr<UnixListenInfo> childSocket_;
  string childSocketPath_;
  std::unique_ptr<UnixListenInfo> baseSocket_;
  string baseSocketPath_;
  string debugFlags_;
  string stepIdText_;
  int returnCode_ = 0;
  bool exiting_ = false;
};

#endif

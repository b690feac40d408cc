// ParallelMgr: the step manager of a parallel step, whose tasks run on several machines. The
// run sequence is JobMgr's; what differs:
//   - once set up, the starter opens its socket for passed connections (COMM/.<pid>_pos_sun)
//     and reports READY, and the master task waits for the startd's InitiateExec (64), which
//     only the step's first machine receives;
//   - the other tasks start on a launcher's request, over a connection the startd passes on
//     (76 names one task, 130 starts one process for every ready task of this machine); the
//     connection becomes the task's standard input, output and error;
//   - a task that ends does not end the step while the master task runs; when the master task
//     ends, the tasks still running are signalled (unless a checkpoint that ends the step is
//     under way: they are left to it for the grace period) and the step closes once they and
//     any checkpoint program are gone; on a machine without the master task the step ends on
//     the startd's CompleteJob (89);
//   - the tasks see QORVA_PROCESSOR_LIST, the host of every task in task order, each followed
//     by a blank, and a checkpointable step's tasks its checkpoint variables (setCkptVars);
//   - a checkpoint order runs the checkpoint program for the master task (batch) or reaches
//     the tasks as SIGWINCH (interactive, ckptOrder);
//   - under the default scheduler (where the startd does not) the starter loads the step's
//     switch tables on this machine's switch adapters before it reports READY, and unloads
//     them when the step closes; a window that neither unloads nor cleans is reported to the
//     startd (SwitchTableFailure 92), which takes the adapter out of service.
//
// Task ids: the k-th entry of the host list (each machine of the step, in the step's order,
// once per task it runs) is task k; this machine's instances are the entries naming it.
//
// Thread safety: owned by the starter's one thread.
#ifndef QV_STARTER_PARALLELMGR_H
#define QV_STARTER_PARALLELMGR_H

#include <signal.h>

#include <vector>

#include "qvapi/machine/QvSwitchTable.h"
#include "starter/JobMgr.h"
#include "starter/TaskStates.h"

class QvSwitchAdapter;

class ParallelMgr : public JobMgr {
 public:
  // The answers to a launcher's request.
  enum { STARTED = 0, NO_SUCH_TASK = -1, NOT_READY = -2, STEP_ENDED = -8 };

  ParallelMgr(Job* job, Starter* starter);  // as JobMgr's
  ~ParallelMgr() override;
  const char* jobType() const override { return "PARALLEL"; }
  // The restart data of a parallel step: "ENVC ", the count of what follows as "%04d" and a
  // blank, the restart variables (Environment::setRestartEnv), MP_ZRX_RESTART_SLEEP's
  // "NAME=value" and a newline when the user environment has it (counted), a blank,
  // "RESTART_SLEEP <value> " when it has MP_CHILD_RESTART_SLEEP, and "BATCH 1 " for a job that
  // is not interactive.
  string setRestartData() const override;
  static string restartData(Step& step, const Environment::Settings& s, const Environment& env);
  // The checkpoint variables of a parallel step: CHECKPOINT=yes, MP_CKPTFILE and MP_CKPTDIR,
  // unless checkpointing is off for it. Set before READY, so the launcher's tasks of every
  // machine see them as the master task does.
  void setCkptVars() override;
  // The startd's checkpoint order (94):
  //   - an interactive step, or a flush order (5): SIGWINCH (28) to every running task
  //     process, which checkpoints itself; refused as not running when there is none;
  //   - a batch step: the checkpoint program for the master task, as a serial step's (the
  //     startd's leave first); on a machine without the master task it is refused;
  //   - an abort (6): SIGWINCH to the running tasks, and the running checkpoint program is
  //     interrupted (SIGINT).
  // A started checkpoint of an order that ends the step (2-5) of a batch step leaves the
  // tasks to it when the master task ends first (taskCompletes).
  void ckptOrder(CkptParms& order) override;
  // The task processes SIGWINCH went to (each logged with its task); 0 when none runs.
  int signalTasksToCkpt();
  // The soft checkpoint time limit: SIGWINCH (28) to every live task process the launcher
  // started here, so the tasks, which checkpoint themselves, are told to hurry; the master
  // task and a running checkpoint program are left alone (a serial step's limit interrupts
  // the checkpoint program instead).
  void softCkptLimitExceeded() override;
  int hardLimitSignal() const override { return SIGTERM; }
  void initiateExecOrder() override;
  void runSlaveTask(int fd, int command) override;
  // Every instance of this machine takes its process id from the list (by position among
  // this machine's instances), unless the list names a pid that is not a live process of the
  // job's user: then nothing is applied (logged).
  void updateTaskPids(const std::vector<int>& pids) override;

  // One task instance of this machine.
  struct Instance {
    int taskId;
    int state;  // TaskInstance codes: READY 1, RUNNING 2, ENDED 3 (as the status manager's tasks() hold it)
    StepChild* process;
    int pid = 0;  // as the launcher's task manager reported it
  };
  const std::vector<string>& hostList() const { return hostList_; }
  const std::vector<Instance>& instances() const { return instances_; }
  // "h0 h1 ... ": the value of QORVA_PROCESSOR_LIST.
  string processorList() const;
  // The answer a request for taskId (-1: every ready instance) gets now, without starting.
  int choose(int taskId, std::vector<Instance*>& chosen, string& why);

 protected:
  // On the machine of the master task (the only one the schedd's job gives it to): the
  // whole job from the job's schedd (88). 1 when it could not be had: the step is rejected.
  // Elsewhere the job the startd handed over serves.
  int getFullJob() override;
  int setupComplete() override;
  // Every instance of this machine gets a resource set; the master task, which only starts
  // the tasks, runs on none, and a launcher's task on its instances' sets (a task manager for
  // several instances on all of theirs). The pids a task manager reports (122) are bound to
  // their instances' sets.
  std::vector<int> localTaskIds() const override;
  std::vector<int> masterCpus() const override { return {}; }
  // Loads the step's switch tables here (unless the startd does): 0 loaded or nothing to
  // load, 1 when the step failed (stepError has run, what was loaded is unloaded).
  int loadSwitchTables();
  void unloadSwitchTables() override;
  // The status manager keeps what is loaded (records 10 and 104), so a recovery starter
  // unloads it. Files written before these records read as nothing loaded.
  void switchTableLoaded(const QvSwitchTable& part, const QvSwitchAdapter& adapter);
  void switchTableUnloaded();
  // With the tables recorded loaded, loaded_ from the recorded windows (windows of adapters the machine no longer
  // has are logged and left).
  void restoreLoadedSwitchTables();
  // Installs the switch driver and reads the machine's switch adapters (once).
  void useSwitchAdapters();
  // 92 to the startd with the adapter's bad windows; nothing when it has none.
  void reportAdapterFailure(QvSwitchAdapter* a);
  // A task ended: on the master's machine while the master runs, and on the other machines
  // until the step ends, the ended instances are ready again (a launcher may start them anew).
  void taskCompletes() override;
  void taskExit(StepChild* c) override;
  // The master task counts among this machine's instances: the step runs once every
  // instance does, and is STARTING before.
  int masterStarted() override;
  void masterTaskExit(StepChild* c) override;
  void registerMaster(int pid) override;
  void sendStartupMail() override;

  bool masterHere_ = false;  // the master task was started on this machine

 private:
  void buildHostList();
  // Ended instances ready again; the step state follows (none once the step has ended).
  void readyTasks();
  // The master task's id among the instance states (the launcher's tasks count from 0).
  static constexpr int kMasterTaskId = -1;
  // Copies the states of the status manager's tasks() into instances_.
  void syncStates();
  // The step state the task states call for (-1: none); nothing once terminated, and while
  // preempted it is the state the resume returns to.
  void applyStepState(int next);
  bool masterRunning() const;
  int liveTasks() const;

  std::vector<string> hostList_;
  std::vector<Instance> instances_;
  int masterIndex_ = -1;   // the master task's entry in the status manager's tasks()
  string launcherGroups_;  // record 109: the launcher's tasks' process groups
  // The machine's switch adapters (referenced) and the tables loaded on them.
  std::vector<QvSwitchAdapter*> switchAdapters_;
  struct Loaded {
    QvSwitchAdapter* adapter;
    QvSwitchTable part;  // the adapter's entries of the step's table
  };
  std::vector<Loaded> loaded_;
};

#endif

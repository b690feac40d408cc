// qvpurgeschedd: purges the jobs of a schedd machine that is gone for good.
//
// The run (purgeJobs, on a thread of its own once the listener runs):
//   1. asks the central manager for every machine (32) and for the jobs of the target schedd
//      (31); a query is tried at most six times, and one that gives up ends the run (exit 1);
//   2. the target must be fenced (its machine record's schedd_fenced); otherwise the three
//      fence lines and exit 1, and no startd is contacted;
//   3. without jobs, rebuilds them from the step ids the machines report for the target;
//      nothing at all: "No jobs were found ..." and exit 0;
//   4. per step: a PurgeJob (16) to the startd of every machine but the target (the target is
//      removed at once); a machine is settled by its startd's terminal status (63 on this
//      tool's port), by an answer that the startd does not know the step, by giving up after
//      four attempts, or by the PURGESCHEDD_TIMEOUT (seconds, on the injectable clock);
//   5. a step whose machines are all settled is completed: the owner's mail, RmStartdFiles
//      (17) to every startd, then JobRemoved (8) to the central manager;
//   6. once every step's 8 has been sent, the report on standard output; exit 0.
// Messages go to standard error, the report, usage and version to standard output.
//
// A 63 is taken only from an authenticated daemon on one of the step's machines, and it
// settles that machine only.
//
// Thread safety: every step record is guarded by mu_; the transactions' callbacks run on the
// queues' sending threads and the listener's handlers, and take it. mu_ is a standard mutex,
// not the annotated Mutex, because the purge thread's wait for the timeout goes through the
// injectable clock's waitUntil, which takes the standard lock and condition variable; so the
// rule is kept by hand (every member below mu_ is read and written under it).
#ifndef QV_COMMANDS_PURGE_SCHEDD_PURGESCHEDD_H
#define QV_COMMANDS_PURGE_SCHEDD_PURGESCHEDD_H

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/purge_schedd/PurgeStep.h"
#include "qvapi/process/QvNetProcess.h"

class Job;
class QvMachine;
class Status;

class PurgeSchedd : public QvNetProcess {
 public:
  PurgeSchedd() : QvNetProcess(3) { thePurgeSchedd = this; }
  ~PurgeSchedd() override;
  static PurgeSchedd* thePurgeSchedd;

  int initialize(int argc, char** argv) override;
  int config() override;
  int startThreads() override;
  void listen() override;
  void usage() override;

  const char* myName() override { return "qvpurgeschedd"; }
  const char* netprocessService() override { return "Qorva_schedd"; }
  const char* myDCEName() override { return "Qorva_schedd_DCE"; }
  int transactionOrigin() override { return 8; }
  // A port of the system's choosing.
  int netprocessStreamPort() override { return -1; }
  // The tool ends only by its own run; signals keep their defaults.
  void set_sigs() override {}

  const std::string& target() const { return target_; }

  // ---- what the transactions report (each takes mu_) ---------------------------------------
  // A startd's answer to PurgeJob: 0 means it does not know the step: that machine is settled.
  void purgeAnswered(const std::string& stepId, const std::string& machine, int answer);
  // PurgeJob to machine was given up after tries attempts: the machine is settled, flagged.
  void purgeGaveUp(const std::string& stepId, const std::string& machine, int tries);
  // A startd's status report from machine (the connection's machine). The answer to send: 1
  // taken, -1 not (unknown step, a machine that is not the step's, already terminated).
  int statusReport(const std::string& machine, const std::string& stepId, const Status& status);
  // After the answer went out: a terminal status settles the machine.
  void statusTaken(const std::string& machine, const std::string& stepId, const Status& status);
  // One RmStartdFiles of the step is done (sent or given up).
  void rmFilesDone(const std::string& stepId);
  // The step's JobRemoved was sent to the central manager (once per transaction).
  void removalReported(const std::string& stepId);

  // ---- the run's pieces, public for the tests ---------------------------------------------
  // Indexes the steps of jobs; duplicates are logged and left out. Returns how many were new.
  int indexJobs(std::vector<Job*>& jobs);
  // Rebuilds steps from the machines' reported step ids for the target.
  int reconstructJobs(const std::vector<QvMachine*>& machines);
  std::vector<PurgeStep> stepsInOrder();

 private:
  void purgeJobs();
  int runQueries(std::vector<QvMachine*>& machines, std::vector<Job*>& jobs);
  void finish(int status);
  // Each with mu_ held.
  void queueStepPurge(PurgeStep& step);
  void handleRemovePending(PurgeStep& step, PurgeMachineStatus& m);
  void removeStep(PurgeStep& step);
  void queueRemovalReport(PurgeStep& step);
  void forceAllSteps();
  // Queues the owner's mail of a completed step; the purge thread sends it (sendMail).
  void notifyUser(const PurgeStep& step);
  void sendMail(const PurgeStep& step);

  std::string target_;
  int64_t timeoutSec_ = 600;
  std::thread purgeThread_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, PurgeStep> steps_;  // byte order of the ids
  std::set<std::string> jobIds_;
  int reported_ = 0;              // steps whose JobRemoved went out
  std::vector<PurgeStep> mails_;  // owners' mails not sent yet
};

#endif

// SerialMgr: carries a serial step through its life on this machine — the administrator's
// prolog, the user's credentials, the user environment prolog, the file-access check, the
// master task as the user, the user environment epilog and the administrator's epilog —
// reporting each change of the step's status to the startd (63) and keeping the step's
// status file records. Each stage either goes on at once or starts one child and returns to
// the dispatcher; the child's exit runs the stage's exit operation.
//
// Identity: the starter stays root; every program runs in a child that takes its identity
// (administrative account or user) before it execs, and file work "as the user" runs in a
// short user child (Process::runAsUser). What a child writes for the starter (the user
// environment prolog's output, the checker's report, a task's start-up failure) goes to a
// file of the starter's in the execute directory, read once the child has ended, so no
// child can block the starter by not reading or not closing a pipe.
//
// Thread safety: owned by the starter's one thread.
#ifndef QV_STARTER_SERIALMGR_H
#define QV_STARTER_SERIALMGR_H

#include <memory>
#include <vector>

#include "lib/string.h"
#include "qvapi/process/ChildIdentity.h"
#include "starter/Environment.h"

class Job;
class Status;
class StatusFileStore;
class Step;
class StepChild;

class SerialMgr {
 public:
  enum Stage { PROLOG = 1, UE_PROLOG = 2, CHECKPRIV = 3, MASTER = 4, EPILOG = 6, UE_EPILOG = 7 };
  // Status file records of the starter: the two epilogs owed.
  enum { kRecEpilogOwed = 8, kRecUeEpilogOwed = 9 };

  explicit SerialMgr(Job* job);  // takes one reference of job
  ~SerialMgr();

  // Starts the step. 1 when it failed at once (stepError has run), else 0.
  int runJob();
  // Called by a child's terminated().
  void childExited(StepChild* child);

  const char* jobType() const { return "SERIAL"; }

 private:
  int runProlog();
  int continueSetup();
  int runUeProlog();
  int runCheckPriv();
  int setupComplete();
  int runMaster();
  void prologExit(StepChild* c);
  void uePrologExit(StepChild* c);
  void checkPrivExit(StepChild* c);
  void masterTaskExit(StepChild* c);
  void cleanupJob();
  void runUeEpilog();
  void runEpilog();
  void stepComplete();
  void stepError(const string& msg, int code);
  void setState(int code);
  void report();
  // A file in the execute directory for what child stage writes; its descriptor or -1.
  int openCapture(int stage, string& path);
  string readCapture(const string& path);
  int start(StepChild* c);

  Job* job_;
  Step* step_;
  Status* status_ = nullptr;
  std::unique_ptr<StatusFileStore> store_;
  Environment env_;
  ChildIdentity user_;
  ChildIdentity admin_;
  std::vector<StepChild*> children_;
  string programName_ = "Qorva_starter";
  string executeDir_;
  string machine_;
  string command_;
  bool epilogOwed_ = false;
  bool ueEpilogOwed_ = false;
  bool terminated_ = false;
  bool done_ = false;
};

#endif

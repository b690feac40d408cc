// StepChild: one child process of a serial step (a prolog, an epilog, the file-access checker
// or the master task), with everything its set-up between fork and exec needs copied in
// before the fork. The manager fills the fields, starts it and is told of its exit.
//
// Between fork and exec the child only applies its identity, its limits, its directory and
// its standard files; a failure there is reported to the starter over its socket (87), or,
// when the starter cannot be told, written to the master task's report file.
//
// Thread safety: owned by the starter's one thread; the set-up runs in the forked child on
// its own copy.
#ifndef QV_STARTER_STEPCHILD_H
#define QV_STARTER_STEPCHILD_H

#include <sys/types.h>

#include <vector>

#include "lib/string.h"
#include "qvapi/model/Limits.h"
#include "qvapi/process/ArgList.h"
#include "qvapi/process/ChildIdentity.h"
#include "qvapi/process/Process.h"

class JobMgr;

class StepChild : public Process {
 public:
  StepChild(JobMgr* mgr, int stage) : mgr_(mgr), stage_(stage) {}
  ~StepChild() override;

  int stage() const { return stage_; }
  // What a stage is called in messages.
  const char* name() const;
  const string& capturePath() const { return capturePath_; }

  JobMgr* mgr_;
  int stage_;
  const ChildIdentity* identity_ = nullptr;
  bool asUser_ = false;
  string home_;  // chdir for the administrator's programs
  ArgList env_;
  string programLine_;  // user programs: the line the shell runs
  // Master task only: the line's words when it may be executed without the shell (see
  // DirectExec.h); empty, the shell runs it. A failed direct exec falls back to the shell.
  ArgList directArgv_;
  int captureFd_ = -1;  // standard output and error (prologs), error (checker), report (task)
  string capturePath_;
  string arg_;                  // a program's one argument (the accounting programs' uid)
  string command_;              // the command line a failed exec names
  string socketPath_;           // where a start-up failure is reported (the starter's socket)
  bool startupFailed_ = false;  // the child reported that it could not start
  // Master task only.
  string initialDir_, in_, out_, err_, host_;
  mode_t umask_ = 022;
  bool appendStd_ = false;  // a restart keeps what the step wrote before
  std::vector<ProcessLimit*> limits_;
  string stepId_;
  int nice_ = 0;
  std::vector<int> cpus_;  // the task's resource set: it runs on these CPUs (none: unbound)
  // Launcher's task only: the connection that becomes its standard input, output and error.
  int connFd_ = -1;

  int initialize() override;
  int execIt() override;
  void exec_failure() override;
  void terminated() override;

 private:
  // Standard input on "/dev/null"; output and error on out (or "/dev/null" when out < 0).
  int nullStdio(int out);
  // Reports a start-up failure to the starter and ends the child. When the starter cannot be
  // told, the report goes to the child's report file (when it has one), so the failure is
  // never taken for the program's own exit status (only the master task has one: the other
  // stages' files hold their output).
  [[noreturn]] void startupFailure(const char* text);
  void openStd(int fd, const string& name, int flags);
  int initMasterTask();
  int initTask();
};

#endif

// Environment: every variable the starter hands to the programs of one step, kept in four
// lists (prolog, exit statuses, user variables, task base) plus the step's own environment,
// and put together per kind of program:
//   administrator's prolog    prolog list only
//   user programs and tasks   task base, step environment, user variables, prolog list
//   user environment epilog   task base, user variables (PWD only when the user can enter
//                             it), prolog list, exit statuses
//   administrator's epilog    task base, prolog list, exit statuses: the user's variables
//                             never reach a program run as the administrative account
// Variables marked for recording are appended to the status file as they are added (record
// 103; user environment prolog variables as record 102).
//
// Thread safety: owned by the starter's one thread.
#ifndef QV_STARTER_ENVIRONMENT_H
#define QV_STARTER_ENVIRONMENT_H

#include <vector>

#include "lib/string.h"
#include "qvapi/process/ArgList.h"

class StatusFile;
class Step;
class StepVars;

class Environment {
 public:
  // The values initPrologEnv takes from outside the step.
  struct Settings {
    string release;
    string commDir;
    int startdPort = 0;
    int nice = 0;
    int pid = 0;
    string jobType = "SERIAL";
    // The step runs under the gang scheduler, whose preemption is always on: its programs get
    // GANG_SCHEDULER=enabled, which tells the parallel launcher it may be preempted.
    bool gangScheduler = false;
  };

  // Keeps the step's own environment list (copied).
  void initEnv(Step& step);
  // Fills the prolog list from the step; recorded variables go to record 103 of f (may be
  // null).
  void initPrologEnv(Step& step, const Settings& s, StatusFile* f);
  void initTaskEnv();
  // QORVA_PROCESSOR_LIST: the step's hosts, each followed by a blank; left out above
  // kMaxProcessorListHosts hosts. Added after the prolog variables, recorded in 103 of f.
  void initResourceList(const std::vector<string>& hosts, StatusFile* f);
  static constexpr size_t kMaxProcessorListHosts = 128;
  // Whether the step asks for memory affinity: rset_mcm_affinity with mcm_mem_req.
  static bool needsMemoryAffinity(const StepVars& v);

  void getPrologEnv(ArgList& out) const;
  void getTaskEnv(ArgList& out) const;
  // pwdUsable says whether the user can enter the directory a PWD entry names (the test
  // runs as the user, in a child); an entry it rejects is left out with a log line.
  void getUserEpilogEnv(ArgList& out, bool (*pwdUsable)(const char* dir, void* arg), void* arg) const;
  void getAdminEpilogEnv(ArgList& out) const;

  void setPrologExitStatus(int waitStatus, StatusFile* f);
  void setUePrologExitStatus(int waitStatus, StatusFile* f);
  void setMasterExitStatus(int waitStatus, StatusFile* f);

  // Appends a user variable ("NAME=value"); with f also records it as 102.
  void addUserVar(const char* text, StatusFile* f = nullptr);
  // The user or step variable named name, or null.
  const string* findUserVar(const char* name) const;
  void setPwdVar(const char* dir);
  // The checkpoint variables, each set or replaced by name (findUserVar's search):
  //   setCkptState      CHECKPOINT=yes
  //   setCkptFile       QORVA_CKPT_FILE=<dir>/<file> (the file alone without a directory),
  //                     a serial step's
  //   changeCkptFile    MP_CKPTFILE=<file>, then MP_CKPTDIR=<dir>, a parallel step's
  //   setCkptJobID      KDCR_JOBID=<id>, the checkpoint product's job of a parallel step
  //   setKrestlineEnv   QORVA_CKPT_EXECUTE_DIR=<path of the staged executable>
  // The directory and file are the step's ckpt_dir and ckpt_file as given.
  void setCkptState();
  void setCkptFile(const StepVars& v);
  void changeCkptFile(const StepVars& v);
  void setCkptJobID(int id);
  void setKrestlineEnv(const string& executable);
  // Sets (or replaces) the task variable name to value.
  void setTaskVar(const char* name, const string& value);

  // The restart variables of step, each "NAME=value" and a newline, appended to text: its id,
  // job name, class, account and group, and the startd port and starter pid of s. Returns
  // their number (7).
  static int setRestartEnv(Step& step, const Settings& s, string& text);

  // After a starter restart: 102 into the user variables, then 103 into the prolog list. A
  // never-saved record counts as empty. 0, or 1 when a record could not be read.
  int restore(StatusFile& f);

  const std::vector<string>& prologList() const { return prolog_; }
  const std::vector<string>& userVars() const { return userVars_; }

 private:
  void addProlog(const string& text, bool record, StatusFile* f);
  void addExit(const char* name, int waitStatus, StatusFile* f);
  void setOrReplace(const char* name, const string& text);

  std::vector<string> prolog_;
  std::vector<string> exits_;
  std::vector<string> userVars_;
  std::vector<string> taskBase_;
  std::vector<string> stepEnv_;
};

#endif

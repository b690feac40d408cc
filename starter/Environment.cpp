/*
 * Keeps a step's environment as separate lists of "NAME=value" strings and joins them in a
 * different selection for the prolog, the task and the two epilogs. The lists are the task base,
 * the step's own variables, the user variables, the prolog variables and the exit statuses. Some
 * additions are also saved to the status file as they are made, and restore reads them back into
 * the user and prolog lists. The getters clear their output and append list after list without
 * removing duplicates, so a name may occur more than once.
 */
#include "starter/Environment.h"

#include <strings.h>

#include "qvapi/files/StatusFile.h"
#include "qvapi/jcf/Values.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "starter/Starter.h"

namespace {
constexpr int kRecordUserVars = 102;
// Exit statuses are saved under this record too, so after a restore they come back in prolog_ and
// not in exits_.
constexpr int kRecordPrologVars = 103;

string num(int64_t v) { return string(std::to_string(v).c_str()); }

void addAll(ArgList& out, const std::vector<string>& list) {
  for (const string& s : list) out.add(s.c_str());
}
}  // namespace

// This takes a copy, so later replacements by setOrReplace do not reach the step. The list is not
// saved to the status file, and restore does not bring it back.
void Environment::initEnv(Step& step) { stepEnv_ = step.stepVars().environment; }

void Environment::addProlog(const string& text, bool record, StatusFile* f) {
  prolog_.push_back(text);
  // A failed save leaves the variable in the list: the step still gets it.
  if (record && f != nullptr) f->save(kRecordPrologVars, &text);
}

// Appends to text without clearing it, one line per variable, each ending in a newline, and
// returns the number of lines, here 7. A step without a job still gets its line, as
// "QORVA_JOB_NAME=".
int Environment::setRestartEnv(Step& step, const Settings& s, string& text) {
  StepVars& v = step.stepVars();
  Job* job = step.job();
  const string lines[] = {"QORVA_STEP_ID=" + step.id(),     "QORVA_JOB_NAME=" + (job ? job->name : string("")),
                          "QORVA_STEP_CLASS=" + v.jobClass, "QORVA_STEP_ACCT=" + v.account,
                          "QORVA_STEP_GROUP=" + v.group,    "QORVA_STARTD_PORT=" + num(s.startdPort),
                          "QORVA_PID=" + num(s.pid)};
  for (const string& l : lines) text += l + "\n";
  return static_cast<int>(sizeof lines / sizeof lines[0]);
}

// Adds to the prolog list without clearing it, so a second call would enter each variable again.
// The values passed with false, such as the port and the process id, are not saved and so do not
// come back through restore.
void Environment::initPrologEnv(Step& step, const Settings& s, StatusFile* f) {
  StepVars& v = step.stepVars();
  Job* job = step.job();
  Task* master = step.masterTask();
  addProlog("QORVABATCH=yes", false, f);
  addProlog("QORVA_ACTIVE=" + s.release, false, f);
  addProlog("QORVA_COMM_DIR=" + s.commDir, false, f);
  addProlog("QORVA_STEP_ID=" + step.id(), true, f);
  addProlog("QORVA_JOB_NAME=" + (job ? job->name : string("")), true, f);
  addProlog("QORVA_STEP_NAME=" + step.name(), true, f);
  Credential* c = job ? job->credential() : nullptr;
  addProlog("QORVA_STEP_OWNER=" + (c ? c->userName : string("")), true, f);
  // Without a master task the command and its arguments are left out altogether, while a missing
  // job or credential gives a variable with an empty value.
  if (master != nullptr) {
    addProlog("QORVA_STEP_COMMAND=" + master->taskVars().executable, true, f);
    addProlog("QORVA_STEP_ARGS=" + master->taskVars().arguments, true, f);
  }
  addProlog("QORVA_STEP_IN=" + v.inputFile, true, f);
  addProlog("QORVA_STEP_OUT=" + v.outputFile, true, f);
  addProlog("QORVA_STEP_ERR=" + v.errorFile, true, f);
  addProlog("QORVA_STEP_INITDIR=" + v.initialDir, true, f);
  addProlog("QORVA_STEP_CLASS=" + v.jobClass, true, f);
  addProlog("QORVA_STEP_ACCT=" + v.account, true, f);
  addProlog("QORVA_STEP_GROUP=" + v.group, true, f);
  addProlog("QORVA_STEP_TYPE=" + s.jobType, true, f);
  addProlog("QORVA_STARTD_PORT=" + num(s.startdPort), false, f);
  addProlog("QORVA_STEP_NICE=" + num(s.nice), false, f);
  addProlog("QORVA_PID=" + num(s.pid), false, f);
  if (s.gangScheduler) {
    dprintfx(D_STARTER, "Setting environment variable to enable preemption in ZRX.\n");
    addProlog("GANG_SCHEDULER=enabled", false, f);
  }
  if (needsMemoryAffinity(v)) {
    dprintfx(D_ALWAYS, "adding MEMORY_AFFINITY=MCM to prolog env list\n");
    addProlog("MEMORY_AFFINITY=MCM", false, f);
  }
}

bool Environment::needsMemoryAffinity(const StepVars& v) {
  if (strcasecmp(v.rset.c_str(), "rset_mcm_affinity") != 0) return false;
  // Starting at -1 matters for mem: if the parser leaves it untouched, it does not pass for the 0
  // that is asked for here.
  int mem = -1, sni = -1, alloc = -1;
  return parse_mcm_options(v.rare().mcmOptions.c_str(), &mem, &sni, &alloc) == 0 && mem == 0;
}

void Environment::initResourceList(const std::vector<string>& hosts, StatusFile* f) {
  // A longer list would not fit the environment of some launchers: left out, as documented.
  if (hosts.size() > kMaxProcessorListHosts) return;
  string list;
  // Each host is followed by a blank, the last one too: hosts a and b give "QORVA_PROCESSOR_LIST=a
  // b ".
  for (const string& h : hosts) list += h + " ";
  addProlog("QORVA_PROCESSOR_LIST=" + list, true, f);
}

void Environment::initTaskEnv() {
  // USER, HOME and SHELL go over empty: qvsetpenv fills them from the user's account.
  taskBase_ = {"USER=", "HOME=", "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11", "SHELL="};
}

void Environment::getPrologEnv(ArgList& out) const {
  out.clear();
  addAll(out, prolog_);
}

// The exit statuses held in exits_ are not part of the task's environment; only the epilogs get
// them.
void Environment::getTaskEnv(ArgList& out) const {
  out.clear();
  addAll(out, taskBase_);
  addAll(out, stepEnv_);
  addAll(out, userVars_);
  addAll(out, prolog_);
}

// The step's own variables are not passed on here. PWD is matched in any letter case and kept only
// if the callback accepts its directory; with no callback it is dropped. arg goes to the callback
// unchanged.
void Environment::getUserEpilogEnv(ArgList& out, bool (*pwdUsable)(const char*, void*), void* arg) const {
  out.clear();
  addAll(out, taskBase_);
  for (const string& u : userVars_) {
    if (strncasecmp(u.c_str(), "PWD=", 4) == 0) {
      const char* dir = u.c_str() + 4;
      if (pwdUsable == nullptr || !pwdUsable(dir, arg)) {
        dprintfx(D_ALWAYS,
                 "%s The PWD environment variable is omitted from the environment when "
                 "running the epilog.\n",
                 Starter::step_id);
        continue;
      }
    }
    out.add(u.c_str());
  }
  addAll(out, prolog_);
  addAll(out, exits_);
}

// Neither the user variables nor the step's own are included, so a PATH set in one of those lists
// does not reach this epilog.
void Environment::getAdminEpilogEnv(ArgList& out) const {
  out.clear();
  addAll(out, taskBase_);
  addAll(out, prolog_);
  addAll(out, exits_);
}

// The name has to bring its own "=". The status is written as passed, without decoding: 256 gives
// "QORVA_PROLOG_EXIT_CODE=256".
void Environment::addExit(const char* name, int waitStatus, StatusFile* f) {
  string text = string(name) + num(waitStatus);
  exits_.push_back(text);
  if (f != nullptr) f->save(kRecordPrologVars, &text);
}

void Environment::setPrologExitStatus(int w, StatusFile* f) { addExit("QORVA_PROLOG_EXIT_CODE=", w, f); }
void Environment::setUePrologExitStatus(int w, StatusFile* f) { addExit("QORVA_USER_PROLOG_EXIT_CODE=", w, f); }
void Environment::setMasterExitStatus(int w, StatusFile* f) { addExit("QORVA_JOB_STEP_EXIT_CODE=", w, f); }

// Appends without looking for an earlier entry of the same name, unlike setOrReplace. A null text
// is ignored.
void Environment::addUserVar(const char* text, StatusFile* f) {
  if (text == nullptr) return;
  userVars_.push_back(text);
  if (f != nullptr) {
    string t = text;
    f->save(kRecordUserVars, &t);
  }
}

// The "=" in the key keeps "PWD" from matching "PWDX=1". User variables win over the step's own.
// The pointer leads into the list itself, so it must not be used after that list has changed.
const string* Environment::findUserVar(const char* name) const {
  string key = string(name) + "=";
  for (const string& u : userVars_)
    if (strncmp(u.c_str(), key.c_str(), key.length()) == 0) return &u;
  for (const string& u : stepEnv_)
    if (strncmp(u.c_str(), key.c_str(), key.length()) == 0) return &u;
  return nullptr;
}

// Searches in the same order as findUserVar and replaces the first match only, so a lookup
// afterwards finds the new text. A name in neither list is added to the user variables. Nothing is
// saved to the status file here.
void Environment::setOrReplace(const char* name, const string& text) {
  string key = string(name) + "=";
  for (auto* list : {&userVars_, &stepEnv_}) {
    for (string& u : *list) {
      if (strncmp(u.c_str(), key.c_str(), key.length()) == 0) {
        u = text;
        return;
      }
    }
  }
  userVars_.push_back(text);
}

void Environment::setPwdVar(const char* dir) { setOrReplace("PWD", string("PWD=") + dir); }

void Environment::setTaskVar(const char* name, const string& value) { setOrReplace(name, string(name) + "=" + value); }

void Environment::setCkptState() { setTaskVar("CHECKPOINT", string("yes")); }

void Environment::setCkptFile(const StepVars& v) {
  // Directory "/ck" and file "run.ckpt" give "QORVA_CKPT_FILE=/ck/run.ckpt"; without a directory
  // the name stands alone. changeCkptFile passes the two as separate variables instead.
  setTaskVar("QORVA_CKPT_FILE", v.ckptDir.length() > 0 ? v.ckptDir + "/" + v.ckptFile : v.ckptFile);
}

void Environment::changeCkptFile(const StepVars& v) {
  setTaskVar("MP_CKPTFILE", v.ckptFile);
  setTaskVar("MP_CKPTDIR", v.ckptDir);
}

void Environment::setCkptJobID(int id) { setTaskVar("KDCR_JOBID", num(id)); }

void Environment::setKrestlineEnv(const string& executable) { setTaskVar("QORVA_CKPT_EXECUTE_DIR", executable); }

// Returns 0 when both records were read or are absent, and 1 when either failed. A list is
// replaced only by a record that was read; in the other cases it keeps what it held.
int Environment::restore(StatusFile& f) {
  int result = 0;
  std::vector<string> list;
  int rc = f.restore(kRecordUserVars, &list);
  if (rc == StatusFile::kWritten) {
    userVars_ = list;
  } else if (rc != StatusFile::kAbsent) {
    dprintfx(D_ALWAYS, "%s Environment restore failed, return = %d\n", Starter::step_id, rc);
    result = 1;
  }
  // Read even when the user variables could not be: the epilogs still need the job's own.
  list.clear();
  rc = f.restore(kRecordPrologVars, &list);
  if (rc == StatusFile::kWritten) {
    prolog_ = list;
  } else if (rc != StatusFile::kAbsent) {
    dprintfx(D_ALWAYS, "%s Prolog environment restore failed, return = %d\n", Starter::step_id, rc);
    result = 1;
  }
  return result;
}

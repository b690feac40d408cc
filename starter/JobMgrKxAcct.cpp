// Exclusive-use accounting: the start program before the prolog, the stop program after the
// epilog, for a step that has its machines to itself.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qvapi/files/StatusFileStore.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/process/QvNetProcess.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StepChild.h"

#ifndef QV_KX_ACCT_START
#define QV_KX_ACCT_START "/usr/lib/qorvane/kx/kx_acct_start"
#endif
#ifndef QV_KX_ACCT_STOP
#define QV_KX_ACCT_STOP "/usr/lib/qorvane/kx/kx_acct_stop"
#endif

string JobMgr::kxProgram(int stage) {
  const char* name = stage == KX_START ? "QV_KX_ACCT_START" : "QV_KX_ACCT_STOP";
  // Only whoever starts the starter as root sets its environment; a set-uid starter (real
  // and effective uid differ) takes nothing from it.
  const char* given = getuid() == geteuid() ? getenv(name) : nullptr;
  if (given != nullptr && given[0] == '/') return given;
  return stage == KX_START ? QV_KX_ACCT_START : QV_KX_ACCT_STOP;
}

void JobMgr::kxAcctEnabled(bool on) {
  if (on)
    statusMgr_->kxAcctEnabled();
  else
    statusMgr_->kxAcctDisabled();
  flushStatus();
}

int JobMgr::startKxProgram(int stage) {
  const string prog = kxProgram(stage);
  Credential* cred = job_->credential();
  const string uid = std::to_string(cred != nullptr ? cred->uid : -1).c_str();
  dprintfx(D_STARTER, "%s Using execv to start KX accounting program, \"%s\".Uid(%s)\n", Starter::step_id, prog.c_str(),
           uid.c_str());
  auto* c = new StepChild(this, stage);
  c->programLine_ = prog;
  c->arg_ = uid;
  c->command_ = prog + " " + uid;
  int rc = start(c);
  if (rc != 0) {
    delete c;
    // Without its program the step runs unaccounted: the message says so, nothing stops.
    string msg = format("%s: Cannot fork process for %s. errno=%d [%s]\n", programName_.c_str(),
                        "KX accounting program", -rc, strerror(-rc));
    dprintfx(D_ALWAYS, "%s %s", Starter::step_id, msg.c_str());
    kxAcctEnabled(false);
    status_->setMessage(msg.c_str(), Status::MSG_ERROR);
    return 1;
  }
  dprintfx(D_ALWAYS, "%s KX accounting program, %s, started (pid=%d process count=%d).\n", Starter::step_id,
           prog.c_str(), static_cast<int>(c->pid()), processCount());
  return 0;
}

int JobMgr::enableKxAcct() {
  const int flags = QvNetProcess::theQvNetProcess != nullptr ? QvNetProcess::theQvNetProcess->accountingFlags() : 0;
  if ((flags & QvNetProcess::ACCT_KX) == 0 || step_->nodeUsage != Step::NOT_SHARED) return runProlog();
  kxAcctEnabled(true);
  if (startKxProgram(KX_START) != 0) return runProlog();
  return 0;
}

namespace {
void logKxExit(int pid, int count, int w) {
  dprintfx(D_STARTER, "%s KX exclusive accouting process (%d) exited, process_count=%d.\n", Starter::step_id, pid,
           count);
  dprintfx(D_ALWAYS, "%s KX exclusive accounting program exited, termsig = %d, coredump = %d, retcode = %d\n",
           Starter::step_id, w & 0x7f, w & 0x80, (w >> 8) & 0xff);
}
}  // namespace

void JobMgr::kxAcctEnableExit(StepChild* c) {
  logKxExit(static_cast<int>(c->pid()), processCount(), c->waitStatus());
  delete c;
  // The program's exit status changes nothing for the step.
  runProlog();
}

void JobMgr::disableKxAcct() {
  if (!statusMgr_->kxAcctOn()) return stepComplete();
  kxAcctEnabled(false);
  if (startKxProgram(KX_STOP) != 0) stepComplete();
}

void JobMgr::kxAcctDisableExit(StepChild* c) {
  logKxExit(static_cast<int>(c->pid()), processCount(), c->waitStatus());
  delete c;
  stepComplete();
}

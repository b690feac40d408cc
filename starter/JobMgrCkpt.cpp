// The checkpoint of a step in its starter: the order, the checkpoint program, its end, and
// what the step does afterwards (see JobMgr.h).
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvapi/platform/Tarvik.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/param.h"
#include "qvapi/files/StatusFileStore.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/CkptParms.h"
#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/platform/CkptFile.h"
#include "qvapi/platform/Crid.h"
#include "qvapi/transaction/lib/CkptUpdate.h"
#include "starter/CkptRules.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StepChild.h"

namespace {

// The whole of a file (binary), removed afterwards; "" when it cannot be read.
std::string readReport(const string& path) {
  // Stays empty on a failed open, and the caller then parses zero bytes.
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  // The size test runs before each append, so reading stops once 1 MiB has been collected. A
  // report of 5000 bytes normally comes in as 4096 and then 904, and the next read returns 0. The
  // block that is read when the cap is already reached is dropped. A read error ends the loop like
  // end of file and keeps what came before it.
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path.c_str());
  return out;
}

// Local time in the locale's own date and time form, for the log lines of ckptStarterCompleted.
string calendar(time_t t) {
  char buf[64];
  struct tm tmv;
  localtime_r(&t, &tmv);
  // strftime returns 0 when the text does not fit and then leaves the buffer's contents undefined,
  // so the buffer is made an empty string before it is copied.
  if (strftime(buf, sizeof buf, "%c", &tmv) == 0) buf[0] = '\0';
  return string(buf);
}

}  // namespace

const char* JobMgr::ckptOrderName(int type) {
  // Indexed directly by the order type, so the names must stay in the order of the CkptParms
  // constants, with CKPT_ABORT last. A new type needs its name at the same position, because the
  // range check below lets through everything up to CKPT_ABORT.
  static const char* const kNames[] = {"CKPT_AND_CONTINUE", "CKPT_CONTINUE",  "CKPT_AND_CANCEL", "CKPT_AND_HOLD",
                                       "CKPT_AND_VACATE",   "CKPT_AND_FLUSH", "CKPT_ABORT"};
  return type >= 0 && type <= CkptParms::CKPT_ABORT ? kNames[type] : "UNKNOWN";
}

bool JobMgr::restarting() const {
  // Both conditions are needed: the step must have checkpointing enabled and must carry the
  // restart flag. ckptStarterCompleted sets that flag after the first good checkpoint, so from
  // then on this returns true for the running step as well.
  const StepVars& v = step_->stepVars();
  return v.checkpoint != StepVars::CHECKPOINT_NO && (v.flags & StepVars::RESTART_FROM_CKPT) != 0;
}

void JobMgr::setCkptVars() {
  const StepVars& v = step_->stepVars();
  // A step without checkpointing gets neither variable, so its programs see no checkpoint setting
  // from here.
  if (v.checkpoint == StepVars::CHECKPOINT_NO) return;
  env_.setCkptState();
  env_.setCkptFile(v);
}

int JobMgr::restartGroup(const string& file, const string& errFile, const string& data) {
  // The length counts the terminating NUL, so empty restart data is passed as length 1, not 0.
  return restart(file.c_str(), errFile.c_str(), data.c_str(), static_cast<int>(data.length()) + 1);
}

// Works in a fixed order: build the file names, clear the old error file, restart, check the new
// error file and hand it over, then either tidy up or turn the error record into the step's end.
// The master child should already be in children_, since its pid gives the id that is logged.
int JobMgr::restartFromCkpt() {
  const string tag = ckpt::fileTag(step_->stepVars());
  string file, errFile;
  ckpt::restartFileNames(tag, getCkptFileTag(tag), file, errFile);
  const string data = setRestartData();
  const int length = static_cast<int>(data.length()) + 1;
  // Stays -1 when no master child is found. The value is only logged; the restart itself does not
  // use it.
  int crid = -1;
  for (StepChild* c : children_)
    if (c->stage() == MASTER) crid = getcrid(c->pid());
  dprintfx(D_CKPT,
           "%s Restarting from checkpoint, ckpt_file=%s, error_file=%s, rst_buffer_len=%d, rst_buffer=%s, crid=%d.\n",
           Starter::step_id, file.c_str(), errFile.c_str(), length, data.c_str(), crid);
  unlink(errFile.c_str());
  // Cleared first and copied straight after the call, because the open, fstat and fchown that
  // follow can each overwrite errno. The copy is the fallback primary error code further down.
  errno = 0;
  const int rc = restartGroup(file, errFile, data);
  const int err = errno;
  // The error file sits in the user's checkpoint directory: only a plain file of one link,
  // opened without following a symbolic link, is given away or read, so a name the user
  // planted there never hands the user another file.
  int fd = open(errFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    // A descriptor that fails this test is closed and set to -1, which also makes the failure path
    // below skip reading the file. A failed fchown is different: it is only logged, and the file
    // is still read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      close(fd);
      fd = -1;
    } else if (fchown(fd, user_.uid, user_.gid) != 0) {
      dprintfx(D_CKPT, "%s Cannot give the restart error file %s to the user. errno=%d\n", Starter::step_id,
               errFile.c_str(), errno);
    }
  }
  if (rc == 0) {
    if (fd >= 0) close(fd);
    unlink(errFile.c_str());
    return 0;
  }
  // The primary code starts as the errno of the restart, so the message has a cause even when no
  // error file could be opened. With errno 2 and no file, for example, the message says primary
  // error code = 2 with an error msg len of 0.
  cr_error_t e;
  e.primary = err;
  if (fd >= 0) {
    close(fd);
    readCkptErrorFile(errFile.c_str(), &e);  // never through a symbolic link
  }
  // The text is copied before e.text is freed below, and a null text becomes an empty string with
  // length 0. The message built afterwards must use only these copies.
  const string text = e.text != nullptr ? string(e.text) : string();
  const int textLength = e.text != nullptr ? e.length : 0;
  free(e.text);
  stepError(
      format("%s: Restart from checkpoint file, %s, failed with the following error: primary error code = %d, "
             "secondary error code = %08x/%08x, error msg len = %d, error msg = %s.\n",
             programName_.c_str(), file.c_str(), e.primary, e.secondary[0], e.secondary[1], textLength, text.c_str()),
      Status::REMOVED);
  return 1;
}

// The base version refuses every order type except an abort, which it drops after logging because
// no checkpoint is started here that it could stop.
void JobMgr::ckptOrder(CkptParms& order) {
  dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for %s job; only serial steps are checkpointed here.\n",
           Starter::step_id, ckptOrderName(order.ckptType), jobType());
  if (order.ckptType == CkptParms::CKPT_ABORT) return;
  // Answered, so the order does not stay pending at the schedd and the command is told.
  step_->ckptOrderType = 0;
  returnCkptStartFailure(
      format("%s: Request to checkpoint job step %s is ignored because a %s job step is not "
             "checkpointed on this machine.\n",
             programName_.c_str(), step_->id().c_str(), jobType()));
}

// Takes a reference and drops it again around the send. A caller that passes a fresh report
// without a reference of its own must not touch it afterwards; ckptStarterCompleted takes its own
// reference first because it still uses the report after this returns. The pair also runs without
// a starter, so the report is released in that case too.
void JobMgr::sendCkptUpdate(CkptUpdateData* report) {
  report->get_ref(__PRETTY_FUNCTION__);
  if (starter_ != nullptr) {
    auto* tx = new CkptUpdateOutboundTransaction(report, 0, 3);
    tx->setRouteNibbles(kOriginStarter, kOriginStartd);
    starter_->enqueueToStartd(tx);
  }
  report->rel_ref(__PRETTY_FUNCTION__);
}

bool JobMgr::okayToCkpt() {
  // Before a status exists the state counts as UNKNOWN, so the request is refused as not running.
  const int state = status_ != nullptr ? status_->state() : Status::UNKNOWN;
  const bool running = state == Status::STARTING || state == Status::RUNNING;
  if (running && !terminated_ && step_->ckptInProgress == 0 && !ckptRunning()) return true;
  // The wording follows the cause. A step that is starting or running and not terminated can only
  // have failed the test above because of another checkpoint. Anything else is told its state,
  // including a step already marked terminated whose status still says RUNNING.
  string message =
      running && !terminated_
          ? format(
                "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                "progress.\n",
                programName_.c_str(), step_->id().c_str())
          : format(
                "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                "state = %s.\n",
                programName_.c_str(), step_->id().c_str(), Status::stateName(state));
  returnCkptStartFailure(message);
  dprintfx(D_CKPT, "%s Checkpoint can not be started for the following reason: %s\n", Starter::step_id,
           message.c_str());
  return false;
}

// Two local checks come first, so a request that cannot succeed never reaches the startd. On
// success the step is marked as being checkpointed before this returns 1, and the caller can go on
// to start the program. On every path that returns 0 the message is filled and also logged.
int JobMgr::requestCkpt(int time, string& message) {
  const string id = step_->id();
  const char* sid = id.c_str();
  int result = 0;
  if (step_->stepVars().checkpoint == StepVars::CHECKPOINT_NO) {
    message = format(
        "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for the "
        "job step.\n",
        programName_.c_str(), sid);
  } else if (step_->ckptInProgress == 1) {
    message = format(
        "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
        "progress.\n",
        programName_.c_str(), sid);
  } else {
    auto* ask = new CkptUpdateData;
    // This reference keeps the question alive until the answer has been evaluated, whatever the
    // transaction does with its own.
    ask->get_ref(__PRETTY_FUNCTION__);
    ask->stepId = step_->id();
    ask->event = CkptUpdateData::REQUEST;
    ask->startTime = time;
    auto* tx = new CkptUpdateOutboundTransaction(ask, 0, 3);
    tx->setRouteNibbles(kOriginStarter, kOriginStartd);
    // The answer is read from the transaction after it was handed to enqueueToStartd, so a
    // reference is held until answer() has returned. Without it the object could be gone by then.
    tx->get_ref(__PRETTY_FUNCTION__);
    // Without a starter the result counts as a failed send, which leads to the "cannot be sent"
    // message below.
    const int sent = starter_ != nullptr ? starter_->enqueueToStartd(tx) : 1;
    const int answer = tx->answer();
    tx->rel_ref(__PRETTY_FUNCTION__);
    ask->rel_ref(__PRETTY_FUNCTION__);
    if (sent != 0 || answer < 0) {
      message = format(
          "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to "
          "the %s on node %s.\n",
          programName_.c_str(), sid, "Startd", machine_.c_str());
    } else if (answer == CkptUpdateData::GRANTED) {
      dprintfx(D_ALWAYS, "%s Request to checkpoint was accepted by Startd.\n", Starter::step_id);
      // Set at once, so a second request made before the program starts is refused by the check at
      // the top of this method.
      step_->ckptInProgress = 1;
      step_->ckptStartTime = time;
      // Limit marks belong to one checkpoint. A hardLimit mark left from an earlier one would make
      // ckptStarterCompleted blame the time limit for an unrelated abnormal end.
      statusMgr_->ckptMarks().softLimit = statusMgr_->ckptMarks().hardLimit = false;
      result = 1;
    } else {
      dprintfx(D_ALWAYS, "%s Request to checkpoint was denied by Startd.\n", Starter::step_id);
      message = format(
          "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
          "progress.\n",
          programName_.c_str(), sid);
    }
  }
  if (result == 0)
    dprintfx(D_CKPT, "%s Request to checkpoint failed for the following reason: %s\n", Starter::step_id,
             message.c_str());
  return result;
}

// For a checkpoint that never began: the report carries no start or end time, unlike that of
// ckptFailed. The step's checkpoint fields are cleared before enforceActionAfterCkpt runs, because
// that call may terminate the step and should find no checkpoint pending.
void JobMgr::returnCkptStartFailure(const string& message) {
  dprintfx(D_ALWAYS, "%s Checkpoint request failed for the following reason:\n %s.\n", Starter::step_id,
           message.c_str());
  auto* report = new CkptUpdateData;
  report->stepId = step_->id();
  report->event = CkptUpdateData::START_FAILED;
  report->rc = -1;
  report->message += message;
  sendCkptUpdate(report);
  step_->ckptInProgress = 0;
  step_->ckptStartTime = 0;
  enforceActionAfterCkpt(-1, 0);
}

// Used by runCkptProcess when the program could not be started. The result -1 then goes to
// enforceActionAfterCkpt, so a pending order or flush is still settled although no checkpoint was
// made.
void JobMgr::ckptFailed(const string& message) {
  dprintfx(D_ALWAYS, "%s Checkpoint failed for the following reason:\n %s.\n", Starter::step_id, message.c_str());
  auto* report = new CkptUpdateData;
  report->stepId = step_->id();
  report->event = CkptUpdateData::FAILED;
  report->rc = -1;
  // Read before the field is cleared below. It is 0 when no start time was set, since
  // runCkptProcess fills in a missing one only after the program has started.
  report->startTime = static_cast<int>(step_->ckptStartTime);
  report->endTime = static_cast<int>(qv_time());
  report->message += message;
  sendCkptUpdate(report);
  step_->ckptInProgress = 0;
  step_->ckptStartTime = 0;
  enforceActionAfterCkpt(-1, 0);
}

void JobMgr::saveCkptStartData() {
  statusMgr_->saveCkptStartData(step_->ckptInProgress, static_cast<int>(step_->ckptStartTime));
}

// Saves whatever ckptInProgress holds at the time of the call, so ckptStarterCompleted clears the
// field first and the record then says that no checkpoint runs.
void JobMgr::saveCkptEndData(int endTime, int rc) { statusMgr_->saveCkptEndData(step_->ckptInProgress, endTime, rc); }

// Each failure path calls ckptFailed, which reports the failure and applies the pending order, so
// a caller that gets false has nothing left to report. The step's checkpoint fields, the status
// file and the STARTED report are touched only after the spawn has succeeded.
bool JobMgr::runCkptProcess(int type) {
  // A master whose program failed to start may still be in children_ until its exit is handled. It
  // is passed over, since there is nothing in it to checkpoint.
  StepChild* master = nullptr;
  for (StepChild* c : children_)
    if (c->stage() == MASTER && !c->startupFailed_) master = c;
  if (master == nullptr) {
    ckptFailed(
        format("%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
               "state = %s.\n",
               programName_.c_str(), step_->id().c_str(), "READY"));
    return false;
  }
  const string tag = ckpt::fileTag(step_->stepVars());
  string newFile, errFile, oldFile;
  ckpt::fileNames(tag, getCkptFileTag(tag), newFile, errFile, oldFile);
  const char* flag = CkptParms::continues(type) ? "continue" : "terminate";
  // The program gets the master's pid as decimal text: pid 4321 is passed as "4321".
  const string crid = string(std::to_string(static_cast<int>(master->pid())).c_str());

  string starterPath = param("STARTER");
  string dir = ".";
  if (starterPath.length() > 0) {
    // dirname may modify its argument, so it works on a private copy that includes the NUL. A
    // STARTER of /opt/qv/bin/starter gives /opt/qv/bin/qvckptstarter; without the setting the
    // program is looked for in the current directory.
    std::vector<char> copy(starterPath.c_str(), starterPath.c_str() + starterPath.length() + 1);
    dir = dirname(copy.data());
  }
  auto* c = new StepChild(this, CKPT);
  // Points at the manager's own user_ and is not a copy, so the child object must not outlive the
  // manager.
  c->identity_ = &user_;
  c->programLine_ = dir + "/qvckptstarter";
  c->command_ = c->programLine_;
  c->captureFd_ = openCapture(CKPT, c->capturePath_);
  if (c->captureFd_ < 0) {
    // Saved before the delete, whose clean-up could change errno and so falsify the message.
    const int e = errno;
    delete c;
    ckptFailed(format("%s: Cannot create pipe for %s. errno=%d [%s]\n", programName_.c_str(), "checkpoint process", e,
                      strerror(e)));
    return false;
  }
  // The array only borrows the characters of the local strings above, so those must stay unchanged
  // until spawnv has returned.
  char* argv[] = {const_cast<char*>("qvckptstarter"),
                  const_cast<char*>(newFile.c_str()),
                  const_cast<char*>(oldFile.c_str()),
                  const_cast<char*>(errFile.c_str()),
                  const_cast<char*>(flag),
                  const_cast<char*>(crid.c_str()),
                  nullptr};
  dprintfx(0x200,
           "%s Using execv to start checkpoint process, ckpt file=%s, err file=%s, old file=%s, flag=%s, crid=%s\n",
           Starter::step_id, newFile.c_str(), oldFile.c_str(), errFile.c_str(), flag, crid.c_str());
  flushStatus();
  const int rc = c->spawnv(nullptr, -1, nullptr, c->programLine_.c_str(), argv);
  if (rc != 0) {
    delete c;
    // spawnv returns the negated errno, so -11 is reported as errno 11.
    ckptFailed(format("%s: Cannot fork process for %s. errno=%d [%s]\n", programName_.c_str(), "checkpoint process",
                      -rc, strerror(-rc)));
    return false;
  }
  children_.insert(children_.begin(), c);
  // A second pointer to the object that is also in children_. It must be cleared when the child
  // ends, because ckptRunning and both signal methods rely on it being null when no program runs.
  ckptChild_ = c;
  // Its group, so a recovery starter can stop it should this starter die meanwhile.
  int group = static_cast<int>(c->pid());
  if (store_ != nullptr) store_->file().save(kRecCkptGroup, &group);
  dprintfx(D_ALWAYS, "%s Checkpoint program, %s, started (pid=%d process count=%d).\n", Starter::step_id,
           c->programLine_.c_str(), static_cast<int>(c->pid()), processCount());
  // The startd, the schedd and the central manager learn that the checkpoint started, so its
  // time is kept out of the step's wall clock.
  step_->ckptInProgress = 1;
  // A start time set by requestCkpt is kept, so the reported checkpoint time runs from the granted
  // request. Only a checkpoint that came without one takes the present time.
  if (step_->ckptStartTime <= 0) step_->ckptStartTime = qv_time();
  saveCkptStartData();
  auto* started = new CkptUpdateData;
  started->stepId = step_->id();
  started->event = CkptUpdateData::STARTED;
  started->startTime = static_cast<int>(step_->ckptStartTime);
  sendCkptUpdate(started);
  return true;
}

void JobMgr::signalCkptStarter(int sig) {
  if (ckptChild_ == nullptr) {
    dprintfx(D_ALWAYS, "%s No checkpoint program runs; signal %d not sent.\n", Starter::step_id, sig);
    return;
  }
  dprintfx(D_ALWAYS, "%s Sending signal %d to the checkpoint program (%d).\n", Starter::step_id, sig,
           static_cast<int>(ckptChild_->pid()));
  // Reaches the program's own process only, not its process group.
  signalProcess(ckptChild_->pid(), sig);
}

void JobMgr::softCkptLimitExceeded() {
  // The checkpoint program before the master task.
  if (ckptChild_ != nullptr) {
    dprintfx(D_ALWAYS,
             "%s Soft checkpoint time limit has been exceeded, sending SIGINT to checkpoint starter process (%d).\n",
             Starter::step_id, static_cast<int>(ckptChild_->pid()));
    signalProcess(ckptChild_->pid(), SIGINT);
    return;
  }
  // Only where the product checkpoints inside the master task is the master the one to
  // interrupt; here the checkpoint has already ended, and the job is left alone.
  if (!Tarvik::KrestlineProcessingNeeded(step_)) {
    dprintfx(D_ALWAYS, "%s Soft checkpoint time limit exceeded, but no checkpoint is running.\n", Starter::step_id);
    return;
  }
  for (StepChild* c : children_) {
    if (c->stage() != MASTER) continue;
    dprintfx(D_ALWAYS, "%s Soft checkpoint time limit has been exceeded, sending SIGINT to master process (%d).\n",
             Starter::step_id, static_cast<int>(c->pid()));
    // Unlike the checkpoint program above, the master is signalled through its whole process
    // group, so the processes it started in that group get the SIGINT too.
    c->killGroup(SIGINT);
    return;
  }
}

// Expects c to be out of children_ already, because the count logged here and the test at the end
// must cover only the children still alive.
void JobMgr::ckptStarterExit(StepChild* c) {
  // The wait status and the report path are copied now, since c is deleted before the report is
  // read.
  const int w = c->waitStatus();
  const string path = c->capturePath();
  ckptChild_ = nullptr;
  int none = 0;
  // A zero here tells a recovery starter that no checkpoint group is left. An old number could by
  // then belong to other processes.
  if (store_ != nullptr) store_->file().save(kRecCkptGroup, &none);
  dprintfx(0x100000, "%s Checkpoint start process (%d) exited, process_count=%d.\n", Starter::step_id,
           static_cast<int>(c->pid()), processCount());
  delete c;
  ckptStarterCompleted(w, path);
  // The other children may have ended while the checkpoint program was still running. Its exit is
  // then the last one, and the closing stages have to be started from here.
  if (children_.empty()) cleanupJob();
}

// Takes the result from two sources: the wait status says whether the program finished by itself,
// and the report says how the checkpoint went. The report counts only after an exit with code 0.
// The end is then sent to the startd and the step's fields are updated before the pending order is
// carried out.
void JobMgr::ckptStarterCompleted(int w, const string& reportPath) {
  const std::string raw = readReport(reportPath);
  const ckpt::Report r = ckpt::parseReport(raw.data(), raw.size());
  const int sig = WIFSIGNALED(w) ? WTERMSIG(w) : 0;
  const int code = WIFEXITED(w) ? WEXITSTATUS(w) : 0;
  dprintfx(D_ALWAYS, "%s Checkpoint starter process exited, termsig = %d, coredump = %d, retcode = %d\n",
           Starter::step_id, sig, WCOREDUMP(w) ? 1 : 0, code);
  const int end = static_cast<int>(qv_time());
  // Without a recorded start the end time is used for both, which gives a checkpoint of zero
  // length.
  const int start = step_->ckptStartTime > 0 ? static_cast<int>(step_->ckptStartTime) : end;
  dprintfx(D_CKPT,
           "%s Checkpoint starter process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n\t\tprimary "
           "error=%d\n\t\tsecondary error=%08x/%08x\n\t\tmsg=%s.\n",
           Starter::step_id, calendar(start).c_str(), calendar(end).c_str(), r.rc, r.primary, r.secondary[0],
           r.secondary[1], r.text.c_str());
  auto* report = new CkptUpdateData;
  // sendCkptUpdate drops the reference it takes itself, so this one keeps the report valid until
  // the rel_ref below.
  report->get_ref(__PRETTY_FUNCTION__);
  report->stepId = step_->id();
  report->event = CkptUpdateData::ENDED;
  report->startTime = start;
  report->endTime = end;
  bool hardLimitEnd = false;
  // Code 0 alone proves nothing: a program killed by SIGINT has sig = 2 and code = 0. WIFEXITED
  // tells that case from a normal end.
  if (WIFEXITED(w) && code == 0) {
    report->rc = r.rc;
    report->secondaryError[0] = r.secondary[0];
    report->secondaryError[1] = r.secondary[1];
    report->message += r.text;
  } else {
    report->rc = -1;
    // The signal alone is not enough, because an abort also uses SIGINT. Only together with the
    // hardLimit mark is the end put down to the time limit.
    hardLimitEnd = (sig == SIGKILL || sig == SIGINT) && statusMgr_->ckptMarks().hardLimit;
    if (hardLimitEnd) {
      const QvLimit& l = step_->stepVars().ckptTimeLimit;
      report->message += format("%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName_.c_str(),
                                l.name(), static_cast<long long>(l.soft()), static_cast<long long>(l.hard()));
    } else {
      report->message += format(
          "%s: Checkpoint operation failed because the process initiating the checkpoint "
          "terminated abnormally (exit code = %d signal = %d).\n",
          programName_.c_str(), code, sig);
    }
    statusMgr_->ckptMarks().endsStep = false;
  }
  const int rc = report->rc;
  // A failed checkpoint's reason stays with the step: its status reports carry it to the
  // schedd, and the owner's mail names it. The hard limit's end is the step's own message
  // already (the step is removed with it).
  if (rc != 0 && !hardLimitEnd && status_ != nullptr && report->message.length() > 0)
    status_->setMessage(report->message.c_str(), Status::MSG_ERROR);
  report->ckptFile = ckpt::fileTag(step_->stepVars());
  sendCkptUpdate(report);
  report->rel_ref(__PRETTY_FUNCTION__);
  step_->ckptInProgress = 0;
  step_->ckptStartTime = 0;
  if (rc == 0) {
    // The start is recorded, not the end: a checkpoint that ran from 1000 to 1060 sets 1000.
    step_->goodCkptTime = start;
    // Every copy of the step says it restarts from its checkpoint from now on.
    step_->stepVars().flags |= StepVars::RESTART_FROM_CKPT;
  }
  saveCkptEndData(end, r.rc);
  enforceActionAfterCkpt(rc, step_->ckptOrderType > 1 ? 1 : 0);
}

// Decides what becomes of the step once a checkpoint is over, whether it succeeded, failed or was
// refused. A waiting flush takes precedence over the order type.
void JobMgr::enforceActionAfterCkpt(int result, int /*terminating*/) {
  // Taken and cleared at once, so the order is carried out a single time even if another
  // checkpoint result arrives later.
  const int type = step_->ckptOrderType;
  step_->ckptOrderType = 0;
  if (statusMgr_->ckptMarks().vacateAfter) {
    statusMgr_->ckptMarks().vacateAfter = false;
    // The final status is recorded before terminateStep, which runs the closing stages immediately
    // when no child is alive; they need the status to be in place.
    stepTerminated(format("%s: Received %s order, step will be terminated.\n", programName_.c_str(), "flush"),
                   Status::VACATED_2);
    terminateStep(SIGTERM);
    return;
  }
  const ckpt::After a = ckpt::afterCkpt(type, result, false);
  // Status 0 means the step goes on. A step that is already terminated keeps the final status it
  // has.
  if (a.status == 0 || terminated_) return;
  // The checkpoint program leaves the tasks running: the starter ends them itself.
  stepTerminated(format("%s: The job step was checkpointed and is %s.\n", programName_.c_str(),
                        a.status == Status::REMOVED ? "removed" : "vacated"),
                 a.status);
  terminateStep(a.signal);
}

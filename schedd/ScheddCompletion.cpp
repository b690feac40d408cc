// The end of a step in a terminal state (completed, removed, not run), the start of every
// removal, and the completion of a whole interactive job on its process's order.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string.h>

#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/config/param.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/FairShare.h"
#include "qvapi/model/FairShareHashtable.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/StepState.h"
#include "qvapi/thread/IntervalTimer.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddNotify.h"
#include "schedd/ScheddStep.h"
#include "schedd/StartdStepOrders.h"

void QmDaemon::storeCompleteStepStatus(Step* st, int state) {
  const int kept = st->state();
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", st->id().c_str(),
           step_state::name(st->previousState()), st->stateName(), step_state::name(state));
  st->setState(state);
  // Kept and written again while the queue cannot take it: a lost end would run the step
  // again after a restart.
  keepStepEnd(st);
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", st->id().c_str(),
           step_state::name(st->previousState()), st->stateName(), step_state::name(kept));
  st->setState(kept);
}

void QmDaemon::completeStep(ScheddStep* s, int state) {
  Step* st = s->step;
  st->completionTime = qv_time();
  st->recalcUsageTotal();
  FairShareHashtable* usage = FairShare::isOn.load() ? st->getFairShareData(nullptr) : nullptr;
  storeCompleteStepStatus(st, state);
  const bool untold = (s->stepFlags & ScheddStep::NOT_TO_RUN) != 0;
  switch (state) {
    case STATE_COMPLETED:
      ScheddNotify::notifyUser(s, ScheddNotify::JOB_COMPLETION, STATE_COMPLETED);
      if (!untold) {
        dprintfx(D_SCHEDD, "%s: Telling CM that step %s is complete.\n", __PRETTY_FUNCTION__, s->stepId.c_str());
        tellCM(s, STATE_COMPLETED, st->completionCode);
      }
      break;
    case STATE_REMOVED:
      ScheddNotify::notifyUser(s, ScheddNotify::JOB_COMPLETION, STATE_REMOVED);
      if (!untold) tellCM(s, STATE_REMOVED);
      break;
    case STATE_NOTRUN: ScheddNotify::notifyUser(s, ScheddNotify::JOB_NOT_RUNNABLE, STATE_NOTRUN); break;
    default:
      dprintfx(D_ALWAYS, "%s: Step %s cannot complete in state %s.\n", __PRETTY_FUNCTION__, s->stepId.c_str(),
               step_state::name(state));
      delete usage;
      return;
  }
  // Collected before filing: the job's end may start on another thread once it is filed.
  std::vector<string> names;
  if (s->machineCount() > 0)
    for (int i = 0; i < st->machineStatusList.count(); i++)
      if (Status* m = st->machineStatusList.at(i)) names.push_back(m->machine());
  Job* job = st->job();
  const bool interactive = job != nullptr && job->type == Job::INTERACTIVE && !(st->flags & Step::NO_ALLOCATE);
  // The checkpoint requester's answer clears the step's checkpoint fields: before filing, since
  // the job's end thread then encodes the step for the history.
  tellCkptAPI(s);
  recordCkptFileName(s);
  requeueStep(s, state);
  // The startds keep the step's end until its final record is stored: a schedd that restarts
  // before then finds the step on its way and hears its end again when it verifies it.
  keepStartdFilesOrder(s, names);
  if (interactive) tellAPI(s);
  if (usage != nullptr) sendStepFairShare(usage);
}

void QmDaemon::recordCkptFileName(ScheddStep* s) {
  StepVars& v = s->step->stepVars();
  string interval = param("CKPT_CLEANUP_INTERVAL");
  if (v.checkpoint == StepVars::CHECKPOINT_NO || interval.length() == 0 || atoi(interval.c_str()) <= 0) return;
  string line = v.ckptDir.length() == 0 ? v.ckptFile : v.ckptDir + "/" + v.ckptFile;
  // The cleanup program runs elsewhere: a relative name is the step's, in its initial
  // directory.
  if (line.length() > 0 && line[0] != '/' && v.initialDir.length() > 0) line = v.initialDir + "/" + line;
  // One name per line: a name with a line end in it would read back as two names, the
  // second of which the cleanup would remove.
  if (strchr(line.c_str(), '\n') != nullptr) {
    dprintfx(D_ALWAYS, "%s: Checkpoint file name of step %s holds a line end; not recorded.\n", s->stepId.c_str(),
             s->stepId.c_str());
    return;
  }
  line += "\n";
  const string path = spool() + "/ckpt_file_list";
  const char* fn = QV_FUNC_NAME;
  dprintfx(D_LOCKING, "%s: Attempting to get ckpt_cleanup_lock, value = %d\n", fn, 1);
  ckpt_cleanup_lock.p();
  dprintfx(D_LOCKING, "%s: Got ckpt_cleanup_lock, value = %d\n", fn, 0);
  // Written without switching the daemon's effective user (which every thread shares): the
  // file is made here and given to the administrative account; a link is never followed.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) {
    const int e = errno;
    dprintfx(D_ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", s->stepId.c_str(), path.c_str(), flags, e,
             strerror(e));
  } else {
    struct stat sb;
    if (TovlanUid != static_cast<uid_t>(-1) && fstat(fd, &sb) == 0 && sb.st_uid != TovlanUid &&
        fchown(fd, TovlanUid, static_cast<gid_t>(-1)) != 0)
      dprintfx(D_ALWAYS, "%s: Cannot give %s to the administrative account. errno=%d\n", s->stepId.c_str(),
               path.c_str(), errno);
    ssize_t n = write(fd, line.c_str(), line.length());
    if (n == static_cast<ssize_t>(line.length())) {
      dprintfx(D_CKPT, "%s: Wrote checkpoint basename, %s, to file %s.\n", s->stepId.c_str(), line.c_str(),
               path.c_str());
    } else {
      const int e = errno;
      dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n", s->stepId.c_str(),
               line.c_str(), path.c_str(), e, strerror(e));
    }
    close(fd);
  }
  dprintfx(D_LOCKING, "%s: Releasing ckpt_cleanup_lock, value = %d\n", fn, 0);
  ckpt_cleanup_lock.v();
}

void QmDaemon::completeNonRestartableJob(ScheddStep* s, int mailId) {
  dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", s->stepId.c_str());
  s->step->completionTime = qv_time();
  ScheddNotify::notifyUser(s, mailId, STATE_REMOVED);
  tellCM(s, STATE_REMOVED);
  // The central manager has been told: the removal's own report would repeat it.
  s->stepFlags |= ScheddStep::NOT_TO_RUN;
  doJobRemoveCommand(s);
}

void QmDaemon::doJobRemoveCommand(ScheddStep* s) {
  dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s starting remove.\n", s->stepId.c_str());
  const int state = s->step->state();
  if (state == STATE_REMOVE_PENDING || state == STATE_COMPLETED || state == STATE_REMOVED || state == STATE_NOTRUN) {
    dprintfx(D_SCHEDD, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n", s->stepId.c_str());
    return;
  }
  Job* job = s->step->job();
  if (job != nullptr && job->type == Job::INTERACTIVE && (s->step->flags & Step::NO_ALLOCATE)) tellISS(s);
  if (state != STATE_RUNNING) s->stepFlags |= ScheddStep::REMOVED_BEFORE_RUN;
  removeStep(s);
}

int QmDaemon::completeJobCommand(const string& jobId, int64_t submitTime) {
  const char* fn = QV_FUNC;
  ScheddJob* j = findJob(jobId);
  if (j == nullptr) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
    return -1;
  }
  auto release = [&] { ScheddJob::traceRelease(fn, jobId, j->rel_ref(fn)); };
  if (j->completing) {
    dprintfx(D_SCHEDD, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.c_str());
    release();
    return -1;
  }
  if (j->job == nullptr) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.c_str());
    release();
    return -1;
  }
  Job* job = j->job;
  if (submitTime != 0 && submitTime != job->queueDate) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %lld.\n", jobId.c_str(),
             static_cast<long long>(job->queueDate));
    release();
    return -1;
  }
  dprintfx(D_FULLDEBUG, "CompleteJobCmd: found job with id=%s submission time %lld.\n", jobId.c_str(),
           static_cast<long long>(job->queueDate));
  j->completing = 1;
  if (j->heartbeat != nullptr) {
    j->heartbeat->update_interval(0);
    j->heartbeat->wait_till_inactive();
  }
  const bool interactive = job->type == Job::INTERACTIVE;
  int answer = 0;
  StepList& steps = job->stepList();
  const int count = steps.size();
  for (int k = 0; k < count && k < steps.size(); k++) {
    ScheddStep* s = findStep(steps.step(k)->id(), fn);
    if (s == nullptr) {
      dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", steps.step(k)->id().c_str());
      answer = -1;
      break;
    }
    s->Lock(fn);
    const int state = s->step->state();
    if (state == STATE_REMOVED || state == STATE_COMPLETED || state == STATE_NOTRUN) {
      if (interactive && (state == STATE_NOTRUN || state == STATE_REMOVED)) tellAPI(s);
      // A step that ended before the mark was set was not counted for its job (interactive
      // jobs count their ended steps only once completing): it is counted now, once.
      if (interactive) countTerminatedStep(s);
    } else if (state == STATE_REMOVE_PENDING) {
      // Its removal is under way and ends it.
    } else {
      requeueStep(s, STATE_COMPLETE_PENDING);
      dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", s->stepId.c_str(), s->machineCount());
      if (s->machineCount() == 0) completeStep(s, STATE_REMOVED);
      for (int i = 0; i < s->machineCount(); i++) {
        Status* st = s->step->machineStatusList.at(i);
        Machine* m = st != nullptr ? Machine::get_machine(st->machine().c_str()) : nullptr;
        if (m == nullptr) {
          dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n",
                   st != nullptr ? st->machine().c_str() : "unknown");
          continue;
        }
        queueStartd(m, new CompleteJobOutboundTransaction(s, i, *this));
        dprintfx(D_SCHEDD, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", m->name().c_str());
        m->rel_ref(fn);
      }
    }
    s->UnLock(fn);
    s->rel_stepRef(fn);
  }
  release();
  return answer;
}

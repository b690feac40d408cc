// Receiving a schedd's jobs and moving steps between the queues of their states.
#include <algorithm>
#include <vector>

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmMachineDown.h"
#include "cm/core/CmStepOrders.h"
#include "cm/core/CmUnpreemptable.h"
#include "cm/core/CmUserCmd.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/config/ConfigLines.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/param.h"
#include "qvapi/element/Element.h"
#include "qvapi/element/QvType.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/ResourceResolver.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/LockTrace.h"

void cm::lockQueues(const char* caller) { stepQueues_.lock(caller); }

void cm::unlockQueues(const char* caller) { stepQueues_.unlock(caller); }

int cm::receive_steps(QvStream& stream, std::vector<cmJob*>& jobs, Machine* from) {
  stream.decode();
  for (;;) {
    ElementPtr e = Element::route_decode(stream);
    if (e == nullptr) {
      dprintfx(D_ALWAYS, "receive_steps: the job list from %s could not be read\n",
               from != nullptr ? from->name().c_str() : "?");
      return 0;
    }
    if (e->type() == QV_INTEGER) return 1;  // the list's ending integer
    cmJob* job = element_cast<cmJob>(e).release();
    if (job == nullptr) {
      dprintfx(D_ALWAYS, "receive_steps: %s sent an element of type %s where a job was expected\n",
               from != nullptr ? from->name().c_str() : "?", e->type_name());
      return 0;
    }
    job->get_ref(QV_FUNC_NAME);
    // A schedd speaks for its own jobs only.
    Machine* owner = Machine::find_machine(job->scheddHost().c_str());
    if (from != nullptr && owner != from) {
      if (owner != nullptr) owner->rel_ref(QV_FUNC_NAME);
      dprintfx(D_ALWAYS, "receive_steps: job %s of schedd %s sent by %s is refused\n", job->id().c_str(),
               job->scheddHost().c_str(), from->name().c_str());
      job->rel_ref(QV_FUNC_NAME);
      return 0;
    }
    // A job new to us from a back-level schedd may not be preempted.
    string jid = job->id();
    if (cmJob* known = jobpath.find(&jid)) {
      // A job from another cluster under the id of a job we hold, but queued at another time,
      // is another job: its schedd is told to cancel it, and the job we hold stays as it is.
      // The same job again (a resend) is reconciled as any known job is.
      const bool duplicate = job->clusterInfo() != nullptr && job->queueDate != known->queueDate;
      known->rel_ref(QV_FUNC_NAME);
      if (duplicate) {
        dprintfx(D_ALWAYS,
                 "Duplicate job %s is a remote job that is not the same as the job currently on the queue.It will be "
                 "discarded\n",
                 jid.c_str());
        if (owner != nullptr) {
          queueDuplicateOrder(owner, new RemoveDuplicateRemoteJobCommand(jid));
          dprintfx(D_CONVOY, "Sending RemoveDuplicateRemoteJobOutboundTransaction for job %s to schedd on machine %s\n",
                   jid.c_str(), owner->name().c_str());
          owner->rel_ref(QV_FUNC_NAME);
        }
        job->rel_ref(QV_FUNC_NAME);
        continue;
      }
    } else {
      mark_backlevel_job(job, owner);
    }
    if (owner != nullptr) owner->rel_ref(QV_FUNC_NAME);
    jobs.push_back(job);
  }
}

namespace {
NotRunSink& adminMailSink() {
  static NotRunSink sink;
  return sink;
}
}  // namespace

void TEST_setAdminMailSink(NotRunSink sink) { adminMailSink() = std::move(sink); }

int cm::mark_backlevel_job(cmJob* job, Machine* schedd) {
  if (job == nullptr || schedd == nullptr) return 0;
  const QvCluster* cluster = QvConfig::this_cluster;
  if (cluster == nullptr || cluster->sched_type() != SCHED_BACKFILL || cluster->preemption_support() == PMPT_DEFAULT)
    return 0;
  const int version = schedd->getLastKnownVersion();
  if (version > kLastBacklevelVersion) return 0;
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 30,
               "%1$s: 2544-880 Jobs have been received from machine %2$s which is using a backlevel protocol "
               "(%3$d). All job steps received from the machine will be marked non-preemptable.\n",
               dprintf_command(), schedd->name().c_str(), version);
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  void* cursor = nullptr;
  for (Step* s = job->stepList().getFirstJobStep(cursor); s != nullptr; s = job->stepList().getNextJobStep(cursor))
    if (auto* cs = dynamic_cast<cmStep*>(s)) cs->preemptable = 0;
  // The administrators hear of it once per machine (until the next reconfiguration).
  bool mail = false;
  if (auto* m = dynamic_cast<cmMachine*>(schedd)) {
    m->lockMachine(QV_FUNC_NAME);
    mail = !(m->flags2 & cmMachine::BACKLEVEL_MAILED);
    m->flags2 |= cmMachine::BACKLEVEL_MAILED;
    m->unlockMachine(QV_FUNC_NAME);
  }
  if (mail) mailAdministrators("Qorvane back-level schedd", text);
  return 1;
}

void cm::mailAdministrators(const char* subject, const string& text) {
  if (adminMailSink()) {
    adminMailSink()(string(subject), text);
    return;
  }
  string recipients;
  for (const string& a : ConfigLines::words(param("QORVA_ADMIN").c_str())) recipients += a + " ";
  if (recipients.length() == 0) return;
  LocalMailer mail;
  mail.initialize(recipients.c_str(), "", (string(subject) + "\n").c_str());
  mail.append_line("%s", text.c_str());
  if (mail.send() < 0) dprintfx(D_ALWAYS, "%s: the mail to the administrators could not be sent\n", myName());
}

void cm::release_received(std::vector<cmJob*>& jobs, const char* why) {
  for (cmJob* j : jobs) {
    dprintfx(D_FULLDEBUG, why, j->id().c_str());
    j->rel_ref(QV_FUNC_NAME);
  }
  jobs.clear();
}

void cm::process_received_steps(std::vector<cmJob*>& jobs) {
  for (cmJob* job : jobs) {
    string jid = job->id();
    cmJob* known = jobpath.find(&jid);
    if (known != nullptr) {
      // Known already: a resend, or the answer to SendAllJobs. Its steps are still ours.
      void* cursor = nullptr;
      for (Step* s = job->stepList().getFirstJobStep(cursor); s != nullptr;
           s = job->stepList().getNextJobStep(cursor)) {
        if (cmStep* held = findStep(s->id())) {
          update_step_queue(held, s);
          held->rel_ref(QV_FUNC_NAME);
        }
      }
      dprintfx(D_FULLDEBUG, "Job %s is known already; the copy received is ignored\n", jid.c_str());
      known->rel_ref(QV_FUNC_NAME);
      job->rel_ref(QV_FUNC_NAME);
      continue;
    }
    enterJob(job);
    dprintfx(D_FULLDEBUG, "Job %s received with %d steps\n", jid.c_str(), job->stepList().size());
    std::vector<cmStep*> steps;
    void* cursor = nullptr;
    for (Step* s = job->stepList().getFirstJobStep(cursor); s != nullptr; s = job->stepList().getNextJobStep(cursor))
      if (auto* cs = dynamic_cast<cmStep*>(s)) steps.push_back(cs);
    std::vector<string> ids;
    for (cmStep* step : steps) {
      const string sid = step->id();
      if (cmStep* held = findStep(sid)) {
        // A second record under the id of a step held (a job that carries one step twice):
        // filed, it would be counted, queued and dispatched beside the first. It leaves its
        // job before it counts there; the step held keeps its place.
        held->rel_ref(QV_FUNC_NAME);
        dprintfx(D_ALWAYS, "Step %s is already in the step queue; a second record of it is refused.\n", sid.c_str());
        job->stepList().removeStep(step);
        continue;
      }
      ids.push_back(sid);
      step->get_ref(QV_FUNC_NAME);
      // The schedd that sent the step is up (we are called only then): a schedd-down mark
      // the record may carry is stale, and would keep the step from ever being queued.
      step->flags &= ~kStepScheddDown;
      step->initialize();
      // The schedd's word for a key given before a restart of ours: it stays taken.
      recordJobKey(step);
      add_step_queue(step);
      step->rel_ref(QV_FUNC_NAME);
    }
    // A job left without a step of its own would never end here: it leaves the job path again.
    if (ids.empty()) leaveJob(job);
    check_new_steps(ids);
    job->rel_ref(QV_FUNC_NAME);
  }
  jobs.clear();
  cycle_wanted.store(1);
}

cmStep* cm::findStep(const string& id) { return stepQueues_.findStep(id); }

std::vector<cmStep*> cm::stepsOf(cmMachine* machine) {
  struct Collect {
    cmMachine* m;
    std::vector<cmStep*> out;
  } c{machine, {}};
  global_steppath.scan(
      [](cmStep* s, void* a, void*) {
        auto* col = static_cast<Collect*>(a);
        if (col->m == nullptr || s->schedd_machine == col->m) {
          s->get_ref("cm::stepsOf");
          col->out.push_back(s);
        }
      },
      &c, nullptr);
  return c.out;
}

void cm::change_state(cmStep* step, int state) {
  dequeue_step(step);
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
           step_state::name(step->previousState()), step_state::name(step->state()), step_state::name(state));
  step->setState(state);
  add_step_queue(step);
}

void cm::terminate_step(cmStep* step) {
  step->get_ref(QV_FUNC_NAME);
  if (step->state() != STATE_TERMINATED) {
    dequeue_step(step);
    release_machines(step);
    step->dispatched(0);
    // Finished steps sit in the completed list; the others go there on their way out so
    // their job's counts stay right.
    if (!cm_step_completed_or_removed(step->state())) {
      step->setState(STATE_REMOVED);
      add_step_queue(step);
    }
    step->setState(STATE_TERMINATED);
    add_step_queue(step);
  }
  step->rel_ref(QV_FUNC_NAME);
}

namespace {

// Gives n of a count back (never below 0), for real now and in the spaces up to the last
// interfering one, as a claim there took it: what a step booked and gives back in the same
// span leaves every space as it was.
void giveBack(UseCount& count, int n) {
  const int taken = std::min(n, std::max(0, static_cast<int>(count)));
  if (taken > 0) count.decreaseReal(taken, ResourceAmountTime::get().lastInterferingVirtualSpace);
}

}  // namespace

void cm::release_machines(cmStep* step) {
  const string cls = step->className();
  // Under the gang scheduler the step's slots go back first; a step learned again after a
  // restart that has not had its slice back never booked its machines' initiators.
  const bool countsBooked = scheduler_ == nullptr || scheduler_->releaseSlots(step);
  for (cmMachine*& m : step->run_mach) {
    if (m == nullptr) continue;
    // What is given back is what a query of the machine sends (its step list, resources and
    // counts), read under the machine's lock: it is written under it too. The callers hold no
    // machine lock (the queues the step leaves take them as well).
    m->lockMachine(QV_FUNC_NAME);
    // The machine no longer lists the step (its step list is rebuilt from the others), and
    // its adapters have the step's windows back.
    m->leave_machine_steps(step);
    const int windows = release_adapter_windows(step, m);
    const int cpus = release_cpus(step, m);
    release_unpreemptable(step, m);
    const int tasks = step->tasksOn(m);
    const int initiators = step->classInitiatorsOn(m);
    // The node's machine usage mirrors the booking (assign_step adds it): a step given its
    // machines again must not find the old ones there.
    // A usage that serves several instances of the node (a share of its tasks) goes whole.
    for (Node* n : step->nodes)
      while (n->removeMachine(m->name().c_str()) == 0) {
      }
    // The consumable resources assign_step took on the machine (none taken: nothing to do).
    const int resources = ResourceResolver({m}, nullptr).releaseResources(step->id(), m);
    // Steps refused here for the windows, CPUs or resources this step held were deferred until
    // the machine's next change or the rescan interval, though what they wait for is free now.
    if (windows > 0 || cpus > 0 || resources > 0) m->rescanRunClasses();
    // A preemption gave the counts back already (or they were never taken).
    if (!step->preemptMarks().resources_released && countsBooked) {
      if (RunClassRec* rc = m->runClass(cls)) giveBack(rc->used, initiators);
      giveBack(m->steps_running, 1);
      giveBack(m->tasks_running, tasks);
      if (step->takesMachinesAlone()) giveBack(m->exclusive_use, m->exclusive_use);
    }
    m->unlockMachine(QV_FUNC_NAME);
    m = nullptr;
  }
  step->preemptMarks().resources_released = 0;
  step->preempted_holdings.clear();  // nothing of it is taken again
  // The tasks booked on the step's owners (assign_step, increment_count) go back too.
  for (AccountRec* r : {static_cast<AccountRec*>(step->class_rec), static_cast<AccountRec*>(step->user_rec),
                        static_cast<AccountRec*>(step->group_rec)})
    if (r != nullptr) giveBack(r->cur_total_tasks, step->task_count);
  if (AuxClassRec* uc = step->user_class_rec) giveBack(uc->cur_total_tasks, step->task_count);
  step->task_count = 0;
  step->run_mach_count = 0;
  step->first_machine = nullptr;
  // A Gridframe step's partition goes with its machines, and its virtual assignment with it.
  if (step->type == Step::GRIDFRAME) step->leaveGfPartition(false);
}

namespace {

// The state a schedd's report stands for, as the negotiator files it.
int normalisedReport(int state) {
  switch (state) {
    case STATE_PENDING: return STATE_STARTING;
    case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING: return STATE_RUNNING;
    case STATE_REMOVE_PENDING: return STATE_REMOVED;
    case STATE_UNEXPANDED: return STATE_IDLE;
    default: return state;
  }
}

// States add_step_queue files; a report naming any other state is not followed.
bool fileable(int state) {
  switch (state) {
    case STATE_IDLE:
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_REMOVE_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_COMPLETED:
    case STATE_REMOVED:
    case STATE_CANCELED:
    case STATE_NOTRUN:
    case STATE_PREEMPTED:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING: return true;
    default: return false;
  }
}

enum class Verdict { Keep, Differs, Change };

// What a report of state `got` does to a step held in state `mine` (they differ).
Verdict verdict(int mine, int got) {
  switch (mine) {
    case STATE_IDLE:
    case STATE_COMPLETED:
    case STATE_REMOVED:
    case STATE_CANCELED:
    case STATE_NOTRUN: return Verdict::Differs;
    case STATE_PENDING: return got == STATE_IDLE ? Verdict::Keep : Verdict::Change;
    case STATE_STARTING: return got == STATE_IDLE ? Verdict::Differs : Verdict::Change;
    case STATE_RUNNING: return (got == STATE_IDLE || got == STATE_STARTING) ? Verdict::Differs : Verdict::Change;
    case STATE_HOLD:
    case STATE_DEFERRED:
    case STATE_NOTQUEUED: return got == STATE_IDLE ? Verdict::Keep : Verdict::Differs;
    default: return Verdict::Keep;
  }
}

}  // namespace

void cm::update_step_queue(cmStep* mine, Step* reported) {
  Step::writeLock(mine, QV_FUNC_NAME);
  const string sid = mine->id();
  if (mine->flags & kStepScheddDown) {
    if (mine->state() == STATE_IDLE) {
      Step::unlock(mine, QV_FUNC_NAME);
      string text;
      text.sprintf("Step %s schedd is down but step is IDLE.", sid.c_str());
      qvexcept(text.c_str(), __FILE__, __LINE__);
    }
    mine->flags &= ~kStepScheddDown;
    if (mine->state() == STATE_NOTQUEUED) {
      dequeue_step(mine);
      mine->negotiatorFlags &= ~(cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED | cmStep::CLASS_MAX_QUEUED);
      dprintfx(D_FULLDEBUG, "Moving step %s to queued queue.\n", sid.c_str());
      add_step_queue(mine);
      cycle_wanted.store(1);
    }
  }
  mine->queue_flags &= ~cmStep::VERIFY;
  if (mine->state() == STATE_REMOVE_PENDING) {
    Step::unlock(mine, QV_FUNC_NAME);
    return;
  }
  const int got = normalisedReport(reported->state());
  if (got != reported->state()) {
    dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", reported->id().c_str(),
             step_state::name(reported->previousState()), step_state::name(reported->state()), step_state::name(got));
    reported->setState(got);
  }
  const int have = mine->state();
  if (got != have) {
    Verdict v = verdict(have, got);
    // A schedd's word never ends the negotiator: a state that cannot be filed is reported
    // as a difference and the step stays where it is.
    if (v == Verdict::Change && !fileable(got)) v = Verdict::Differs;
    if (v == Verdict::Differs) {
      dprintfx(D_ALWAYS, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n", have, sid.c_str(),
               got);
    } else if (v == Verdict::Change) {
      if (got == STATE_COMPLETED) mine->completionCode = reported->completionCode;
      dprintfx(D_FULLDEBUG, "Changing status of step %s from %d to %d.\n", sid.c_str(), have, got);
      dequeue_step(mine);
      const bool leftMachines = heldOnMachines(have) && !heldOnMachines(got);
      if (leftMachines) {
        // The step left its machines on the schedd's side: give them back with its key.
        release_machines(mine);
        drop_immediate(mine);
        mine->dispatched(0);
        mine->dispatch_time = 0;
        if (mine->completionTime == 0 && cm_step_completed_or_removed(got)) mine->completionTime = qv_time();
      }
      dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", sid.c_str(),
               step_state::name(mine->previousState()), step_state::name(have), step_state::name(got));
      mine->setState(got);
      add_step_queue(mine);
      // A step a parked step waits for to be preempted is gone as when its end is reported:
      // the parked step waits for it no more.
      if (leftMachines && layers_.terminateSucceeded) layers_.terminateSucceeded(mine);
      // Preempted on the schedd's side: what it held on its machines goes back as when
      // its preemption is reported.
      if (got == STATE_PREEMPTED) note_preempted(mine);
      cycle_wanted.store(1);
    }
  }
  Step::unlock(mine, QV_FUNC_NAME);
}

void cm::note_preempted(cmStep* step) {
  if (scheduler_ == nullptr || scheduler_->kind() != Scheduler::BACKFILL) return;
  step->preempt_used_resources();
  step->preempt_time = qv_time();
  wallClockHardQueue.dequeue(step);
  wallClockSoftQueue.dequeue(step);
  if (layers_.preemptSucceeded) layers_.preemptSucceeded(step);
}

void cm::drop_immediate(cmStep* step) {
  immediate_lock.p();
  auto& v = immediate_steps_list;
  v.erase(std::remove(v.begin(), v.end(), step), v.end());
  immediate_lock.v();
}

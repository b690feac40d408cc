// Receiving a schedd's jobs and moving steps between the queues of their states.
#include <vector>

#include "cm/CmUserCmd.h"
#include "cm/cm.h"
#include "qvapi/element/Element.h"
#include "qvapi/element/QvType.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/StepState.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/LockTrace.h"

void cm::lockQueues(const char* caller) {
  dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", caller);
  update_queues_lock.p();
  dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", caller);
}

void cm::unlockQueues(const char* caller) {
  update_queues_lock.v();
  dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", caller);
}

int cm::receive_steps(QvStream& stream, std::vector<cmJob*>& jobs, Machine* from) {
  stream.decode();
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || e == nullptr) {
      dprintfx(D_ALWAYS, "receive_steps: the job list from %s could not be read\n",
               from != nullptr ? from->name().c_str() : "?");
      return 0;
    }
    if (e->type() == QV_INTEGER) {  // the list's ending integer
      e->deallocate();
      return 1;
    }
    auto* job = dynamic_cast<cmJob*>(e);
    if (job == nullptr) {
      dprintfx(D_ALWAYS, "receive_steps: %s sent an element of type %s where a job was expected\n",
               from != nullptr ? from->name().c_str() : "?", e->type_name());
      Context* ctx = dynamic_cast<Context*>(e);
      if (ctx != nullptr) {
        ctx->get_ref("cm::receive_steps");
        ctx->rel_ref("cm::receive_steps");
      } else {
        e->deallocate();
      }
      return 0;
    }
    job->get_ref("cm::receive_steps");
    // A schedd speaks for its own jobs only.
    Machine* owner = Machine::find_machine(job->scheddHost().c_str());
    if (owner != nullptr) owner->rel_ref("cm::receive_steps");
    if (from != nullptr && owner != from) {
      dprintfx(D_ALWAYS, "receive_steps: job %s of schedd %s sent by %s is refused\n", job->id().c_str(),
               job->scheddHost().c_str(), from->name().c_str());
      job->rel_ref("cm::receive_steps");
      return 0;
    }
    jobs.push_back(job);
  }
}

void cm::release_received(std::vector<cmJob*>& jobs, const char* why) {
  for (cmJob* j : jobs) {
    dprintfx(D_FULLDEBUG, why, j->id().c_str());
    j->rel_ref("cm::release_received");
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
      for (Step* s = job->stepList().getFirstJobStep(cursor); s != nullptr; s = job->stepList().getNextJobStep(cursor)) {
        if (cmStep* held = findStep(s->id())) {
          held->queue_flags &= ~cmStep::VERIFY;
          held->rel_ref("cm::process_received_steps");
        }
      }
      dprintfx(D_FULLDEBUG, "Job %s is known already; the copy received is ignored\n", jid.c_str());
      known->rel_ref("cm::process_received_steps");
      job->rel_ref("cm::process_received_steps");
      continue;
    }
    enterJob(job);
    dprintfx(D_FULLDEBUG, "Job %s received with %d steps\n", jid.c_str(), job->stepList().size());
    std::vector<cmStep*> steps;
    void* cursor = nullptr;
    for (Step* s = job->stepList().getFirstJobStep(cursor); s != nullptr; s = job->stepList().getNextJobStep(cursor))
      if (auto* cs = dynamic_cast<cmStep*>(s)) steps.push_back(cs);
    for (cmStep* step : steps) {
      step->get_ref("cm::process_received_steps");
      step->initialize();
      add_step_queue(step);
      step->rel_ref("cm::process_received_steps");
    }
    job->rel_ref("cm::process_received_steps");
  }
  jobs.clear();
  cycle_wanted.store(1);
}

cmStep* cm::findStep(const string& id) {
  string key = id;
  return global_steppath.find(&key);
}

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
  step->get_ref("cm::terminate_step");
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
  step->rel_ref("cm::terminate_step");
}

void cm::release_machines(cmStep* step) {
  const string cls = step->className();
  for (cmMachine*& m : step->run_mach) {
    if (m == nullptr) continue;
    if (RunClassRec* rc = m->runClass(cls))
      if (rc->used > 0) rc->used--;
    if (m->steps_running > 0) m->steps_running--;
    m->tasks_running -= step->tasksPerMachine();
    if (m->tasks_running < 0) m->tasks_running = 0;
    m = nullptr;
  }
  step->run_mach_count = 0;
  step->first_machine = nullptr;
}

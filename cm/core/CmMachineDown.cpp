/*
 * Marks a machine's schedd and startd as down in the central manager's records and tells a schedd
 * which machines one of its steps has lost. The machine transition runs first and passes into the
 * schedd transition while the schedd is still flagged up. Both drop the machine lock partway and
 * take it again, so machine state read before that point may be stale afterwards. Orders to a
 * schedd go either to a test sink or onto that schedd's queue, where the command sends its record
 * and waits for the ack.
 */
#include "cm/core/CmMachineDown.h"

#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"

namespace {

Mutex g_sink_mu;
MachineDownSink g_sink GUARDED_BY(g_sink_mu);

}  // namespace

void cm_machine_down(cmMachine* m) {
  dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", m->name().c_str());
  m->set_connected(0);
  m->set_schedd_state(cmMachine::kScheddDown);
  m->time_stamp = qv_time();
  // The flag makes this part run once per outage: a second call on a machine whose startd is
  // already down skips the release of parallel steps.
  if (m->hasFlag(cmMachine::STARTD_UP)) {
    m->clearFlag(cmMachine::STARTD_UP);
    m->set_startd_state("Down");
    dprintfx(D_ALWAYS, "Startd on machine %s is down\n", m->name().c_str());
    m->update_serverpath();
    // Parallel steps waiting for more machines let go of this one (and the others they hold).
    // Giving machines back takes each one's lock, this one's too: it is let go meanwhile.
    if (cm* c = cm::thecm) {
      c->assertQueuesLocked();  // our caller holds "Update Queues"
      m->unlockMachine("cm_machine_down");
      c->release_parallel_steps_on(m);
      m->lockMachine("cm_machine_down");
    }
  }
  // Read after the machine lock was dropped and retaken, so it reflects the flag as it is now. The
  // callee clears it, which keeps a repeated call from walking the steps again.
  if (m->hasFlag(cmMachine::SCHEDD_UP)) cm_schedd_down(m);
}

void cm_schedd_down(cmMachine* m) {
  if (m->hasFlag(cmMachine::SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", m->name().c_str());
  m->clearFlag(cmMachine::SCHEDD_UP);
  m->set_schedd_state(cmMachine::kScheddDown);
  // Requeueing files steps under machine locks of its own, so this one is let go meanwhile.
  m->unlockMachine("void cmMachine::schedd_down()");
  cm* c = cm::thecm;
  if (c != nullptr) {
    c->assertQueuesLocked();  // our caller holds "Update Queues"
    // Each step comes with a reference that the end of the loop body gives back, so a continue or
    // break added here must release it first.
    for (cmStep* s : c->stepsOf(m)) {
      Step::writeLock(s, "cmMachine::schedd_down");
      s->flags |= kStepScheddDown;
      Step::unlock(s, "cmMachine::schedd_down");
      const int state = s->state();
      const bool active =
          state == STATE_PENDING || state == STATE_STARTING || state == STATE_RUNNING || state == STATE_VACATE_PENDING;
      // A counted idle step moves to the not-queued queue. A running one, for example, keeps its
      // place and carries only the schedd-down bit.
      if ((s->queue_flags & cmStep::COUNTED_QUEUED) && !active && state == STATE_IDLE) {
        dprintfx(D_FULLDEBUG, "Moving step %s because schedd is down.\n", s->id().c_str());
        // A step whose schedd is down may not be dispatched: it waits in the not-queued
        // queue until the schedd reports it again.
        c->dequeue_step(s);
        // The state changes between the two queue calls, so the step is taken out under its old
        // state and filed under the new one.
        s->setState(STATE_NOTQUEUED);
        c->add_step_queue(s);
      } else {
        dprintfx(D_FULLDEBUG, "Schedd is down for step %s, but no need to requeue step.\n", s->id().c_str());
      }
      s->rel_ref("cmMachine::schedd_down");
    }
  }
  m->lockMachine("void cmMachine::schedd_down()");
}

HeldSteps cm_steps_on(cmMachine* m) {
  cm* c = cm::thecm;
  if (c == nullptr) return HeldSteps();
  return c->machineSteps.on(m);
}

int cm_queue_machine_down(cmStep* step, const std::vector<string>& names) {
  cmMachine* schedd = step->schedd_machine;
  // A step without a schedd machine has nowhere to send the order, and it is refused even when a
  // sink is set.
  if (schedd == nullptr) return -1;
  {
    // Held while the sink runs, so replacing the sink waits for a call in progress. The inner
    // block ends the lock before anything is queued.
    MutexLock g(g_sink_mu);
    if (g_sink) {
      g_sink(schedd->name(), step->id(), names);
      return 0;
    }
  }
  return queueSchedd(schedd, new MachineDownCommand(step, names)) < 0 ? -1 : 0;
}

void TEST_setMachineDownSink(MachineDownSink sink) {
  MutexLock g(g_sink_mu);
  g_sink = std::move(sink);
}

// The id and names are copied, so sending reads nothing from the step. The reference taken here
// lasts until the destructor.
MachineDownCommand::MachineDownCommand(cmStep* step, const std::vector<string>& names)
    : OutboundTransAction(tx::MachineDown, SOCKET_STREAM), step_(step), id_(step->id()), names_(names) {
  step_->get_ref("MachineDownCommand");
}

MachineDownCommand::~MachineDownCommand() { step_->rel_ref("MachineDownCommand"); }

void MachineDownCommand::do_command() {
  const string where = getQueueMachineName();
  dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s\n", transaction_name(tx::MachineDown), tx::MachineDown, id_.c_str());
  stream_->encode();
  Element* id = Element::allocate_string(id_);
  // Each later stage runs only while status_ is non-zero, so the first failure is what the command
  // ends with.
  status_ = id->route(*stream_);
  id->deallocate();
  if (status_) {
    Element* list = Element::allocate_array(kStringArrayType, names_);
    status_ = list != nullptr && list->route(*stream_);
    if (list != nullptr) list->deallocate();
  }
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "Cannot send MachineDown command to schedd on %s\n", where.c_str());
    return;
  }
  // Only the exchange decides status_. Any ack value that arrives counts as success, and -1 is
  // just the value before one is read.
  int ack = -1;
  status_ = recv_ack(*stream_, ack);
  if (!status_) {
    dprintfx(D_ALWAYS, "Error receiving MachineDown ack from %s\n", where.c_str());
    return;
  }
  dprintfx(D_FULLDEBUG, "Received ack=%d from MachineDown for %s\n", ack, id_.c_str());
}

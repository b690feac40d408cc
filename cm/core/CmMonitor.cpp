/*
 * Finds machines that have stopped reporting and tells the schedds of the steps on them, spread
 * over more than one call of pass(). A call first sorts the known machines, then takes the queues
 * lock and handles the stale ones, the suspects of earlier calls and the new suspects, in that
 * order, so a startd has until the next call to come back. machine_down_list_ carries the suspects
 * between calls and owns a reference to each. Where both locks are held, the queues lock is taken
 * before the machine lock.
 */
#include "cm/core/CmMonitor.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "cm/core/CmMachineDown.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Destinations.h"

namespace {
std::atomic<int*> g_verify_counter{nullptr};
}  // namespace

void queueVerifyJobs(cmMachine* m) {
  // Loaded once, so a reset to null between the test and the increment cannot lead to a null
  // dereference.
  if (int* counter = g_verify_counter.load()) {
    (*counter)++;
    return;
  }
  queueStartd(m, new VerifyJobsOutboundTransaction());
}

namespace {

// Every machine record, each with a reference.
std::vector<cmMachine*> currentMachines() {
  std::vector<cmMachine*> out;
  for (const string& name : Machine::machineNames()) {
    // The reference that comes with the lookup passes to the caller. A name without a record gives
    // null and is skipped; a record of another type gives its reference back here.
    Machine* found = Machine::find_machine(name.c_str());
    auto* m = dynamic_cast<cmMachine*>(found);
    if (m != nullptr)
      out.push_back(m);
    else if (found != nullptr)
      found->rel_ref("MachineMonitor");
  }
  return out;
}

// Called with the queues lock held, in both places in pass().
bool hasSteps(cmMachine* m) { return !cm_steps_on(m).empty(); }

}  // namespace

void TEST_countVerifyJobs(int* counter) { g_verify_counter.store(counter); }

void VerifyJobsOutboundTransaction::do_command() {
  stream_->encode();
  // status_ tells only whether the record went out, not whether the startd acted on it.
  status_ = stream_->endofrecord(1);
}

MachineMonitor::~MachineMonitor() {
  // No lock is taken here, so no pass() may still be running on this monitor.
  for (cmMachine* m : machine_down_list_) m->rel_ref("MachineMonitor");
}

// Under the queues lock, as pass() changes the list: a test's negotiator may still run its
// monitoring timer.
void MachineMonitor::TEST_clear() {
  cm* c = cm::thecm;
  cm::QueuesHold hold(c, QV_FUNC_NAME);
  for (cmMachine* m : machine_down_list_) m->rel_ref("MachineMonitor");
  machine_down_list_.clear();
}

MachineMonitor& MachineMonitor::process() {
  // Lives as long as the process: the timer may run until the very end.
  static MachineMonitor* const monitor = new MachineMonitor();
  return *monitor;
}

std::vector<string> MachineMonitor::downList() {
  std::vector<string> out;
  cm* c = cm::thecm;
  cm::QueuesHold hold(c, QV_FUNC_NAME);
  // Names are copied out rather than pointers, so the result stays usable once the lock and the
  // list's references are gone.
  for (cmMachine* m : machine_down_list_) out.push_back(m->name());
  hold.release();
  return out;
}

void MachineMonitor::pass(int update, time_t now) {
  cm* c = cm::thecm;
  // Leaves before any reference is taken, so there is nothing to give back.
  if (c == nullptr) return;
  dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", update);

  std::vector<cmMachine*> machines = currentMachines();
  std::vector<cmMachine*> stale;
  // Pass 1: which machines are stale, and the verifications that are due.
  for (cmMachine* m : machines) {
    m->lockMachine("cm::monitor_machines");
    bool isStale = false;
    // A machine with both flags clear is already down and is not timed again.
    if (m->hasFlag(cmMachine::SCHEDD_CONNECTED) || m->hasFlag(cmMachine::STARTD_UP)) {
      dprintfx(D_FULLDEBUG, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n", m->name().c_str(),
               static_cast<int>(now - m->time_stamp), update);
      // The limit itself still counts as fresh: with update 60, an age of 60 passes and 61 is
      // stale.
      if (now - m->time_stamp > update) isStale = true;
    }
    // Two steps over two passes: missing initiators set the mark, and the next pass sends the
    // order and clears it. While INITIATORS_MISSING stays set, that makes one order every second
    // pass.
    if (m->hasFlag(cmMachine::QUEUE_VERIFY)) {
      dprintfx(D_FULLDEBUG, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", m->name().c_str());
      queueVerifyJobs(m);
      m->clearFlag(cmMachine::QUEUE_VERIFY);
    } else if (m->hasFlag(cmMachine::INITIATORS_MISSING)) {
      m->setFlag(cmMachine::QUEUE_VERIFY);
    }
    m->unlockMachine("cm::monitor_machines");
    // A zero time_stamp means no report so far. The machine lock is dropped first because the step
    // lookup needs the queues lock, which comes before it in the lock order.
    if (!isStale && m->time_stamp == 0) {
      cm::QueuesHold hold(*c, "monitor_machines");
      const bool steps = hasSteps(m);
      hold.release();
      if (steps) {
        dprintfx(D_ALWAYS, "cm_machine %s is never up, but jobs are running in that machine\n", m->name().c_str());
        isStale = true;
      }
    }
    if (isStale) stale.push_back(m);
  }

  cm::QueuesHold hold(*c, "monitor_machines");
  if (!stale.empty() || !machine_down_list_.empty()) {
    std::vector<cmMachine*> candidates;
    // Pass 2: stale machines go down.
    for (cmMachine* m : stale) {
      m->lockMachine("cm::monitor_machines");
      // Checked again because the machine lock was free since pass 1: a machine that reported in
      // between fails both branches and is left alone.
      if ((m->hasFlag(cmMachine::SCHEDD_CONNECTED) || m->hasFlag(cmMachine::STARTD_UP)) &&
          now - m->time_stamp > update) {
        // Must come before cm_machine_down, which clears STARTD_UP.
        if (m->hasFlag(cmMachine::STARTD_UP) && hasSteps(m)) {
          candidates.push_back(m);
          dprintfx(D_ALWAYS, "cm_machine %s added to machine-down-candidate list\n", m->name().c_str());
        }
        dprintfx(D_ALWAYS, "cm_machine %s down\n", m->name().c_str());
        cm_machine_down(m);
      } else if (m->time_stamp == 0) {
        candidates.push_back(m);
        dprintfx(D_ALWAYS, "cm_machine %s added tomachine-down-candidate list because there is nostartd update\n",
                 m->name().c_str());
      }
      m->unlockMachine("cm::monitor_machines");
    }

    // Pass 3: machines suspected since the last pass; their steps' schedds are told.
    std::vector<cmStep*> notify;  // referenced
    std::map<cmStep*, std::vector<string>> lost;
    std::vector<cmMachine*> keep;
    // Walks the list before pass 4 adds to it, so a machine found stale in this call is not
    // reported until a later one.
    for (cmMachine* m : machine_down_list_) {
      m->lockMachine("cm::monitor_machines");
      bool leaves = false;
      if (m->hasFlag(cmMachine::STARTD_UP)) {
        leaves = true;
      } else {
        m->down_count++;
        dprintfx(D_ALWAYS, "cm_machine %s down count is now %d\n", m->name().c_str(), m->down_count);
        // A machine that has reported before leaves at a count of 0, one that never has at 1. If
        // the count was -1 before this visit it is now 0: the first kind is reported now, the
        // second waits one more pass.
        if ((m->down_count >= 0 && m->time_stamp != 0) || (m->down_count > 0 && m->time_stamp == 0)) {
          leaves = true;
          for (cmStep* s : cm_steps_on(m)) {
            dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().c_str(), s->nodeUsage);
            std::vector<string>& names = lost[s];
            names.push_back(m->name());
            if (s->schedd_machine != nullptr && s->schedd_machine->hasFlag(cmMachine::SCHEDD_UP))
              m->setFlag(cmMachine::VERIFY_ON_RETURN);
            // Only the step's first lost machine queues it, so a step that lost two machines gets
            // one notify entry and one reference, with both names in lost.
            if (names.size() == 1) {
              s->get_ref("MachineMonitor");  // notify's own, released with it
              notify.push_back(s);
            }
          }
        }
      }
      m->unlockMachine("cm::monitor_machines");
      // Released after the unlock, so the record cannot go away while its lock is held.
      if (leaves)
        m->rel_ref("MachineMonitor");
      else
        keep.push_back(m);
    }
    machine_down_list_.swap(keep);

    // Pass 4: new suspects join the list.
    for (cmMachine* m : candidates) {
      // A machine kept by pass 3 can be a candidate again, for instance while its time_stamp stays
      // 0. A second entry would take a second reference and report it twice.
      const bool found = std::find(machine_down_list_.begin(), machine_down_list_.end(), m) != machine_down_list_.end();
      dprintfx(D_ALWAYS, "cm_machine %s is to be added to machine_down_list, found %d\n", m->name().c_str(),
               found ? 1 : 0);
      if (!found) {
        m->get_ref("MachineMonitor");
        machine_down_list_.push_back(m);
      }
    }

    // Pass 5: one MachineDown per step, with every machine of it lost in this pass.
    for (cmStep* s : notify) {
      cmMachine* schedd = s->schedd_machine;
      // A step whose schedd is down gets no order, but its reference is still given back below.
      if (schedd != nullptr && schedd->hasFlag(cmMachine::SCHEDD_UP)) {
        cm_queue_machine_down(s, lost[s]);
        dprintfx(D_FULLDEBUG, "Queued command MachineMayBeDown for step %s to %s\n", s->id().c_str(),
                 schedd->name().c_str());
      }
      s->rel_ref("MachineMonitor");
    }
  }
  hold.release();
  // These references kept the pointers in stale and candidates valid up to here; machines on the
  // down list have one of their own.
  for (cmMachine* m : machines) m->rel_ref("MachineMonitor");
}

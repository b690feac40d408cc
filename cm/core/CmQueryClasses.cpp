/*
 * Answers the class query by adding up, class by class, what the machines offer. do_command takes
 * the source's machines, holds the queues and then each machine's shared lock while
 * AddMachineClasses adds its share, and sends the totals after letting the locks go. The four
 * result vectors run in parallel: one index means the same class in all of them.
 */
#include "cm/core/CmQueryClasses.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmMachine.h"
#include "cm/core/cm.h"
#include "qvapi/log/debug.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/thread/Semaphore.h"

namespace {

// A static inside a function is built on first use, so the override can be installed at any point
// of start-up. It starts empty, which selects negotiatorLimits.
QueryClassesInboundTransaction::ClassLimits& installedLimits() {
  static QueryClassesInboundTransaction::ClassLimits limits;
  return limits;
}

// The negotiator's class record of name; the caller holds Update Queues.
bool negotiatorLimits(const string& name, int& maxRunning, int& running) {
  // On false the outputs keep the caller's values, and the class is treated as having no running
  // limit.
  cm* c = cm::thecm;
  ClassRec* r = c != nullptr ? c->do_find_class(name.c_str()) : nullptr;
  if (r == nullptr) return false;
  maxRunning = r->max_steps_running;
  running = r->steps_running;
  return true;
}

bool stateIs(const string& state, const char* name) { return strcmp(state.c_str(), name) == 0; }

// Sums slots over the machines in 64 bits and keeps the total within the int the answer
// carries: a cluster whose slots pass INT_MAX shows INT_MAX, never a wrapped count.
void addClamped(int& total, int more) {
  // For example, a total of INT_MAX - 1 plus 5 stays at INT_MAX.
  const int64_t sum = static_cast<int64_t>(total) + more;
  total = sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

}  // namespace

void QueryClassesInboundTransaction::TEST_setClassLimits(ClassLimits limits) { installedLimits() = std::move(limits); }

void QueryClassesInboundTransaction::AddMachineClasses(QvMachine* qm) {
  auto* m = dynamic_cast<cmMachine*>(qm);
  if (m == nullptr) return;
  const string state = m->startdState();
  // A machine that is down adds nothing, not even its class names. A draining, suspended or
  // flushing one still adds its maximum slots, with no free ones.
  if (stateIs(state, "Down") || m->run_classes.empty()) return;
  const bool unavailable = stateIs(state, "Drain") || stateIs(state, "Suspend") || stateIs(state, "Flush");
  // A negative starter limit means none, and INT_MAX lets the comparisons below work without a
  // special case.
  const int maxStarters = m->maxStarters() < 0 ? INT_MAX : m->maxStarters();
  const bool full = m->startersInUse() >= maxStarters;
  const ClassLimits& limits = installedLimits();
  for (const RunClassRec& rc : m->run_classes) {
    if ((requestWord & kListedClasses) && std::find(classList.begin(), classList.end(), rc.name) == classList.end())
      continue;
    const int used = rc.used;
    const int slots = rc.max;
    // Fewer starters than slots cap both figures, hence both bits. With 4 slots, 1 used, a limit
    // of 3 starters and 2 in use, the maximum is 3; free starts as 4 - 1 = 3 and drops to the 1
    // starter left.
    int bits = maxStarters < slots ? 3 : 0;
    const int maximum = slots < maxStarters ? slots : maxStarters;
    int free;
    if (unavailable || full) {
      // The starter bit is set only when the machine is full. Being unavailable gives 0 free slots
      // without naming a constraint.
      free = 0;
      if (full) bits |= 0x1;
    } else {
      free = slots - used;
      if (free < 0) free = 0;
      int available = maxStarters - m->startersInUse();
      if (available < 0) available = 0;
      if (free > available || available == 0) bits |= 0x1;
      if (available < free) free = available;
    }
    int maxRunning = -1, running = 0;
    const bool known = limits ? limits(rc.name, maxRunning, running) : negotiatorLimits(rc.name, maxRunning, running);
    // A maximum of 0 lets no step of the class run, while a negative one sets no limit. The
    // running count is the class's own, not this machine's.
    if (known && (maxRunning == 0 || (maxRunning > 0 && running >= maxRunning))) {
      bits |= 0x4;
      free = 0;
      dprintfx(D_ALWAYS, "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n", rc.name.c_str(),
               running, maxRunning);
    }
    // A class seen for the first time gets a zero entry in all four vectors together, which keeps
    // their indexes aligned.
    int at = class_names.locate(rc.name);
    if (at < 0) {
      class_names.insert(rc.name);
      free_slots.insert(0);
      maximum_slots.insert(0);
      constraints.insert(0);
      at = class_names.size() - 1;
      dprintfx(D_ALWAYS, "QueryClasses: %s added to class_names\n", rc.name.c_str());
    }
    addClamped(free_slots[at], free);
    addClamped(maximum_slots[at], maximum);
    constraints[at] |= bits;
  }
}

void QueryClassesInboundTransaction::do_command() {
  dprintfx(D_FULLDEBUG, "Got Query classes command\n");
  QueryParms* p = new QueryParms;
  p->get_ref(QV_FUNC_NAME);
  const int ok = decodeRequest(p);
  if (ok) {
    classList = p->lists[QueryParms::CLASSES];
    requestWord = p->flags;
  } else {
    dprintfx(D_ALWAYS, "Error found processing Query classes command\n");
  }
  stream_->encode();
  if (ok) {
    std::vector<QvMachine*> machines = source().machines();
    // The run classes belong to the scheduling side (Update Queues), the machine's state to
    // its own lock: taken in that order, as the negotiation takes them.
    CmUserCmdSource::QueuesHold hold(source(), QV_FUNC_NAME);
    for (QvMachine* qm : machines) {
      auto* m = dynamic_cast<cmMachine*>(qm);
      if (m != nullptr) {
        dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                 "QueryClassesInboundTransaction::do_command");
        {
          SharedHold hold(m->machineLock());
          dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                   "QueryClassesInboundTransaction::do_command");
          // Machines without this flag are passed over, so their classes do not show in the
          // answer.
          if (m->hasFlag(cmMachine::SCHEDD_SEEN)) AddMachineClasses(m);
        }
        dprintfx(D_LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                 "QueryClassesInboundTransaction::do_command");
      }
    }
    // The totals are complete, so the queues are released before the sends, which may wait on the
    // peer.
    hold.release();
    for (QvMachine* qm : machines) qm->rel_ref(QV_FUNC_NAME);
    RouteWordScope scope(*stream_, kRouteWord);
    // The order on the wire is fixed: names, maximum slots, free slots, constraints. A failed send
    // is logged and the rest are still tried.
    if (!class_names.route(*stream_)) dprintfx(D_ALWAYS, "QueryClasses: failed to send class_names\n");
    if (!maximum_slots.route(*stream_)) dprintfx(D_ALWAYS, "QueryClasses: failed to send maximum_slots\n");
    if (!free_slots.route(*stream_)) dprintfx(D_ALWAYS, "QueryClasses: failed to send free_slots\n");
    if (!constraints.route(*stream_)) dprintfx(D_ALWAYS, "QueryClasses: failed to send constraints\n");
  }
  // The closing integer is sent even when the request could not be decoded, and it alone decides
  // the status.
  status_ = send_ending_integer();
  p->rel_ref(QV_FUNC_NAME);
}

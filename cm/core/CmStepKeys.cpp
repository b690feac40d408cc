// A step's job key and accounting key at its dispatch, the oldest daemon version among its
// machines, its reservation and whether it would run into one, and the giving back of its
// machines when it returns to idle.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "cm/core/CmMachine.h"
#include "cm/core/CmReservation.h"
#include "cm/core/CmStep.h"
#include "cm/core/cm.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepVars.h"

void cmStep::dispatched(int64_t when, int reserved) {
  if (jobKey != -1 && cm::thecm != nullptr) cm::thecm->getJobKey(this);
  jobKey = -1;
  dispatchTime = when;
  if (when != 0) {
    dispatch_time = static_cast<int>(when);
    createJobKey(reserved);
  } else if (reserved != -1 && cm::thecm != nullptr) {
    jobKey = reserved;
    cm::thecm->getJobKey(this);
    jobKey = -1;
  }
}

void cmStep::createJobKey(int reserved) {
  if (accountingKey != 0) {
    bool userSpace = false;
    for (AdapterReq* r : adapterReqs) userSpace = userSpace || (r != nullptr && r->usage == AdapterReq::US);
    if (!userSpace) {
      // The key the caller took goes back: this step keeps running without one.
      if (reserved != -1 && cm::thecm != nullptr) {
        jobKey = reserved;
        cm::thecm->getJobKey(this);
        jobKey = -1;
      }
      return;
    }
  }
  jobKey = reserved != -1 ? reserved : (cm::thecm != nullptr ? cm::thecm->createJobKey() : -1);
  dprintfx(D_FULLDEBUG, "Job Key %d assigned to step %s.\n", jobKey, id().c_str());
  if (accountingKey == 0) {
    createAcctKey();
    dprintfx(D_FULLDEBUG, "Accounting Key %llu assigned to step %s.\n", static_cast<unsigned long long>(accountingKey),
             id().c_str());
  }
}

int64_t cmStep::createAcctKey() {
  const int64_t qdate = job() != nullptr ? job()->queueDate : q_date;
  // The high word is the queue date, with the job key's sign (none for a valid key).
  const uint64_t high = (static_cast<uint64_t>(qdate) << 32) |
                        (static_cast<uint64_t>(static_cast<int64_t>(jobKey)) & 0xFFFFFFFF00000000ull);
  accountingKey = static_cast<int64_t>(high | static_cast<uint32_t>(jobKey));
  return accountingKey;
}

void cmStep::updateOldestQVVersion() {
  const int n = std::min(run_mach_count, static_cast<int>(run_mach.size()));
  for (int i = 0; i < n; i++) {
    cmMachine* m = run_mach[i];
    if (m == nullptr) continue;
    const int v = m->getLastKnownVersion();
    if (v < oldest_qv_version) {
      dprintfx(D_NEGOTIATE,
               "The Oldest QV version of Step is %d  and the QV verison  on the machine (%s) assigned to Step is %d.\n",
               oldest_qv_version, m->name().c_str(), v);
      oldest_qv_version = v;
    }
  }
}

cmReservation* cmStep::getReservation() {
  if (reservationId.length() == 0) return nullptr;
  return find_reservation(reservationId);
}

bool cmStep::willEndBy(int64_t start, int64_t t) {
  const int64_t limit = stepVars().wallClockLimit.hard();
  return limit >= 0 && start + limit <= t;
}

int64_t cmStep::startInCurrentSpace() {
  const ResourceAmountTime& rt = ResourceAmountTime::get();
  const int64_t at = rt.systemTimeAtVirtualSpace[rt.currentVirtualSpace];
  return rt.currentVirtualSpace == 0 ? std::max<int64_t>(at, qv_time()) : at;
}

bool cmStep::willEndBy(int64_t t) { return willEndBy(startInCurrentSpace(), t); }

bool cmStep::overlapWithReservation(int add_time) {
  if (!isRunningLike()) return false;
  const char* me = "bool cmStep::overlapWithReservation(int)";
  const string sid = id();
  dprintfx(D_RESERVATION, "RES: %s: step %s is running on %d machines. add_time=%d.\n", me, sid.c_str(), run_mach_count,
           add_time);
  const int64_t now = qv_time();
  const int64_t hard = stepVars().wallClockLimit.hard();
  int64_t end = expected_end_time != 0 ? expected_end_time : now + (hard != -1 ? hard : 0);
  end += add_time;
  if (end < now) end = INT_MAX;
  cmReservation* own = getReservation();
  bool found = false;
  const int n = std::min(run_mach_count, static_cast<int>(run_mach.size()));
  for (int i = 0; i < n && !found; i++) {
    cmMachine* m = run_mach[i];
    if (m == nullptr) continue;
    m->lockMachine(me);
    cmReservation* r = m->overlapWithReservation(now, end, own);
    // A shared reservation lets the step run on; one behind it may not.
    while (r != nullptr && r->state() == Reservation::ACTIVE_SHARED) {
      dprintfx(D_RESERVATION, "%s: Step %s overlaps with reservation %s, but the reservation is SHARED.\n", me,
               sid.c_str(), r->id().c_str());
      cmReservation* shared = r;
      r = nullptr;
      // The window form passes over one reservation: look past the shared one from its end.
      const int64_t from = std::max<int64_t>(now, shared->startTime() + shared->duration());
      if (from < end) r = m->overlapWithReservation(from, end, own);
      shared->rel_ref(me);
    }
    if (r != nullptr) {
      dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with a reservation on machine %s.\n", me, sid.c_str(),
               m->name().c_str());
      r->rel_ref(me);
      found = true;
    }
    m->unlockMachine(me);
  }
  if (own != nullptr) own->rel_ref(me);
  return found;
}

void cmStep::removeMachines() {
  for (Node* n : nodes) {
    if (n == nullptr) continue;
    while (n->machines.count() > 0) {
      NodeMachineUsage* u = n->machines.at(0);
      if (u == nullptr || n->removeMachine(u->machine.c_str()) != 0) break;
    }
  }
}

void cmStep::transformStep() {
  const int before = nodes.count();
  // Step::restoreStepToIdle without its change of state: the filing that calls this has the
  // step Idle already, and a second change would lose the state it came from.
  removeDispatchData();
  if (nodes.count() == before) return;
  dprintfx(D_ALWAYS, "Step %s node count modified when step returned to IDLE, new node count = %d.\n", id().c_str(),
           nodes.count());
}

// The reservations holding a machine: filing in the machine's reservation path, the values
// derived from it, the window overlap and the machine's availability at setup.
#include <strings.h>

#include <ctime>

#include "cm/core/CmRecords.h"
#include "cm/core/CmReservation.h"
#include "cm/core/cm.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepVars.h"

namespace {

// Fits the tree calls, which return non-zero when they changed something.
const char* okText(int rc) { return rc != 0 ? "OK" : "FAILED"; }

// INT_MAX stands for no coming reservation and is printed by name rather than as a date. ctime_r
// ends its text with a newline, which is cut so that the log entry stays on one line. A time it
// cannot convert gives a question mark.
string setupBeginText(time_t t) {
  if (t == INT_MAX) return string("INT_MAX");
  char buf[64];
  if (ctime_r(&t, buf) == nullptr) return string("?");
  string s(buf);
  if (s.length() > 0 && s[s.length() - 1] == '\n') s = s.substr(0, s.length() - 1);
  return s;
}

}  // namespace

// The ids come out in the order of the path. This takes no machine lock itself, unlike adding and
// removing.
std::vector<string> cmMachine::build_reservation_list() {
  std::vector<string> names;
  reservation_path.scan(
      [](cmReservation* r, void* out, void*) { static_cast<std::vector<string>*>(out)->push_back(r->id()); }, &names,
      nullptr);
  return names;
}

void cmMachine::addReservation(cmReservation* r) {
  if (r == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n", name().c_str());
    return;
  }
  lockMachine(QV_FUNC_NAME);
  // find hands back a reference, which both this method and removeReservation must release. A
  // duplicate is only logged: the path and the values derived from it stay as they were.
  if (cmReservation* there = reservation_path.find(r)) {
    dprintfx(D_ALWAYS | D_RESERVATION,
             "RES: ATTENTION: cmMachine::addReservation: reservation %s was already enqueued to reservation_path of "
             "machine %s(%s).\n",
             r->id().c_str(), name().c_str(), "already there");
    there->rel_ref(QV_FUNC_NAME);
  } else {
    const int rc = reservation_path.enqueue(r, nullptr);
    dprintfx(D_RESERVATION,
             "RES: cmMachine::addReservation: reservation %s has been enqueued to reservation_path of machine "
             "%s(%s).\n",
             r->id().c_str(), name().c_str(), okText(rc));
    // Must follow the enqueue, since the new reservation may now be first or second in the path,
    // the two places the derived values come from. The machine lock is still held.
    resetReservationValues();
  }
  unlockMachine(QV_FUNC_NAME);
}

void cmMachine::removeReservation(cmReservation* r) {
  if (r == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n", name().c_str());
    return;
  }
  lockMachine(QV_FUNC_NAME);
  // The reservation's id is logged after find's reference is given back, so the caller must hold
  // its own reference to r throughout.
  if (cmReservation* there = reservation_path.find(r)) {
    const int rc = reservation_path.dequeue(r);
    there->rel_ref(QV_FUNC_NAME);
    dprintfx(D_RESERVATION,
             "RES: cmMachine::removeReservation: reservation %s has been dequeued from reservation_path of machine "
             "%s(%s).\n",
             r->id().c_str(), name().c_str(), okText(rc));
    // Taking out the first entry can move the second one up, so the active reservation and the
    // next setup time are worked out again under the same lock.
    resetReservationValues();
  } else {
    dprintfx(D_ALWAYS | D_RESERVATION,
             "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued to reservation_path of "
             "machine %s.\n",
             r->id().c_str(), name().c_str());
  }
  unlockMachine(QV_FUNC_NAME);
}

// Derives the active reservation and the next setup time from the first two entries of the path.
// If the first is waiting with setup at 1000, none is active and the next setup is 1000. If the
// first is active and the second has setup at 5000, the first is named active and the next setup
// is 5000. Add and remove call this with the machine lock held.
void cmMachine::resetReservationValues() {
  cmReservation* first = reservation_path.at(0, QV_FUNC_NAME);
  if (first == nullptr) {
    _active_reservation = "";
    // The largest int means that no setup lies ahead, so a comparison with any earlier time finds
    // the machine free.
    _next_reservation_setup_begin_time = INT_MAX;
    dprintfx(D_RESERVATION, "RES: cmMachine::resetReservationValues: There is no reservation on machine %s.\n",
             name().c_str());
  } else if (first->state() == Reservation::WAITING) {
    _active_reservation = "";
    _next_reservation_setup_begin_time = static_cast<time_t>(first->setupTime());
    dprintfx(D_RESERVATION, "RES: cmMachine::resetReservationValues: reservation %s is not active on machine %s.\n",
             first->id().c_str(), name().c_str());
  } else {
    // Any state other than waiting counts as active here.
    _active_reservation = first->id();
    dprintfx(D_RESERVATION, "RES: cmMachine::resetReservationValues: reservation %s is active on machine %s.\n",
             first->id().c_str(), name().c_str());
    if (cmReservation* second = reservation_path.at(1, QV_FUNC_NAME)) {
      _next_reservation_setup_begin_time = static_cast<time_t>(second->setupTime());
      dprintfx(D_RESERVATION,
               "RES: cmMachine::resetReservationValues: reservation %s is the second reservation on machine %s.\n",
               second->id().c_str(), name().c_str());
      second->rel_ref(QV_FUNC_NAME);
    } else {
      _next_reservation_setup_begin_time = INT_MAX;
      dprintfx(D_RESERVATION, "RES: resetReservationValues: Only 1 reservation is found on machine %s.\n",
               name().c_str());
    }
  }
  // Released only now because the branches above read its id and setup time. It is null when the
  // path is empty.
  if (first != nullptr) first->rel_ref(QV_FUNC_NAME);
  dprintfx(D_RESERVATION,
           "RES: cmMachine::resetReservationValues: machine %s: _active_reservation=%s, "
           "_next_reservation_setup_begin_time=%s\n",
           name().c_str(), _active_reservation.c_str(), setupBeginText(_next_reservation_setup_begin_time).c_str());
}

// Returns the first reservation that overlaps the window, with a reference the caller must
// release, or null. Touching ends do not overlap: against a reservation from 100 to 200, the
// windows 50 to 100 and 200 to 300 are both clear, while 150 to 160 hits.
cmReservation* cmMachine::overlapWithReservation(int64_t begin, int64_t end, cmReservation* skip) {
  static const char* kSig = "cmReservation* cmMachine::overlapWithReservation(int, int, cmReservation*)";
  const int n = reservation_path.count();
  for (int i = 0; i < n; i++) {
    cmReservation* r = reservation_path.at(i, QV_FUNC_NAME);
    if (r == nullptr) break;
    // The reservation to skip is recognised by its pointer, and its reference is still given back.
    if (r == skip) {
      r->rel_ref(QV_FUNC_NAME);
      continue;
    }
    // The path is ordered by time, so once one setup begins at or after the end of the window, the
    // later ones cannot overlap either.
    if (r->setupTime() >= end) {
      dprintfx(D_RESERVATION, "RES: %s: end_time %lld is before begin time %lld of reservation %s.\n", kSig,
               static_cast<long long>(end), static_cast<long long>(r->setupTime()), r->id().c_str());
      r->rel_ref(QV_FUNC_NAME);
      return nullptr;
    }
    if (begin < r->endTime()) {
      dprintfx(D_RESERVATION, "RES: %s: interval (%lld,%lld) overlaps with reservation %s (%lld,%lld).\n", kSig,
               static_cast<long long>(begin), static_cast<long long>(end), r->id().c_str(),
               static_cast<long long>(r->setupTime()), static_cast<long long>(r->endTime()));
      return r;
    }
    dprintfx(D_RESERVATION, "RES: %s: start_time %lld is beyond end time %lld of reservation %s.\n", kSig,
             static_cast<long long>(begin), static_cast<long long>(r->endTime()), r->id().c_str());
    r->rel_ref(QV_FUNC_NAME);
  }
  return nullptr;
}

// Same check with the begin time taken from the current scheduling space.
int cmMachine::overlapWithReservation(cmStep* step, int extra) {
  return overlapWithReservationAt(step, cmStep::startInCurrentSpace(), extra);
}

// Returns 1 if the step, run from begin, would meet a reservation that is neither its own nor
// shared. A null step or an empty path gives 0.
int cmMachine::overlapWithReservationAt(cmStep* step, int64_t begin, int extra) {
  static const char* kSig = "Boolean cmMachine::overlapWithReservation(cmStep*, int)";
  if (step == nullptr || reservation_path.count() == 0) return 0;
  int64_t end;
  const int64_t limit = step->stepVars().wallClockLimit.hard();
  // A running step with a known expected end uses that and ignores the limit. Otherwise the hard
  // wall clock limit counts from begin: begin 1000, limit 600 and extra 60 give an end of 1660.
  if (step->isRunningLike() && step->expected_end_time > 0)
    end = step->expected_end_time;
  else if (limit < 0)
    end = INT_MAX;  // no limit: it runs on
  else
    end = begin + limit;
  end += extra;
  // Brings the end back into int range after extra is added, as for a step without a limit. It
  // also covers an overdue step: with an expected end of 900, begin 1000 and no extra, the end
  // becomes INT_MAX, so the step is taken to run on.
  if (end < begin || end > INT_MAX) end = INT_MAX;
  // Null when the step is bound to no reservation or its reservation is not found, and then
  // nothing is passed over as its own. The reference is released after the loop.
  cmReservation* own = step->reservationId.length() > 0 ? find_reservation(step->reservationId) : nullptr;
  const string sid = step->id();
  int hit = 0;
  // By start time: the first whose setup begins at or after the end leaves every later one
  // clear. Every shared one is passed over, not only the first.
  const int n = reservation_path.count();
  // A hit ends the loop through its condition and not by a break, so the reference at the bottom
  // of the body is still released.
  for (int i = 0; i < n && hit == 0; i++) {
    cmReservation* r = reservation_path.at(i, QV_FUNC_NAME);
    if (r == nullptr) break;
    if (r == own) {
      r->rel_ref(QV_FUNC_NAME);
      continue;
    }
    if (r->setupTime() >= end) {
      r->rel_ref(QV_FUNC_NAME);
      break;
    }
    if (begin < r->endTime()) {
      if (r->state() == Reservation::ACTIVE_SHARED) {
        dprintfx(D_NEGOTIATE | D_RESERVATION,
                 "%s: Step %s overlaps with reservation %s, but the reservation is SHARED.\n", kSig, sid.c_str(),
                 r->id().c_str());
      } else {
        dprintfx(D_NEGOTIATE | D_RESERVATION, "%s: Step %s would overlap with Reservation %s\n", kSig, sid.c_str(),
                 r->id().c_str());
        hit = 1;
      }
    }
    r->rel_ref(QV_FUNC_NAME);
  }
  if (own != nullptr) own->rel_ref(QV_FUNC_NAME);
  return hit;
}

// Rates the machine for a reservation window: 0 when reservations are not permitted, 1 when
// another reservation overlaps, 2 when running steps reach into the window, 3 when only
// preemptable steps do and the requester may displace them, and 4 when it is free. The rating is
// also left in rating_, which is why the machine lock covers the whole method.
int cmMachine::availableForReservation(int64_t begin, int64_t end, cmReservation* existing, int requester) {
  static const char* kSig = "RESPrio cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)";
  if (existing != nullptr)
    dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: existing_res=%s\n", existing->id().c_str());
  lockMachine(QV_FUNC_NAME);
  rating_.prio = 0;
  // Set afresh at every rating: a machine the last request's reservation held must not pass
  // for held by this one.
  rating_.already_reserved = 0;
  if (reservation_permitted == 0) {
    dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: machine %s: reservation_permitted=False\n",
             name().c_str());
    unlockMachine(QV_FUNC_NAME);
    return 0;
  }
  if (existing != nullptr && machine_index >= 0 && existing->reservationBitmap() == machine_index) {
    dprintfx(D_RESERVATION, "RES: %s: machine %s is already reserved by reservation %s.\n", kSig, name().c_str(),
             existing->id().c_str());
    rating_.already_reserved = 1;
  }
  // The existing reservation is skipped, so changing its times does not conflict with itself. Only
  // the fact of an overlap matters, so the reference goes back at once.
  if (cmReservation* other = overlapWithReservation(begin, end, existing)) {
    other->rel_ref(QV_FUNC_NAME);
    rating_.prio = 1;
  } else if (runningStepsEndtime(0, existing) <= begin) {
    // Steps that end exactly at begin do not count as an overlap: a latest end of 1000 with begin
    // 1000 is still free.
    rating_.prio = 4;
  } else {
    string setting;
    // With no current configuration the setting stays empty, does not match "high", and the rating
    // falls to 2.
    if (ConfigSet* set = ConfigSet::acquireCurrent()) {
      setting = set->fileValue("ADMIN_CAN_RESERVE");
      set->rel_ref(QV_FUNC_NAME);
    }
    // The second pass leaves out preemptable steps. With begin 1000, a preemptable step ending at
    // 5000 and another ending at 900, the first pass gives 5000 and this one 900, so the rating is
    // 3. This pass runs only when the first two conditions hold, and it replaces
    // rating_.latest_end_time with its own result.
    if (requester == 3 && strcasecmp(setting.c_str(), "high") == 0 && runningStepsEndtime(1, existing) <= begin) {
      rating_.prio = 3;
      dprintfx(D_RESERVATION,
               "RES: cmMachine::availableForReservation: machine %s: machine can be reserved by QV admin only.\n",
               name().c_str());
    } else {
      rating_.prio = 2;
      dprintfx(D_RESERVATION,
               "RES: cmMachine::availableForReservation: machine %s: the time period overlaps with running steps.\n",
               name().c_str());
    }
  }
  // Copied before the unlock, because another rating of this machine may overwrite rating_ as soon
  // as the lock is free.
  const int rc = rating_.prio;
  unlockMachine(QV_FUNC_NAME);
  return rc;
}

// Finds the latest expected end among the steps on the machine, leaving out those bound to skip
// and, with subset 1, the preemptable ones. No steps gives 0.
int64_t cmMachine::runningStepsEndtime(int subset, cmReservation* skip) {
  rating_.latest_end_time = 0;
  cm* c = cm::thecm;
  // The range holds a reference on each step until it goes out of scope, so the loop needs no
  // release of its own.
  HeldSteps steps = c != nullptr ? c->machineSteps.on(this) : HeldSteps();
  if (steps.empty()) {
    dprintfx(D_RESERVATION,
             "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on this machine.\n",
             name().c_str());
    return 0;
  }
  if (skip != nullptr)
    dprintfx(D_RESERVATION,
             "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to reservation %s\n",
             skip->id().c_str());
  int64_t latest = 0;
  for (cmStep* s : steps) {
    if (skip != nullptr && s->reservationId == skip->id()) {
      dprintfx(D_RESERVATION,
               "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound to this reservation %s.\n",
               s->id().c_str(), skip->id().c_str());
    } else if (subset == 1 && s->preemptable != 0) {
      dprintfx(D_RESERVATION, "RES: cmMachine::runningStepsEndtime: skip checking step %s which is preemptable.\n",
               s->id().c_str());
    } else {
      if (s->expected_end_time > latest) latest = s->expected_end_time;
    }
  }
  // The stored copy is an int and is capped at INT_MAX, while the returned value keeps its full
  // width.
  rating_.latest_end_time = latest > INT_MAX ? INT_MAX : static_cast<int>(latest);
  dprintfx(D_RESERVATION, "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
           name().c_str(), subset, rating_.latest_end_time);
  return latest;
}

// The startd checks come first and return at once, so the steps are examined only on a machine
// whose startd could take work.
int cmMachine::prepareForReservationUse() {
  static const char* kSig = "RESAvailability cmMachine::prepareForReservationUse()";
  const string& state = startdState();
  // A startd that is flagged up but has not given a state yet is treated as down.
  if (!hasFlag(STARTD_UP) || state == "Down" || state.length() == 0) {
    dprintfx(D_RESERVATION, "RES: %s: Startd is down on machine %s.\n", kSig, name().c_str());
    return RES_STARTD_DOWN;
  }
  if (state == "Suspend") {
    dprintfx(D_RESERVATION, "RES: %s: Startd is in suspend state on machine %s.\n", kSig, name().c_str());
    return RES_SUSPENDED;
  }
  if (state == "Flush") {
    dprintfx(D_RESERVATION, "RES: %s: Startd is flushed on machine %s.\n", kSig, name().c_str());
    return RES_FLUSHED;
  }
  if (state == "Drain") {
    dprintfx(D_RESERVATION, "RES: %s: Startd is draining or drained on machine %s.\n", kSig, name().c_str());
    return RES_DRAINING;
  }
  int rc = RES_AVAILABLE;
  if (cm* c = cm::thecm) {
    // The loop goes on after the first blocking step, so each one is logged. The temporary range
    // lives until the loop ends, and its step references with it.
    for (cmStep* s : c->machineSteps.on(this)) {
      // A step blocks only if it is outside any reservation and not preemptable. One bound to some
      // other reservation does not count here.
      if (s->reservationId.length() == 0 && s->preemptable == 0) {
        dprintfx(D_RESERVATION, "RES: %s: Machine %s is running nonpreemptable step %s.\n", kSig, name().c_str(),
                 s->id().c_str());
        rc = RES_NONPREEMPTABLE;
      }
    }
  }
  if (rc == RES_AVAILABLE)
    dprintfx(D_RESERVATION, "RES: %s: Machine %s is available for use by a reservation.\n", kSig, name().c_str());
  return rc;
}

// Covers one code that prepareForReservationUse does not return, for a machine absent from the
// manager's list. A code without a case gives "UNKNOWN".
string cmMachine::RESAvailabilityString(int code) {
  switch (code) {
    case RES_AVAILABLE: return string("Available for use by a reservation.");
    case RES_NOT_IN_CM: return string("2544-802 This machine is not in the Central Manager's machine list.");
    case RES_STARTD_DOWN: return string("2544-803 Startd is not running.");
    case RES_NONPREEMPTABLE: return string("2544-804 One or more nonpreemptable steps are running.");
    case RES_FLUSHED: return string("2544-805 Startd is in flush state.");
    case RES_DRAINING: return string("2544-806 Startd is in draining or drained state.");
    case RES_SUSPENDED: return string("2544-807 Startd is in suspend state.");
    default: return string("UNKNOWN");
  }
}

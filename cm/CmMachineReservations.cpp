// The reservations holding a machine: filing in the machine's reservation path, the values
// derived from it, the window overlap and the machine's availability at setup.
#include <ctime>

#include "cm/CmRecords.h"
#include "cm/cm.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {

// Nonzero counts as success, so a 0 from enqueue or dequeue is logged as FAILED.
const char* okText(int rc) { return rc != 0 ? "OK" : "FAILED"; }

// Gives a time as text that fits inside a log line. ctime_r ends its text with a newline, which is
// cut here so that the message isn't broken in two; a time it can't convert becomes "?".
string setupBeginText(time_t t) {
  // INT_MAX is what resetReservationValues stores when no setup lies ahead. It is tested first,
  // since ctime_r would print it as a date in 2038.
  if (t == INT_MAX) return string("INT_MAX");
  char buf[64];
  if (ctime_r(&t, buf) == nullptr) return string("?");
  string s(buf);
  if (s.length() > 0 && s[s.length() - 1] == '\n') s = s.substr(0, s.length() - 1);
  return s;
}

}  // namespace

// Collects the ids in path order. The lambda captures nothing, so the vector reaches it through
// scan's void* argument and is cast back there.
std::vector<string> cmMachine::build_reservation_list() {
  std::vector<string> names;
  reservation_path.scan(
      [](cmReservation* r, void* out, void*) { static_cast<std::vector<string>*>(out)->push_back(r->id()); }, &names,
      nullptr);
  return names;
}

// Files r at most once: the search and the enqueue happen under one hold of the machine lock, and
// a second call with the same reservation just logs. A null r is logged and dropped before the
// lock is taken.
void cmMachine::addReservation(cmReservation* r) {
  if (r == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n", name().c_str());
    return;
  }
  lockMachine(QV_FUNC_NAME);
  // A hit from find comes with a reference, which this branch has to give back before it ends.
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
    // Done while the machine is still locked, so that the path and the values derived from it
    // change together. The new entry may have taken the first or second place, the two that these
    // values come from.
    resetReservationValues();
  }
  unlockMachine(QV_FUNC_NAME);
}

// Takes r off the path and derives the values again, under one hold of the machine lock. The log
// line reads r after find's reference has been released, so the caller must keep r alive
// throughout the call.
void cmMachine::removeReservation(cmReservation* r) {
  if (r == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n", name().c_str());
    return;
  }
  lockMachine(QV_FUNC_NAME);
  if (cmReservation* there = reservation_path.find(r)) {
    const int rc = reservation_path.dequeue(r);
    there->rel_ref(QV_FUNC_NAME);
    dprintfx(D_RESERVATION,
             "RES: cmMachine::removeReservation: reservation %s has been dequeued from reservation_path of machine "
             "%s(%s).\n",
             r->id().c_str(), name().c_str(), okText(rc));
    resetReservationValues();
  } else {
    dprintfx(D_ALWAYS | D_RESERVATION,
             "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued to reservation_path of "
             "machine %s.\n",
             r->id().c_str(), name().c_str());
  }
  unlockMachine(QV_FUNC_NAME);
}

// Derives both values from the first two places of the path; add and remove call it with the
// machine locked. A first reservation in WAITING is itself the next one. In any other state it is
// the active one, and the second supplies the next setup time: with a second setup at 1000, the
// next time is 1000, and with no second it is INT_MAX.
void cmMachine::resetReservationValues() {
  cmReservation* first = reservation_path.at(0, QV_FUNC_NAME);
  if (first == nullptr) {
    _active_reservation = "";
    _next_reservation_setup_begin_time = INT_MAX;
    dprintfx(D_RESERVATION, "RES: cmMachine::resetReservationValues: There is no reservation on machine %s.\n",
             name().c_str());
  } else if (first->state() == Reservation::WAITING) {
    _active_reservation = "";
    _next_reservation_setup_begin_time = static_cast<time_t>(first->setupTime());
    dprintfx(D_RESERVATION, "RES: cmMachine::resetReservationValues: reservation %s is not active on machine %s.\n",
             first->id().c_str(), name().c_str());
  } else {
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
  // Released last because every branch but the empty one still reads first; on an empty path it is
  // null.
  if (first != nullptr) first->rel_ref(QV_FUNC_NAME);
  dprintfx(D_RESERVATION,
           "RES: cmMachine::resetReservationValues: machine %s: _active_reservation=%s, "
           "_next_reservation_setup_begin_time=%s\n",
           name().c_str(), _active_reservation.c_str(), setupBeginText(_next_reservation_setup_begin_time).c_str());
}

// Finds the first reservation whose window meets begin..end, or null. Touching ends don't overlap:
// against a reservation of 100 to 200, a window of 200 to 300 passes it, and one of 50 to 100 ends
// the search. The result still carries the reference taken by at(), which the caller must release.
cmReservation* cmMachine::overlapWithReservation(int64_t begin, int64_t end, cmReservation* skip) {
  static const char* kSig = "cmReservation* cmMachine::overlapWithReservation(int, int, cmReservation*)";
  const int n = reservation_path.count();
  for (int i = 0; i < n; i++) {
    cmReservation* r = reservation_path.at(i, QV_FUNC_NAME);
    if (r == nullptr) break;
    // skip is matched by address and may be null, in which case no reservation is left out.
    if (r == skip) {
      r->rel_ref(QV_FUNC_NAME);
      continue;
    }
    // Stopping here relies on the path being ordered by setup time: later entries then start no
    // earlier, so none can meet the window.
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

// Checks the startd before the steps, and the first startd state that rules the machine out
// decides the code. A draining machine with a nonpreemptable step therefore gives RES_DRAINING.
int cmMachine::prepareForReservationUse() {
  static const char* kSig = "RESAvailability cmMachine::prepareForReservationUse()";
  const string& state = startdState();
  // An empty state counts as down, even when the STARTD_UP flag is set.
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
  // Without a central manager object there are no steps to look at, and the machine counts as
  // available.
  if (cm* c = cm::thecm) {
    for (cmStep* s : c->machineSteps.on(this)) {
      // A step blocks the machine when it belongs to no reservation and can't be preempted. The
      // loop goes on after a hit, because each step's reference has to be released and each
      // blocking step is logged.
      if (s->reservationId.length() == 0 && s->preemptable == 0) {
        dprintfx(D_RESERVATION, "RES: %s: Machine %s is running nonpreemptable step %s.\n", kSig, name().c_str(),
                 s->id().c_str());
        rc = RES_NONPREEMPTABLE;
      }
      s->rel_ref("cmMachine::prepareForReservationUse");
    }
  }
  if (rc == RES_AVAILABLE)
    dprintfx(D_RESERVATION, "RES: %s: Machine %s is available for use by a reservation.\n", kSig, name().c_str());
  return rc;
}

// Covers RES_NOT_IN_CM too, which prepareForReservationUse doesn't return. A code outside the list
// gives "UNKNOWN".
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

/*
 * Decides whether reservations explain why a step is not starting, and prints the reason when they
 * do. BasicReservationCheck looks at the step alone, taking the requested reservation before the
 * bound one and stopping at the first obstacle. BasicReservationCheck2 looks at the machines: it
 * runs three tests on each, gathers their reason lines and prints them once no machine is left
 * that passes. Both rest on Find_QVQDS_RESERVATION, and an entry found there may lack its
 * Reservation object, so that pointer is checked before use. Nothing is printed for a passed or
 * undecided result.
 */
#include "commands/lib/ReservationChecks.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "commands/lib/CommandFrame.h"
#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Reservation.h"

namespace {

constexpr const char* kMakeRes = "MAKERES";

bool set(const char* s) { return s != nullptr && *s != '\0'; }

// now + wall in 64 bits; a limit too large to add (an unlimited wall clock) saturates instead of
// wrapping round to a time in the past.
int64_t endOfRun(int64_t now, const QVQ_STEP* step) {
  // A step without limits counts as ending now.
  const int64_t wall = step->limits != nullptr ? step->limits->wall_clock_hard : 0;
  // Testing wall > 0 first keeps the subtraction itself from overflowing on a negative limit. With
  // wall = INT64_MAX the difference is 0, any positive now exceeds it, and the end becomes
  // INT64_MAX.
  if (wall > 0 && now > INT64_MAX - wall) return INT64_MAX;
  return now + wall;
}

// The first reservation of the machine's list that the analysis knows and whose state matches.
QVQDS_RESERVATION* machineReservation(QvMachine* machine, bool active) {
  if (machine == nullptr) return nullptr;
  for (const string& id : machine->get_reservation_list()) {
    QVQDS_RESERVATION* r = Find_QVQDS_RESERVATION(id.c_str());
    // Entries without an object are passed over here, which is why callers may use the reservation
    // pointer of a non-null result unchecked.
    if (r == nullptr || r->reservation == nullptr) continue;
    const int state = r->reservation->state();
    if (active ? (state == Reservation::ACTIVE || state == Reservation::ACTIVE_SHARED)
               : state == Reservation::WAITING) {
      return r;
    }
  }
  return nullptr;
}

// Whether the machine's list names a reservation the analysis lists without its object.
bool listsHollowReservation(QvMachine* machine) {
  // The machine must not be null; the caller has checked it by then.
  for (const string& id : machine->get_reservation_list()) {
    const QVQDS_RESERVATION* r = Find_QVQDS_RESERVATION(id.c_str());
    if (r != nullptr && r->reservation == nullptr) return true;
  }
  return false;
}

// An unbound step matches nothing, so a null or empty reservation_id is never compared.
bool boundTo(const QVQ_STEP* step, const QVQDS_RESERVATION* r) {
  return set(step->reservation_id) && r->reservation_id == step->reservation_id;
}

}  // namespace

int IsAllowedToUseReservationID(const char* reservationId, const char* user) {
  if (reservationId == nullptr || user == nullptr) return 0;
  const QVQDS_RESERVATION* r = Find_QVQDS_RESERVATION(reservationId);
  // An unknown reservation yields the same 0 as a refused user. BasicReservationCheck therefore
  // looks the identifier up itself first, to report the two with different messages.
  if (r == nullptr || r->reservation == nullptr) return 0;
  return r->reservation->canUse(string(user)) ? 1 : 0;
}

QVQDS_RESERVATION* MachineHasActiveReservation(QvMachine* machine) { return machineReservation(machine, true); }
QVQDS_RESERVATION* MachineHasWaitingReservation(QvMachine* machine) { return machineReservation(machine, false); }

int BasicReservationCheck(const QVQ_STEP* step) {
  // With no machines there is no picture to judge by, so the result is left open.
  if (step == nullptr || hostlist_machines.empty()) return kUndecided;
  const char* requested = step->requested_res_id;
  if (set(requested)) {
    // MAKERES is a keyword rather than an identifier and has to be caught before the lookup, which
    // would report it as an unknown reservation.
    if (strcmp(requested, kMakeRes) == 0) {
      Print_QVQDS_SimpleBanner(step);
      dprintfx(kMsgMask, 14, 643,
               "The requested reservation ID of this job step is %1$s. This reservation can not be made at the "
               "present time.\n",
               kMakeRes);
      return kExplained;
    }
    if (Find_QVQDS_RESERVATION(requested) == nullptr) {
      Print_QVQDS_SimpleBanner(step);
      dprintfx(kMsgMask, 14, 644,
               "The requested reservation ID of this job step is %1$s. This reservation is not known to the Central "
               "Manager at the present time.\n",
               requested);
      return kExplained;
    }
  }
  // The owner is needed from here on, even for a step that names no reservation. The two reports
  // above do without it, so they still come out when it is missing.
  if (step->job == nullptr || !set(step->job->owner)) return kUndecided;
  const char* owner = step->job->owner;
  if (set(requested) && IsAllowedToUseReservationID(requested, owner) == 0) {
    Print_QVQDS_SimpleBanner(step);
    dprintfx(kMsgMask, 14, 645,
             "The requested reservation ID of this job step is %1$s. However, the owner of this job step (%2$s) is "
             "not allowed to use this reservation.\n",
             requested, owner);
    return kExplained;
  }
  if (set(step->reservation_id)) {
    const QVQDS_RESERVATION* r = Find_QVQDS_RESERVATION(step->reservation_id);
    if (r == nullptr) {
      Print_QVQDS_SimpleBanner(step);
      dprintfx(kMsgMask, 14, 646,
               "The reservation ID of this job step is %1$s. This reservation is not known to the Central Manager at "
               "the present time.\n",
               step->reservation_id);
      return kExplained;
    }
    // Known but without its object: the state can't be read, so neither a reason nor a pass can be
    // given.
    if (r->reservation == nullptr) return kUndecided;
    const int state = r->reservation->state();
    // Every other state passes. The choice of name in the message relies on just these two values
    // getting here.
    if (state == Reservation::WAITING || state == Reservation::SETUP) {
      Print_QVQDS_SimpleBanner(step);
      dprintfx(kMsgMask, 14, 642,
               "The reservation ID of this job step is %1$s. The job step can not start since the state of this "
               "reservation is: %2$s.\n",
               step->reservation_id, state == Reservation::WAITING ? "WAITING" : "SETUP");
      return kExplained;
    }
  }
  return kPassed;
}

int MachinesReservationTest1(QvMachine* machine, const QVQ_STEP* step, string* message) {
  if (machine == nullptr || step == nullptr || message == nullptr) return -1;
  // Has to come before the search, which skips such entries and would let the machine pass as
  // compatible.
  if (listsHollowReservation(machine)) return -1;
  const QVQDS_RESERVATION* r = MachineHasActiveReservation(machine);
  // The null test must stay first, as the other two conditions dereference r. A shared reservation
  // passes, and so does the step's own.
  if (r == nullptr || r->reservation->state() != Reservation::ACTIVE || boundTo(step, r)) return 1;
  message->clear();
  if (set(step->reservation_id)) {
    dprintfToBuf(*message, kMsgMask, 14, 641,
                 "%1$s : Machine has an active not shared reservation (%2$s). Job step has a different reservation "
                 "(%3$s).\n",
                 machine->name().c_str(), r->reservation_id.c_str(), step->reservation_id);
  } else {
    dprintfToBuf(*message, kMsgMask, 14, 640,
                 "%1$s : Machine has an active not shared reservation (%2$s). Job step has no reservation.\n",
                 machine->name().c_str(), r->reservation_id.c_str());
  }
  return 0;
}

int MachinesReservationTest2(QvMachine* machine, const QVQ_STEP* step, string* message) {
  if (machine == nullptr || step == nullptr || message == nullptr) return -1;
  const int64_t now = qv_time();
  // Without the time no end of run can be worked out, so the test can't be decided.
  if (now == -1) return -1;
  // A nonzero setting permits overruns, so the reservations need not be looked at.
  if (qvqds_reservation_can_be_exceeded != 0) return 1;
  const QVQDS_RESERVATION* r = MachineHasActiveReservation(machine);
  if (r == nullptr || !boundTo(step, r)) return 1;
  const int64_t end = r->reservation->startTime() + r->reservation->duration();
  // Ending exactly together is allowed. A reservation begun 60 s ago for 3600 s ends at now +
  // 3540: a limit of 3540 s passes, 3541 s does not.
  if (end >= endOfRun(now, step)) return 1;
  message->clear();
  dprintfToBuf(*message, kMsgMask, 14, 649,
               "%1$s : Machine has an active reservation (%2$s) that is incompatible with this job step.\n",
               machine->name().c_str(), r->reservation_id.c_str());
  return 0;
}

int MachinesReservationTest3(QvMachine* machine, const QVQ_STEP* step, string* message) {
  if (machine == nullptr || step == nullptr || message == nullptr) return -1;
  const int64_t now = qv_time();
  if (now == -1) return -1;
  const QVQDS_RESERVATION* r = MachineHasWaitingReservation(machine);
  // A run may end at the very second the reservation starts: with a start at now + 600, a limit of
  // 600 s passes and 601 s fails.
  if (r == nullptr || r->reservation->startTime() >= endOfRun(now, step)) return 1;
  message->clear();
  dprintfToBuf(*message, kMsgMask, 14, 650,
               "%1$s : Machine has a waiting reservation (%2$s) that is incompatible with this job step.\n",
               machine->name().c_str(), r->reservation_id.c_str());
  return 0;
}

int BasicReservationCheck2(const QVQ_STEP* step) {
  // Unlike BasicReservationCheck, a null step passes here instead of being undecided.
  if (step == nullptr) return kPassed;
  if (hostlist_machines.empty()) return kUndecided;
  using Test = int (*)(QvMachine*, const QVQ_STEP*, string*);
  const Test tests[] = {MachinesReservationTest1, MachinesReservationTest2, MachinesReservationTest3};
  std::vector<string> lines;
  for (QVQ_MACH_INFO* m : hostlist_machines) {
    bool allPass = true;
    // The tests go on after a failure, so one machine can contribute several lines.
    for (Test t : tests) {
      string line;
      // A null entry, or one without its machine object, makes the first test return -1 and so
      // ends the whole check as undecided.
      const int rc = t(m != nullptr ? m->machine : nullptr, step, &line);
      if (rc < 0) return kUndecided;
      if (rc == 0) {
        allPass = false;
        lines.push_back(line);
      }
    }
    // One compatible machine is enough; the lines gathered from earlier machines are dropped
    // unprinted.
    if (allPass) return kPassed;
  }
  Print_QVQDS_SimpleBanner(step);
  if (!qvq_host_list.empty()) {
    dprintfx(kMsgMask, 14, 647,
             "All machines in the specified host list have one or more job reservations that are incompatible with "
             "this job step.\n");
  } else {
    dprintfx(kMsgMask, 14, 648,
             "All machines in the Qorvane cluster have one or more job reservations that are incompatible with this "
             "job step.\n");
  }
  NewLine();
  // Each line already ends in a newline, so the one in the format leaves a blank line after it.
  for (const string& l : lines) dprintfx(kMsgMask, 15, 6, "%1$s\n", l.c_str());
  return kExplained;
}

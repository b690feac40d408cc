/*
 * Serves the negotiator's side of the reservation commands: it makes reservations for a schedd,
 * binds and unbinds steps, and lists and cancels reservations. A make request runs through checks
 * of its data and limits, a choice of machines and the filing of the new reservation, all under
 * one hold of "Update Queues", so that what was checked still stands when it is filed. The machine
 * choice by count reads RESserverpath, a shared path that the gathering must have filled just
 * before. Binding and cancelling answer the requester first and then change the queues under the
 * same lock, so the outcome for a single step or reservation is found only in the log. Found and
 * selected objects are passed around with references, which the receiver gives back.
 */
#include "cm/reservations/CmReservationCmds.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "cm/core/CmRecords.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/model/parms/QvBindParms.h"
#include "qvapi/model/parms/QvRemoveReservationParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"

namespace resv_cmd {

// Reads the keyword from the configuration current at this moment, so two calls may see different
// settings. With no configuration the result is 0, which is a real value for the callers: a
// max_reservations of 0 makes checkLimits refuse.
int configInt(const char* keyword) {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return 0;
  const int v = set->fileInt(keyword);
  set->rel_ref("configInt");
  return v;
}

// Without a cluster the default scheduler is reported, which the commands that check it refuse, so
// they don't run half configured.
int schedulerType() {
  return QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->sched_type() : SCHED_QV_DEFAULT;
}

}  // namespace resv_cmd

using resv_cmd::configInt;
using resv_cmd::ctimeText;
using resv_cmd::kAdminLevel;
using resv_cmd::kUserLevel;
using resv_cmd::schedulerName;
using resv_cmd::schedulerType;

namespace {

// The ratings of its machines may have changed since the last gathering (a host-list
// selection rates machines too), so it is emptied by position.
void emptyRESserverpath(cm* c) { c->RESserverpath.clear(); }

// The machines of a path in order, each with a reference.
std::vector<cmMachine*> machinesOf(BTreeManager<cmMachine, cmMachine>& path) {
  // The scan takes a plain function, so the vector travels through its void pointer. Copying the
  // path first lets callers work on the machines after the scan is over; each entry must be given
  // back through release().
  std::vector<cmMachine*> out;
  path.scan(
      [](cmMachine* m, void* v, void*) {
        m->get_ref("machinesOf");
        static_cast<std::vector<cmMachine*>*>(v)->push_back(m);
      },
      &out, nullptr);
  return out;
}

// Gives back the references of machinesOf and empties the list, so no pointer remains that is no
// longer covered. Anything needed from the list, such as its size, has to be read before.
void release(std::vector<cmMachine*>& machines) {
  for (cmMachine* m : machines) m->rel_ref("machinesOf");
  machines.clear();
}

}  // namespace

// Refills RESserverpath with the machines whose rating for the window reaches the requester's
// level, and returns how many there are. The result lives in the shared path, so it holds until
// the next gathering. A null existing stands for a new reservation, which is how the make request
// calls it.
int gatherMachinesAvailableForReservation(int64_t begin, int64_t end, cmReservation* existing, int requester) {
  cm* c = cm::thecm;
  if (c == nullptr) return 0;
  dprintfx(D_RESERVATION,
           "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
           requester, static_cast<int>(begin), static_cast<int>(end));
  emptyRESserverpath(c);
  std::vector<cmMachine*> all = machinesOf(c->serverpath);
  for (cmMachine* m : all) {
    // The rating is compared with the requester's level, so one machine can be refused to a user
    // and granted to an administrator.
    if (m->availableForReservation(begin, end, existing, requester) >= requester) {
      const int rc = c->RESserverpath.enqueue(m, nullptr);
      dprintfx(D_RESERVATION,
               "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been enqueued to "
               "RESserverpath(count=%d). rc = %d.\n",
               m->name().c_str(), m->machine_index, c->RESserverpath.count(), rc);
    }
  }
  release(all);
  // Read back from the path rather than from the list above, so the log shows the machines in the
  // path's order, which is the order in which they will be picked.
  std::vector<cmMachine*> got = machinesOf(c->RESserverpath);
  for (cmMachine* m : got)
    dprintfx(D_RESERVATION,
             "RES: RESserverpath: Machine %s: index=%d, already_reserved=%d, RESprio=%d, latest_end_time=%d, "
             "machprio=%d\n",
             m->name().c_str(), m->machine_index, m->reservationRating().already_reserved, m->reservationRating().prio,
             m->reservationRating().latest_end_time, static_cast<int>(m->serverpath_prio));
  const int n = static_cast<int>(got.size());
  release(got);
  dprintfx(D_RESERVATION, "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n", n);
  return n;
}

// Takes the first n machines in the order of RESserverpath, so it is meaningful only after a
// gathering for the same window. It is all or nothing: with 2 machines on the path and 3 wanted,
// out stays as it was. On success the caller owns one reference for each machine added.
bool selectMachinesForReservation(int n, std::vector<cmMachine*>* out) {
  cm* c = cm::thecm;
  if (c == nullptr) return false;
  std::vector<cmMachine*> got = machinesOf(c->RESserverpath);
  if (static_cast<int>(got.size()) < n) {
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: %d machines are available for reservation but %d have been "
             "requested.\n",
             static_cast<int>(got.size()), n);
    release(got);
    return false;
  }
  for (int i = 0; i < n; i++) {
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: %s has been selected as one of the %d machines to reserve.\n",
             got[i]->name().c_str(), n);
    // A second reference for the caller, because release() below gives back the one taken by
    // machinesOf.
    got[i]->get_ref("selectMachinesForReservation");
    out->push_back(got[i]);
  }
  release(got);
  return true;
}

// Selects the machines named by the caller, of which up to allowance may be unusable. The return
// value decides: rc keeps the code of the last unusable name, even when the allowance lets the
// call succeed. For "all" rc stays 0 also on failure, and the caller has to supply a code.
bool selectMachinesForReservation(const std::vector<string>& hosts, int* rc, int64_t begin, int64_t end,
                                  cmReservation* existing, int requester, int allowance, std::vector<cmMachine*>* out) {
  cm* c = cm::thecm;
  *rc = 0;
  if (c == nullptr) return false;
  dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
           requester, static_cast<int>(begin), static_cast<int>(end));
  if (existing != nullptr)
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: existing_res->reservation_id = %s\n",
             existing->id().c_str());
  // The word counts only when it stands alone; beside other names it is looked up as a host name.
  if (hosts.size() == 1 && hosts[0] == "all") {
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: All available machines are requested: %d machines are on the "
             "serverpath.\n",
             c->serverpath.count());
    const int n = gatherMachinesAvailableForReservation(begin, end, existing, requester);
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d machines are currently available.\n", n);
    // Stops here for an empty result, since asking for the first 0 machines would succeed with
    // nothing selected.
    if (n <= 0) return false;
    return selectMachinesForReservation(n, out);
  }
  dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d machine name(s) are in the specified hostlist.\n",
           static_cast<int>(hosts.size()));
  std::vector<cmMachine*> picked;
  int unusable = 0;
  for (const string& name : hosts) {
    Machine* found = Machine::find_machine(name.c_str());
    // A machine known to the cluster but not kept as a cmMachine has no rating, so it is treated
    // as unknown; its reference still has to be given back.
    auto* m = dynamic_cast<cmMachine*>(found);
    if (m == nullptr) {
      if (found != nullptr) found->rel_ref(QV_FUNC_NAME);
      *rc = RESERVATION_HOST_UNKNOWN;
      dprintfx(D_RESERVATION,
               "RES: selectMachinesForReservation: %s in the specified hostlist is not found in the Qorvane cluster.\n",
               name.c_str());
      unusable++;
      if (allowance == 0) break;
      continue;
    }
    const int rating = m->availableForReservation(begin, end, existing, requester);
    // Two different refusals: a rating of 0 means the host is not allowed for reservations, while
    // a rating above 0 but under the requester's level is reported as too few nodes.
    if (rating < requester) {
      *rc = rating == 0 ? RESERVATION_HOST_NOT_ALLOWED : RESERVATION_NOT_ENOUGH_NODES;
      dprintfx(D_RESERVATION,
               "RES: selectMachinesForReservation: %s in the specified hostlist is not available for reservation.\n",
               name.c_str());
      m->rel_ref(QV_FUNC_NAME);
      unusable++;
      // With an allowance the walk goes on, so the caller gets every named machine still
      // usable; without one the first unusable name decides.
      if (allowance == 0) break;
      continue;
    }
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s has been selected.\n", name.c_str());
    picked.push_back(m);  // keeps the find's reference
  }
  // Names never examined (the walk ended early) count as unavailable too.
  unusable = static_cast<int>(hosts.size()) - static_cast<int>(picked.size());
  // With 4 names, an allowance of 1 and one bad host, 3 are picked and 1 is within the allowance.
  // With an allowance of 0 and the second name bad, the walk ends there: 1 is picked, 3 count as
  // unusable, and the call fails.
  if (unusable <= allowance) {
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: Enough machines are available: %d machine(s) from the specified "
             "hostlist have been selected. %d not available (%d allowed).\n",
             static_cast<int>(picked.size()), unusable, allowance);
    // The new reference is taken before the find's is dropped, so the count can't touch zero in
    // between.
    for (cmMachine* m : picked) {
      m->get_ref("selectMachinesForReservation");
      out->push_back(m);
      m->rel_ref(QV_FUNC_NAME);
    }
    return true;
  }
  dprintfx(D_ALWAYS,
           "RES: selectMachinesForReservation: Not enough machines are available: %d machines in the specified "
           "hostlist are not available (%d allowed).\n",
           unusable, allowance);
  // On failure nothing reaches out, so the references gathered on the way are given back here.
  for (cmMachine* m : picked) m->rel_ref(QV_FUNC_NAME);
  return false;
}

// ---- MakeReservation (123) ----------------------------------------------------------------------

MakeReservationInboundTransaction::MakeReservationInboundTransaction(QvStream& stream, Machine* machine)
    : MakeReservationInboundTransaction(stream, machine, cm::thecm) {}

// Gives back whatever the request got hold of, however far it came: each member is either unset or
// holds one reference. By now do_command has ended and its hold on the queues with it, so the
// negotiator thread is tapped without that lock.
MakeReservationInboundTransaction::~MakeReservationInboundTransaction() {
  for (cmMachine* m : selected_) m->rel_ref("selectMachinesForReservation");
  selected_.clear();
  if (step_ != nullptr) step_->rel_ref("MakeReservationInboundTransaction");
  if (req_ != nullptr) req_->rel_ref("MakeReservationInboundTransaction");
  if (cm* c = cm_) c->tapNegotiatorThread();
}

// Turns the stream around from reading to writing and sends the code as a record of its own. A
// failed send shows only in status_.
void MakeReservationInboundTransaction::answer(int code) {
  QvStream& s = *stream_;
  s.encode();
  int v = code;
  status_ = s.route(v) && s.endofrecord(1);
}

bool MakeReservationInboundTransaction::peerIsClusterSchedd() const {
  return resv_cmd::peerIsClusterSchedd(identity());
}

// True when the peer identified itself as a daemon and its machine is known to the cluster as a
// schedd. A missing identity, an unknown host or a machine of another kind all give false.
bool resv_cmd::peerIsClusterSchedd(const Identity* id) {
  if (id == nullptr || !id->isDaemon()) return false;
  Machine* m = Machine::find_machine(id->peerMachine().name.c_str());
  if (m == nullptr) return false;
  auto* q = dynamic_cast<QvMachine*>(m);
  // Worked out before the reference is dropped, since q is the same object as m.
  const bool schedd = q != nullptr && (q->scheddHost() != 0 || q->scheddState() == 0);
  m->rel_ref(QV_FUNC_NAME);
  return schedd;
}

// The cheap refusals come first: scheduler, then sender, then the reading of the request. A
// refused sender is answered without its request being decoded.
void MakeReservationInboundTransaction::do_command() {
  dprintfx(D_RESERVATION, "RES: Got MakeReservationCmd from Schedd\n");
  const int type = schedulerType();
  if (type != SCHED_BACKFILL) {
    dprintfx(D_RESERVATION, "RES: MakeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(RESERVATION_WRONG_SCHEDULER), schedulerName(type));
    answer(rc_ = RESERVATION_WRONG_SCHEDULER);
    return;
  }
  // The request's owner and administrator flag are the schedd's word: only a schedd of the
  // cluster may give it.
  if (!peerIsClusterSchedd()) {
    const Identity* id = identity();
    dprintfx(D_ALWAYS,
             "RES: MakeReservationCmd: refused: the request did not come from a schedd of the cluster (%s).\n",
             id != nullptr ? id->peerMachine().name.c_str() : "no identity");
    answer(rc_ = RESERVATION_NO_PERMISSION);
    return;
  }
  if (receiveRequestfromSchedd() != 0) {
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
    answer(rc_ = RESERVATION_COMM_FAILED);
    return;
  }
  cm* c = cm_;
  if (c == nullptr) {
    answer(rc_ = RESERVATION_NO_STORAGE);
    return;
  }
  // Held until the function returns. Released between the steps, another request could take the
  // same id, the last free place under a limit or the same machines.
  cm::QueuesHold hold(*c, "MakeReservationInboundTransaction::do_command");
  // Each step runs only if the one before returned 0, and later ones rely on it: makeReservation
  // uses the user and group records found by checkLimits and the machines chosen by
  // selectMachines.
  rc_ = checkRequest();
  if (rc_ == 0) rc_ = checkLimits();
  if (rc_ == 0) rc_ = selectMachines();
  if (rc_ == 0) rc_ = makeReservation();
  // Only failures are answered here. After a success makeReservation has already sent the 0, and a
  // second answer would put an extra record on the stream.
  if (rc_ != 0) {
    // A request for an id that exists is answered as a success, so a schedd that repeats its
    // request gets 0. checkRequest returns an error for it only to stop the chain before a second
    // reservation is made.
    if (duplicate_) {
      rc_ = 0;
      dprintfx(D_RESERVATION, "RES: MakeReservationCmd: reservation %s is already created.\n", id_.c_str());
    } else {
      dprintfx(D_RESERVATION, "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
               id_.c_str(), rc_, reservation_rc(rc_));
    }
    answer(rc_);
  }
}

int MakeReservationInboundTransaction::receiveRequestfromSchedd() {
  QvStream& s = *stream_;
  s.decode();
  ElementPtr e = Element::route_decode(s);
  // The cast gives null both when nothing could be decoded and when the element is of another
  // type, so one check covers both.
  QvMakeReservationParms* p = element_cast<QvMakeReservationParms>(e).release();
  if (p == nullptr) {
    dprintfx(D_ALWAYS,
             "RES: MakeReservationInboundTransaction::receiveRequestfromSchedd: Cannot receive reservation request.\n");
    return -1;
  }
  // Kept for the whole transaction, because the later steps read the request through req_; the
  // destructor gives it back.
  p->get_ref("MakeReservationInboundTransaction");
  req_ = p;
  id_ = req_->reservationId();
  dprintfx(D_RESERVATION,
           "RES: MakeReservationCmd: MakeReservationInboundTransaction::receiveRequestfromSchedd: Received request to "
           "make reservation %s\n",
           id_.c_str());
  return 0;
}

// Checks the request's own data and its timing, without regard to limits or machines. The
// duplicate check comes first, so a repeated request is recognised even if its start has become
// too close in the meantime.
int MakeReservationInboundTransaction::checkRequest() {
  cm* c = cm_;
  string id = id_;
  if (cmReservation* there = c->global_reservation_path.find(&id)) {
    dprintfx(D_RESERVATION,
             "RES: MakeReservationInboundTransaction::checkRequest: The requested reservation ID is duplicate of "
             "existing reservation %s: owner=%s, start_time=%s",
             there->id().c_str(), there->owner().c_str(), ctimeText(there->startTime()).c_str());
    there->rel_ref(QV_FUNC_NAME);
    duplicate_ = true;
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  const QvMakeReservationParms& r = *req_;
  if (r.startTime <= 0 || r.duration <= 0) return RESERVATION_REQUEST_DATA_NOT_VALID;
  // The end is the start and the duration added: one past the last second there is would
  // overflow it.
  if (r.duration > std::numeric_limits<int64_t>::max() - r.startTime) return RESERVATION_REQUEST_DATA_NOT_VALID;
  // The cast folds both bounds into one test: 0 to 3 pass, while -1 becomes a huge unsigned number
  // and is refused.
  if (static_cast<unsigned>(r.mode) > 3u) return RESERVATION_REQUEST_DATA_NOT_VALID;
  if (r.owner.length() == 0 || r.ownerGroup.length() == 0 || r.scheddHost.length() == 0) {
    dprintfx(D_RESERVATION,
             "RES: MakeReservationInboundTransaction::checkRequest: owner=%s, group=%s, schedd_host=%s: a name is "
             "missing.\n",
             r.owner.c_str(), r.ownerGroup.c_str(), r.scheddHost.c_str());
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // Each way of choosing needs its own data. A type that is none of the three passes here, then
  // selects nothing in selectMachines and is refused there as too few nodes.
  if ((r.dataType == QvMakeReservationParms::BY_NODE && r.nodeCount <= 0) ||
      (r.dataType == QvMakeReservationParms::BY_HOSTLIST && r.hosts.empty()) ||
      (r.dataType == QvMakeReservationParms::BY_JOBSTEP && r.stepId.length() == 0))
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  const int64_t now = qv_time();
  // Configured in minutes and compared in seconds, so 5 becomes 300. It is widened before the
  // multiplication, which could overflow an int. The setup time below is used as seconds directly.
  const int64_t advance = static_cast<int64_t>(configInt("RESERVATION_MIN_ADVANCE_TIME")) * 60;
  const int64_t setup = configInt("RESERVATION_SETUP_TIME");
  if (advance < 0 || now + advance < advance) return RESERVATION_REQUEST_DATA_NOT_VALID;
  // Both the start and the beginning of the setup must still be reachable. With now at 1000, an
  // advance of 300 and a setup of 900, a start at 1300 meets the first condition, but its setup
  // would begin at 400; the earliest start accepted is 1900.
  if (r.startTime < now + advance || r.startTime - setup < now) {
    dprintfx(
        D_RESERVATION,
        "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME "
        "= %d, RESERVATION_SETUP_TIME = %d, current_time = %d, start_time = %d\n",
        static_cast<int>(advance / 60), static_cast<int>(setup), static_cast<int>(now), static_cast<int>(r.startTime));
    return RESERVATION_TOO_CLOSE;
  }
  return 0;
}

// A negative limit means that none is set, and 0 allows nothing. Counts are checked before
// durations, so a user who has reached the count hears of that first.
int MakeReservationInboundTransaction::checkLimits() {
  cm* c = cm_;
  const QvMakeReservationParms& r = *req_;
  const int clusterMax = configInt("max_reservations");
  // Reaching the limit is already too much, since the new reservation would be one more: with a
  // maximum of 10, the tenth is made while 9 exist and the eleventh is refused.
  if (clusterMax >= 0 && cmReservation::cur_total_reservations.load() >= clusterMax) return RESERVATION_LIMIT_EXCEEDED;
  // Both records are kept in members, because makeReservation passes them on to the new
  // reservation.
  user_ = c->do_get_user(r.owner.c_str());
  group_ = c->do_get_group(r.ownerGroup.c_str());
  if (user_->max_reservations >= 0 && user_->cur_reservations >= user_->max_reservations)
    return RESERVATION_USER_LIMIT_EXCEEDED;
  if (group_->max_reservations >= 0 && group_->cur_reservations >= group_->max_reservations)
    return RESERVATION_GROUP_LIMIT_EXCEEDED;
  if (user_->max_reservation_duration >= 0 && user_->max_reservation_duration < r.duration) {
    dprintfx(D_RESERVATION, "RES: MakeReservationCmd: duration %d exceeds max_reservation_duration %d of user %s.\n",
             r.duration, user_->max_reservation_duration, r.owner.c_str());
    return RESERVATION_TOO_LONG;
  }
  if (group_->max_reservation_duration >= 0 && group_->max_reservation_duration < r.duration) {
    dprintfx(D_RESERVATION, "RES: MakeReservationCmd: duration %d exceeds max_reservation_duration %d of group %s.\n",
             r.duration, group_->max_reservation_duration, r.ownerGroup.c_str());
    return RESERVATION_TOO_LONG;
  }
  // Reservations have to be granted by a count on the user or the group. A user at -1 in a group
  // with a limit of 5 may go on; with -1 on both nobody has granted anything. Standing last, this
  // check is reached only if no duration limit was exceeded.
  if (user_->max_reservations < 0 && group_->max_reservations < 0) return RESERVATION_NO_PERMISSION;
  return 0;
}

// Fills selected_ by count, by host list or by a job step, and turns an empty selection into an
// error, so that 0 means at least one machine.
int MakeReservationInboundTransaction::selectMachines() {
  const QvMakeReservationParms& r = *req_;
  int rc = 0;
  // The machines are needed from the setup on, not just from the start: a start at 10000 with a
  // setup of 300 and a duration of 600 asks for 9700 to 10600.
  const int64_t begin = r.startTime - configInt("RESERVATION_SETUP_TIME");
  const int64_t end = r.startTime + r.duration;
  const int who = r.isAdmin != 0 ? kAdminLevel : kUserLevel;
  switch (r.dataType) {
    case QvMakeReservationParms::BY_NODE:
      // Gathering has to come directly before the selection, which reads the shared path. The
      // selection's result is not looked at here; an empty selected_ after the switch tells of its
      // failure.
      gatherMachinesAvailableForReservation(begin, end, nullptr, who);
      selectMachinesForReservation(r.nodeCount, &selected_);
      break;
    case QvMakeReservationParms::BY_HOSTLIST:
      // The allowance is 0: a single unusable name fails the request, and rc then says why.
      selectMachinesForReservation(r.hosts, &rc, begin, end, nullptr, who, 0, &selected_);
      break;
    case QvMakeReservationParms::BY_JOBSTEP: {
      string key = r.stepId;
      step_ = cm_->global_steppath.find(&key);
      if (step_ == nullptr) {
        rc = RESERVATION_JOBSTEP_NOT_FOUND;
        break;
      }
      // Swaps the find's reference for one that lasts as long as the transaction, since
      // makeReservation binds this step later; the new one is taken before the old is dropped.
      step_->get_ref("MakeReservationInboundTransaction");
      step_->rel_ref(QV_FUNC_NAME);
      // Owner and state are read and the placement is made under one lock, so the step can't
      // change between the test and its use.
      Step::writeLock(step_, QV_FUNC_NAME);
      // Ownership is tested before the state, so a stranger isn't told whether the step is idle.
      if (r.isAdmin == 0 && !step_->isOwner(r.owner.c_str())) {
        rc = RESERVATION_NO_PERMISSION;
      } else if (!step_->isIdleLike()) {
        rc = RESERVATION_JOBSTEP_NOT_IDLE;
      } else {
        gatherMachinesAvailableForReservation(begin, end, nullptr, who);
        selectMachinesForReservation(step_, &selected_);
      }
      Step::unlock(step_, QV_FUNC_NAME);
      break;
    }
    default: break;
  }
  // Covers the paths that leave rc at 0 and select nothing. A more exact code set above is kept.
  if (selected_.empty() && rc == 0) rc = RESERVATION_NOT_ENOUGH_NODES;
  dprintfx(D_RESERVATION, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", rc, reservation_rc(rc));
  return rc;
}

// Builds the reservation, answers, files it and then binds the step that chose it. The steps
// before have checked everything, so it returns 0 on its only path.
int MakeReservationInboundTransaction::makeReservation() {
  const QvMakeReservationParms& r = *req_;
  auto* res = new cmReservation();
  // Own reference, so that the object stays valid through the logging at the end, whatever filing
  // it does to the count.
  res->get_ref(QV_FUNC_NAME);
  res->writeLock(QV_FUNC);
  res->setId(r.scheddHost, r.number);
  res->setOwner(r.owner);
  res->setGroup(r.ownerGroup);
  res->setReservationStartTime(r.startTime);
  res->setReservationSetupTime(r.startTime - configInt("RESERVATION_SETUP_TIME"));
  res->setReservationDuration(r.duration);
  res->setMode(r.mode);
  res->changeUsers(r.users);
  res->changeGroups(r.groups);
  // The base class is named on purpose here: a call written this way does not go to an override.
  res->Reservation::setReservationStatus(Reservation::WAITING);
  res->reservationLastModifiedBy(r.owner);
  res->unlock(QV_FUNC);
  res->addMachines(selected_);
  res->initializeCM(user_, group_);
  // The success is answered before the filing and binding, and do_command sends nothing more for a
  // result of 0.
  answer(0);
  sendReservationData(res);
  // Filing makes the reservation known by its id and binds steps that were already waiting for
  // that id.
  enqueue_reservation(res, false);
  if (cm* c = cm_) c->cycle_wanted.store(1);
  // Must follow the filing: the step is filed again asking for this id, and a reservation not
  // found then would send it to orphanpath.
  if (step_ != nullptr) bindStepsToNewReservation(step_, res->id(), "MakeReservationCmd");
  string text;
  res->to_string(text);
  dprintfx(D_RESERVATION, "%s", text.c_str());
  res->rel_ref(QV_FUNC_NAME);
  return 0;
}

// ---- JobBind (126) ------------------------------------------------------------------------------

JobBindInboundTransaction::JobBindInboundTransaction(QvStream& stream, Machine* machine)
    : JobBindInboundTransaction(stream, machine, cm::thecm) {}

// Runs after do_command has let go of the queues, and on the refused paths too, where nothing was
// changed.
JobBindInboundTransaction::~JobBindInboundTransaction() {
  if (cm* c = cm_) c->tapNegotiatorThread();
}

// Keeps the code beside the result of the send, so the outcome stays known even if the reply could
// not be delivered.
void JobBindInboundTransaction::answer(int code) {
  rc_ = code;
  status_ = reply(code);
}

// Settles everything that concerns the request as a whole, answers once, and then hands each step
// to rebind(). After the answer a step can only be ignored with a line in the log.
void JobBindInboundTransaction::do_command() {
  dprintfx(D_RESERVATION, "RES: Got JobBindCmd from API\n");
  const int type = schedulerType();
  if (type != SCHED_BACKFILL) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(RESERVATION_WRONG_SCHEDULER), schedulerName(type));
    answer(RESERVATION_WRONG_SCHEDULER);
    return;
  }
  auto* p = new QvBindParms;
  p->get_ref(QV_FUNC_NAME);
  if (!decodeRequest(p)) {
    dprintfx(D_ALWAYS, "RES: %s: Error found processing JobBindCmd command.\n",
             reservation_rc(RESERVATION_COMM_FAILED));
    p->rel_ref(QV_FUNC_NAME);
    answer(RESERVATION_COMM_FAILED);
    return;
  }
  // What is needed is copied out here, so the parms can be given back at once and the many returns
  // below need no clean-up for them.
  const string rid = p->reservationId;
  const bool unbind = p->unbind != 0;
  const std::vector<string> words = p->stepList;
  p->rel_ref(QV_FUNC_NAME);
  // One list carries both forms: a word that names a known step is that step, any other is
  // taken for a whole job.
  CmUserCmdSource& src = source();
  for (const string& w : words) {
    // The step is looked up only to learn whether it exists. So hostA.1.0 goes to the step list if
    // it is known, while hostA.1, or a step that is gone, goes to the job list and may match
    // nothing there.
    if (Step* s = src.findStep(w)) {
      s->rel_ref(QV_FUNC_NAME);
      stepList.push_back(w);
    } else {
      jobList.push_back(w);
    }
  }
  const string requester = requesterText();
  const bool admin = requesterIsAdministrator() != 0;
  dprintfx(D_RESERVATION, "RES: JobBindCmd: requester %s, administrator %d, %d job(s), %d step(s).\n",
           requester.c_str(), admin ? 1 : 0, static_cast<int>(jobList.size()), static_cast<int>(stepList.size()));
  // An unbind names no reservation, so it skips all checks on one; its permission is judged for
  // each step in rebind().
  if (unbind) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Unbind Request\n");
  } else {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Bind Request to Reservation %s\n", rid.c_str());
    if (rid.length() == 0) {
      answer(RESERVATION_NOT_EXIST);
      return;
    }
    cmReservation* r = find_reservation(rid);
    if (r == nullptr) {
      dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: Reservation %s does not exist.\n",
               reservation_rc(RESERVATION_NOT_EXIST), rid.c_str());
      answer(RESERVATION_NOT_EXIST);
      return;
    }
    // State and permission are read under one lock, so they belong to the same moment. Both are
    // copied to locals, because the reference is dropped right after.
    r->readLock(QV_FUNC);
    const int state = r->state();
    const bool may = admin || r->canUse(requester);
    r->unlock(QV_FUNC);
    r->rel_ref(QV_FUNC_NAME);
    // The state is tested before the permission, so a cancelled or completed reservation is
    // reported as such to everybody.
    if (state == Reservation::CANCEL || state == Reservation::COMPLETE) {
      dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n",
               reservation_rc(RESERVATION_WRONG_STATE), rid.c_str(), Reservation::stateName(state));
      answer(RESERVATION_WRONG_STATE);
      return;
    }
    if (!may) {
      dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
               reservation_rc(RESERVATION_NO_PERMISSION), requester.c_str(), rid.c_str());
      answer(RESERVATION_NO_PERMISSION);
      return;
    }
  }
  std::vector<Step*> steps;
  // Both scans append to the same list, and each step in it carries a reference that has to be
  // given back, as the loop below or release_refs does.
  if (!jobList.empty()) scan_cmdjoblist(&steps);
  if (!stepList.empty()) scan_cmdsteplist(&steps);
  dprintfx(D_RESERVATION, "RES: JobBindCmd: step_list contains %d step(s).\n", static_cast<int>(steps.size()));
  // Words that matched neither a step nor a job show up only here, as an empty list. If at least
  // one word matched, the unknown ones don't fail the request.
  if (steps.empty()) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: step_list is empty.\n",
             reservation_rc(RESERVATION_REQUEST_DATA_NOT_VALID));
    answer(RESERVATION_REQUEST_DATA_NOT_VALID);
    return;
  }
  answer(0);
  cm* c = cm_;
  if (c == nullptr) {
    release_refs(&steps);
    return;
  }
  // Taken after the answer, so the command doesn't wait for the queues, and held over the whole
  // loop, so the steps of one request are moved together.
  cm::QueuesHold hold(*c, "JobBindInboundTransaction::do_command");
  for (Step* st : steps) {
    if (auto* s = dynamic_cast<cmStep*>(st)) {
      // The queues are locked before the step, and both stay locked through rebind(), which takes
      // the step off its paths and files it again.
      Step::writeLock(s, QV_FUNC_NAME);
      dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s\n", s->id().c_str());
      rebind(s, rid, unbind, requester, admin);
      Step::unlock(s, QV_FUNC_NAME);
    }
    // Outside the cast's branch, because every entry carries a reference, also one that isn't a
    // cmStep and was passed over.
    st->rel_ref(QV_FUNC_NAME);
  }
  steps.clear();
}

// Moves one step under the queues' lock and the step's write lock. Each refusal comes before the
// step is taken off its queues, so an ignored step keeps its place and its ids.
void JobBindInboundTransaction::rebind(cmStep* s, const string& rid, bool unbind, const string& requester, bool admin) {
  cm* c = cm_;
  c->assertQueuesLocked();  // do_command holds "Update Queues"
  const string sid = s->id();
  if (!admin && !s->isOwner(requester.c_str())) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n", requester.c_str(),
             sid.c_str());
    return;
  }
  if (unbind) {
    // A step on orphanpath has a requested id and no bound one, and it can be unbound as well;
    // only with both empty is there nothing to do. The step's state doesn't matter for an unbind,
    // so a running step can lose its reservation.
    if (s->reservationId.length() == 0 && s->requestedReservationId.length() == 0) {
      dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is ignored.\n",
               sid.c_str());
      return;
    }
  } else if (!s->isIdleLike()) {
    dprintfx(D_RESERVATION,
             "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind request is ignored.\n", sid.c_str(),
             s->stateName());
    return;
  } else if (s->reservationId == rid) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is ignored.\n",
             sid.c_str(), rid.c_str());
    return;
  }
  // Remembered now, since unbinding clears the id that the last line needs to know about.
  const bool wasBound = s->reservationId.length() > 0;
  // Taken off before the ids change: filing chooses the paths by them, so the step has to leave
  // its old places while they still match.
  c->dequeue_step(s);
  unbind_step(s);
  // Asked for rather than set: filing binds the step only when its owner may use the
  // reservation (an administrator's request gives no right to the step's owner).
  if (!unbind) s->requestedReservationId = rid;
  // Decides where the step goes: to the reservation if it asks for one its owner may use, to
  // orphanpath if it can't have it, or to the ordinary queues when it asks for none.
  c->add_step_queue(s);
  dprintfx(D_RESERVATION, "RES: Queues after JobBindInboundTransaction::do_command:\n");
  c->show_queues(s);
  c->cycle_wanted.store(1);
  // A step bound now got its order from bind_step; one unbound, or taken from a reservation
  // and left waiting for another, is told it is bound to none.
  if (s->reservationId.length() == 0 && (unbind || wasBound)) sendJobBindInfo(s);
}

// ---- QueryReservations (127) --------------------------------------------------------------------

void QueryReservationsInboundTransaction::do_command() {
  // Collects the reservations under references, filters them and sends a count followed by the
  // reservations. There is no check of the scheduler here, unlike in the commands that change
  // something.
  dprintfx(D_RESERVATION, "RES: Got QueryReservationsCmd\n");
  QueryParms* p = new QueryParms;
  p->get_ref(QV_FUNC_NAME);
  // A request that can't be read still gets an answer: the flags become 0 and the filter below
  // keeps nothing, so the reply is a count of 0.
  const int ok = decodeRequest(p);
  const int flags = ok ? p->flags : 0;
  const std::vector<string> ids = p->lists[QueryParms::RESERVATIONS];
  // A list is taken over only if its flag is set; names sent without the flag become an empty list
  // and don't narrow the query.
  const std::vector<string> users =
      (flags & QueryParms::QUERY_USER) ? p->lists[QueryParms::USERS] : std::vector<string>();
  const std::vector<string> groups =
      (flags & QueryParms::QUERY_GROUP) ? p->lists[QueryParms::GROUPS] : std::vector<string>();
  const std::vector<string> hosts = (flags & kQueryHost) ? p->lists[QueryParms::HOSTS] : std::vector<string>();
  p->rel_ref(QV_FUNC_NAME);
  if (!ok) dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: the request could not be read.\n");
  if (flags & QueryParms::QUERY_ALL) {
    dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_ALL\n");
  } else if (flags & kQueryIds) {
    dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: %d reservations are on the list\n",
             static_cast<int>(ids.size()));
  } else {
    if (flags & kQueryHost)
      dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list\n",
               static_cast<int>(hosts.size()));
    if (flags & QueryParms::QUERY_USER)
      dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n",
               static_cast<int>(users.size()));
    if (flags & QueryParms::QUERY_GROUP)
      dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
               static_cast<int>(groups.size()));
  }
  std::vector<cmReservation*> all;
  if (cm* c = cm::thecm) {
    c->global_reservation_path.scan(
        [](cmReservation* r, void* out, void*) {
          // The reference keeps the reservation alive once the scan has ended, since filtering and
          // sending happen later.
          r->get_ref("QueryReservationsInboundTransaction");
          static_cast<std::vector<cmReservation*>*>(out)->push_back(r);
        },
        &all, nullptr);
  }
  std::vector<cmReservation*> kept;
  for (cmReservation* r : all) {
    bool keep = false;
    if (ok) {
      r->readLock(QV_FUNC);
      // A list of ids goes before QUERY_ALL: with both flags set only the listed ones are kept,
      // although the log above names QUERY_ALL.
      if (flags & kQueryIds)
        keep = std::find(ids.begin(), ids.end(), r->id()) != ids.end();
      else if (flags & QueryParms::QUERY_ALL)
        keep = true;
      else
        keep = r->selectReservation(users, groups, hosts);
      r->unlock(QV_FUNC);
    }
    if (keep) {
      // The reference moves along with the pointer and is given back after sending; reservations
      // not kept lose theirs at once.
      kept.push_back(r);
    } else {
      dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
               r->id().c_str());
      r->rel_ref("QueryReservationsInboundTransaction");
    }
  }
  QvStream& s = *stream_;
  s.encode();
  // The count is a record of its own, so the receiver knows what follows: for 2 reservations it
  // reads the 2 and then one record with both, for 0 nothing more.
  int n = static_cast<int>(kept.size());
  status_ = s.route(n) && s.endofrecord(1);
  if (n > 0) {
    {
      RouteWordScope scope(s, kRouteWord);
      for (cmReservation* r : kept) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: send reservation %s to API.\n", r->id().c_str());
        // Locked while it is written, so the receiver doesn't get a reservation in the middle of a
        // change.
        r->readLock(QV_FUNC);
        Element* e = r;
        // After a first failure nothing more is written, but the loop runs on so that each lock
        // taken is released.
        if (status_ && !s.route(e)) {
          dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n", r->id().c_str());
          status_ = 0;
        }
        r->unlock(QV_FUNC);
      }
    }
    if (status_ && !s.endofrecord(1)) {
      dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
      status_ = 0;
    }
  }
  for (cmReservation* r : kept) r->rel_ref("QueryReservationsInboundTransaction");
}

// ---- RemoveReservation (125) ----------------------------------------------------------------

void RemoveReservationInboundTransaction::do_command() {
  // Works in two parts: the reservations are chosen and referenced first, then cancelled one by
  // one under the queues' lock. Permission is judged in the second part.
  dprintfx(D_RESERVATION, "RES: Got RemoveReservationCmd from API\n");
  const int type = schedulerType();
  if (type != SCHED_BACKFILL) {
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(RESERVATION_WRONG_SCHEDULER), schedulerName(type));
    status_ = reply(RESERVATION_WRONG_SCHEDULER);
    return;
  }
  auto* p = new QvRemoveReservationParms;
  p->get_ref(QV_FUNC_NAME);
  if (!decodeRequest(p)) {
    dprintfx(D_ALWAYS, "Error found processing RemoveReservationCmd.\n");
    p->rel_ref(QV_FUNC_NAME);
    status_ = reply(RESERVATION_COMM_FAILED);
    return;
  }
  // Sent as soon as the request is readable. An unknown id, a missing permission or a reservation
  // already cancelled therefore still gives 0 and is told only in the log.
  status_ = reply(0);
  const std::vector<string> ids = p->ids;
  const std::vector<string> users = p->users;
  const std::vector<string> groups = p->groups;
  const std::vector<string> hosts = p->hosts;
  p->rel_ref(QV_FUNC_NAME);
  const string requester = requesterText();
  const bool admin = requesterIsAdministrator() != 0;
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: requester %s, administrator %d.\n", requester.c_str(),
           admin ? 1 : 0);
  cm* c = cm::thecm;
  if (c == nullptr) return;
  std::vector<cmReservation*> chosen;
  // With no ids the users, groups and hosts choose. The single word "all" takes every reservation
  // and leaves those filters aside.
  if (ids.empty() || (ids.size() == 1 && ids[0] == "all")) {
    std::vector<cmReservation*> all;
    c->global_reservation_path.scan(
        [](cmReservation* r, void* out, void*) {
          r->get_ref("RemoveReservationInboundTransaction");
          static_cast<std::vector<cmReservation*>*>(out)->push_back(r);
        },
        &all, nullptr);
    for (cmReservation* r : all) {
      // True at this point only for "all", which then needs no look into the reservation.
      bool keep = !ids.empty();
      if (!keep) {
        r->readLock(QV_FUNC);
        keep = r->selectReservation(users, groups, hosts);
        r->unlock(QV_FUNC);
      }
      if (keep)
        chosen.push_back(r);
      else
        r->rel_ref("RemoveReservationInboundTransaction");
    }
  } else {
    for (const string& id : ids) {
      string key = id;
      cmReservation* r = c->global_reservation_path.find(&key);
      // One unknown id doesn't stop the others; it is logged and passed over.
      if (r == nullptr) {
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Reservation %s does not exist.\n", id.c_str());
        continue;
      }
      // The new reference comes before the find's is dropped, so both branches leave entries that
      // the last loop can release in the same way.
      r->get_ref("RemoveReservationInboundTransaction");
      r->rel_ref(QV_FUNC_NAME);
      chosen.push_back(r);
    }
  }
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n",
           static_cast<int>(chosen.size()));
  cm::QueuesHold hold(*c, "RemoveReservationInboundTransaction::do_command");
  for (cmReservation* r : chosen) {
    // Read under the hold, so an id given twice is harmless to the queues: the first pass cancels
    // it and the second sees CANCEL and ignores it.
    const int state = r->state();
    if (state == Reservation::CANCEL || state == Reservation::COMPLETE) {
      dprintfx(D_RESERVATION,
               "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is ignored.\n",
               r->id().c_str(), Reservation::stateName(state));
    } else if (admin || r->owner() == requester) {
      // The setup, start and end queues must let go of the reservation before it is cancelled, or
      // one of them could still act on it. NOTOK just means it wasn't on that queue, as when its
      // setup has already passed.
      const char* a = c->reservationSetupQueue.dequeue(r) ? "OK" : "NOTOK";
      const char* b = c->reservationStartQueue.dequeue(r) ? "OK" : "NOTOK";
      const char* e = c->reservationEndQueue.dequeue(r) ? "OK" : "NOTOK";
      const char* d = c->active_reservation_path.dequeue(r) ? "OK" : "NOTOK";
      dprintfx(D_RESERVATION,
               "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), start(%s), and end "
               "queues(%s) and active_reservation_path(%s).\n",
               r->id().c_str(), a, b, e, d);
      // The change to CANCEL raises the update count (once).
      r->setReservationStatus(Reservation::CANCEL);
      dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: the state of Reservation %s has been changed to CANCEL.\n",
               r->id().c_str());
      // The reservation isn't dropped here but waits on this queue for its removal. Until then its
      // id can still be found, and a bind to it is answered with the wrong state instead of not
      // existing.
      c->reservationRemoveQueue.enqueue(r);
    } else {
      dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
               requester.c_str(), r->id().c_str());
    }
    // Given back for each chosen entry, whether it was cancelled, ignored or refused.
    r->rel_ref("RemoveReservationInboundTransaction");
  }
}

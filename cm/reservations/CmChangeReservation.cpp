// ChangeReservation (124) from a command: see CmReservationCmds.h.
#include <algorithm>
#include <climits>
#include <ctime>

#include "cm/core/CmRecords.h"
#include "cm/reservations/CmReservationCmds.h"
#include "cm/core/cm.h"
#include "qvapi/api/Reservations.h"
#include "qvapi/thread/Timer.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/parms/QvChangeReservationParms.h"
#include "qvapi/stream/QvStream.h"

using resv_cmd::configInt;
using resv_cmd::ctimeText;
using resv_cmd::kAdminLevel;
using resv_cmd::kUserLevel;
using resv_cmd::schedulerName;
using resv_cmd::schedulerType;

namespace {

// How long a change by job step waits for the step to reach the negotiator.
constexpr int kStepWaitRounds = 10;
// The wait loop looks up to eleven times (rounds 0 to 10) with ten pauses of this length between
// the looks, so a step that never arrives costs the request about ten seconds.
constexpr int64_t kStepWaitMs = 1000;

// The blank-separated words of a list value.
std::vector<string> wordsOf(const string& list) {
  std::vector<string> out;
  const char* p = list.c_str();
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t') p++;
    const char* b = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') p++;
    // Trailing blanks leave an empty run at the end, and the test keeps it out of the result. With
    // " c1  c2 " the words are c1 and c2; an empty or all-blank list gives an empty vector, which
    // the later checks of user, group and host lists refuse.
    if (p > b) out.push_back(string(b, static_cast<int>(p - b)));
  }
  return out;
}

bool contains(const std::vector<string>& v, const string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// A list change of a kind: replace (the first kind), add (names not there yet are appended) or
// delete (the named ones leave).
std::vector<string> changedList(const std::vector<string>& now, int kind, int replaceKind,
                                const std::vector<string>& names) {
  // The kinds of one list must be consecutive codes for this to work: replaceKind, then add as
  // replaceKind + 1, then delete as replaceKind + 2. Any other kind returns the list as it was.
  if (kind == replaceKind) return names;
  std::vector<string> out = now;
  if (kind == replaceKind + 1) {
    // Each name is looked up in the growing result, not in the old list, so a name given twice is
    // appended once: u1 u2 with u2 u3 u3 added becomes u1 u2 u3.
    for (const string& n : names)
      if (!contains(out, n)) out.push_back(n);
  } else if (kind == replaceKind + 2) {
    out.erase(std::remove_if(out.begin(), out.end(), [&](const string& s) { return contains(names, s); }), out.end());
  }
  return out;
}

// Only for references held under this handler's label, as adopt and findMachine leave them. The
// vector is emptied, so a second call releases nothing twice.
void releaseAll(std::vector<cmMachine*>& v) {
  for (cmMachine* m : v) m->rel_ref("ChangeReservationInboundTransaction");
  v.clear();
}

// Takes over the selection's references under this handler's label.
void adopt(std::vector<cmMachine*>& from, std::vector<cmMachine*>* to) {
  // The new reference is taken before the selection's is dropped, so the machine stays referenced
  // throughout. Entries are appended to what the target already holds, and the source is cleared
  // at the end so that its references are not released again.
  for (cmMachine* m : from) {
    m->get_ref("ChangeReservationInboundTransaction");
    m->rel_ref("selectMachinesForReservation");
    to->push_back(m);
  }
  from.clear();
}

// Returns null both for an unknown name and for a machine that is not a cmMachine. Otherwise the
// caller owns one reference under the handler's label and must release it, or store the pointer in
// a vector that the destructor releases.
cmMachine* findMachine(const string& name) {
  Machine* found = Machine::find_machine(name.c_str());
  auto* m = dynamic_cast<cmMachine*>(found);
  if (m == nullptr) {
    if (found != nullptr) found->rel_ref("ChangeReservationInboundTransaction");
    return nullptr;
  }
  m->get_ref("ChangeReservationInboundTransaction");
  found->rel_ref("ChangeReservationInboundTransaction");
  return m;
}

// The steps bound to r that run on m.
int runningBoundSteps(cmReservation* r, cmMachine* m) {
  // The scan callback captures nothing and gets its context through the void pointer, so the
  // machine and the counter travel together in this struct. A step counts once, even if the
  // machine is listed several times in its run_mach.
  struct Walk {
    cmMachine* m;
    int n;
  } w{m, 0};
  r->resrunningstepspath.scan(
      [](cmStep* s, void* v, void*) {
        auto* walk = static_cast<Walk*>(v);
        if (std::find(s->run_mach.begin(), s->run_mach.end(), walk->m) != s->run_mach.end()) walk->n++;
      },
      &w, nullptr);
  return w.n;
}

// Null when there is no cm or no such step. A step that is found carries a reference that the
// caller has to release.
cmStep* findStep(const string& id) {
  cm* c = cm::thecm;
  if (c == nullptr) return nullptr;
  string key = id;
  return c->global_steppath.find(&key);  // with the lookup's reference
}

}  // namespace

// Every way out of the handler ends here, so the early returns in selectMachines may leave adopted
// machines and the step in the members. The negotiator thread is tapped after a refused request
// too; after a successful one it finds cycle_wanted already set by changeReservation.
ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {
  releaseAll(kept_);
  releaseAll(added_);
  releaseAll(toDelete_);
  if (res_ != nullptr) res_->rel_ref("ChangeReservationInboundTransaction");
  if (step_ != nullptr) step_->rel_ref("ChangeReservationInboundTransaction");
  if (cm* c = cm::thecm) c->tapNegotiatorThread();
}

// Keeps both the code sent and the outcome of sending it.
void ChangeReservationInboundTransaction::answer(int code) {
  rc_ = code;
  status_ = reply(code);
}

// Receives the request, then checks it, picks the machines and applies the change, stopping at the
// first nonzero code. Refusals are answered here, but success is answered inside
// changeReservation, because the reservation data has to follow the code.
void ChangeReservationInboundTransaction::do_command() {
  dprintfx(D_RESERVATION, "RES: Got ChangeReservationCmd from API\n");
  const int type = schedulerType();
  if (type != SCHED_BACKFILL) {
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(RESERVATION_WRONG_SCHEDULER), schedulerName(type));
    answer(RESERVATION_WRONG_SCHEDULER);
    return;
  }
  if (receiveRequestfromAPI() != 0) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
    answer(RESERVATION_COMM_FAILED);
    return;
  }
  cm* c = cm::thecm;
  if (c == nullptr) {
    answer(RESERVATION_NO_STORAGE);
    return;
  }
  // Taken only after the request has been received, since receiving may wait seconds for a job
  // step. It then spans the checks and the change, up to the return.
  cm::QueuesHold hold(*c, "ChangeReservationInboundTransaction::do_command");
  int rc = checkRequest();
  if (rc == 0) rc = checkLimits();
  if (rc == 0) rc = selectMachines();
  if (rc == 0) rc = changeReservation();
  if (rc != 0) {
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = %d(%s).\n",
             id_.c_str(), rc, reservation_rc(rc));
    answer(rc);
  }
}

// Sorts the changes of the request into members, one slot for each sort of change. Where two
// changes share a slot, such as a new start time and a shift of it, the later one wins. Returns -1
// only when the request can't be decoded or its lists don't match; unknown kinds are left for
// checkRequest to refuse.
int ChangeReservationInboundTransaction::receiveRequestfromAPI() {
  auto* p = new QvChangeReservationParms;
  p->get_ref(QV_FUNC_NAME);
  if (!decodeRequest(p)) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive request.\n");
    p->rel_ref(QV_FUNC_NAME);
    return -1;
  }
  // The four lists are parallel: entry i of each belongs to change i, and the kind decides which
  // of the three values is read. Unequal lengths would let the loop read past the end of the
  // shorter ones.
  const size_t n = p->kinds.size();
  if (p->intValues.size() != n || p->textValues.size() != n || p->listValues.size() != n) {
    dprintfx(D_ALWAYS,
             "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: the change lists of the request do "
             "not match.\n");
    p->rel_ref(QV_FUNC_NAME);
    return -1;
  }
  for (size_t i = 0; i < n; i++) {
    const int kind = p->kinds[i];
    const int v = p->intValues[i];
    const string& text = p->textValues[i];
    const string& list = p->listValues[i];
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: change %d: type %d, int %d, text \"%s\", list \"%s\"\n",
             static_cast<int>(i), kind, v, text.c_str(), list.c_str());
    switch (kind) {
      case RESERVATION_START_TIME:
      case RESERVATION_ADD_START_TIME:
        startKind_ = kind;
        startValue_ = v;
        break;
      case RESERVATION_DURATION:
      case RESERVATION_ADD_DURATION:
        durationKind_ = kind;
        durationValue_ = v;
        break;
      case RESERVATION_BY_NODE:
      case RESERVATION_ADD_NUM_NODE:
        nodeKind_ = kind;
        nodeCount_ = v;
        break;
      case RESERVATION_BY_HOSTLIST:
      case RESERVATION_ADD_HOSTS:
      case RESERVATION_DEL_HOSTS:
        nodeKind_ = kind;
        hosts_ = wordsOf(list);
        break;
      case RESERVATION_BY_JOBSTEP:
        nodeKind_ = kind;
        stepId_ = text;
        break;
      case RESERVATION_USERLIST:
      case RESERVATION_ADD_USERS:
      case RESERVATION_DEL_USERS:
        userListKind_ = kind;
        userList_ = wordsOf(list);
        break;
      case RESERVATION_GROUPLIST:
      case RESERVATION_ADD_GROUPS:
      case RESERVATION_DEL_GROUPS:
        groupListKind_ = kind;
        groupList_ = wordsOf(list);
        break;
      case RESERVATION_MODE_SHARED: shared_ = v; break;
      case RESERVATION_MODE_REMOVE_ON_IDLE: removeOnIdle_ = v; break;
      case RESERVATION_OWNER:
        ownerChange_ = 1;
        newOwner_ = text;
        break;
      case RESERVATION_GROUP:
        groupChange_ = 1;
        newGroup_ = text;
        break;
      default:
        // A job command file is submitted by the library, never sent here; anything else is
        // no change this handler knows.
        unservedKind_ = true;
        break;
    }
  }
  id_ = p->reservationId;
  p->rel_ref(QV_FUNC_NAME);
  // A step that does not turn up is no error here. selectMachines looks it up again and answers
  // RESERVATION_JOBSTEP_NOT_FOUND if it is still missing.
  if (nodeKind_ == RESERVATION_BY_JOBSTEP && stepId_.length() > 0) {
    // The step may still be on its way from its schedd: wait for it, before any lock.
    for (int round = 0; round <= kStepWaitRounds; round++) {
      if (cmStep* s = findStep(stepId_)) {
        dprintfx(D_RESERVATION, "RES: %s: Step %s is found at count %d.\n", QV_FUNC_NAME, stepId_.c_str(), round);
        // Only the step's presence matters at this point, so the reference is given back at once;
        // selectMachines takes its own later.
        s->rel_ref(QV_FUNC_NAME);
        break;
      }
      // Timer::delay lets go of thread control and the configuration hold for the wait: the
      // step's own arrival from its schedd needs them.
      if (round < kStepWaitRounds) Timer::delay(kStepWaitMs);
    }
  }
  dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Received request to change reservation %s\n", id_.c_str());
  return 0;
}

// Finds the reservation and keeps a reference in res_ for the later stages, then tests the request
// against its state, owner and current values. Also sets admin_ and requester_, which the time
// check, the machine selection and the final record of the change rely on.
int ChangeReservationInboundTransaction::checkRequest() {
  static const char* kWho = "RES: ChangeReservationInboundTransaction::checkRequest";
  cm* c = cm::thecm;
  string key = id_;
  res_ = c->global_reservation_path.find(&key);
  if (res_ == nullptr) {
    dprintfx(D_RESERVATION, "%s: Reservation %s does not exist.\n", kWho, id_.c_str());
    return RESERVATION_NOT_EXIST;
  }
  // Swaps the lookup's reference for one under the handler's label, which is the label the
  // destructor releases.
  res_->get_ref("ChangeReservationInboundTransaction");
  res_->rel_ref(QV_FUNC_NAME);
  if (unservedKind_) return RESERVATION_REQUEST_DATA_NOT_VALID;

  // The values are copied in one go under the read lock, so that all the tests below judge the
  // same state of the reservation without keeping it locked.
  res_->readLock(QV_FUNC);
  const int state = res_->state();
  const string owner = res_->owner();
  const string group = res_->group();
  const int64_t start = res_->startTime();
  const int64_t duration = res_->duration();
  const int64_t setupBegin = res_->setupTime();
  const std::vector<string> reserved = res_->reservedNodes();
  res_->unlock(QV_FUNC);

  auto wrongState = [&](const char* why) {
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s is in the %s state. %s\n",
             reservation_rc(RESERVATION_WRONG_STATE), id_.c_str(), Reservation::stateName(state), why);
    return RESERVATION_WRONG_STATE;
  };
  if (state == Reservation::CANCEL || state == Reservation::COMPLETE)
    return wrongState("Reservation can't be changed.");
  // Outside WAITING the start is fixed and the nodes can't be replaced or reduced by number.
  // Adding 2 nodes passes, while a count of -2 or 0 is refused; named hosts may still be added or
  // deleted.
  if (state != Reservation::WAITING) {
    if (startKind_ >= 0) return wrongState("Can't change start_time.");
    const bool allowed = nodeKind_ < 0 || nodeKind_ == RESERVATION_ADD_HOSTS || nodeKind_ == RESERVATION_DEL_HOSTS ||
                         (nodeKind_ == RESERVATION_ADD_NUM_NODE && nodeCount_ > 0);
    if (!allowed)
      return wrongState(
          "Can't change reserved nodes except to add/delete specified nodes or to add a number of nodes.");
  }
  admin_ = requesterIsAdministrator();
  requester_ = userName();
  const Identity* ident = identity();
  dprintfx(D_RESERVATION, "%s: Reservation %s: state=%s, owner=%s, start_time=%s", kWho, id_.c_str(),
           Reservation::stateName(state), owner.c_str(), ctimeText(start).c_str());
  dprintfx(D_RESERVATION, "%s: requester %s (uid %d), administrator %d.\n", kWho, requester_.c_str(),
           ident != nullptr ? static_cast<int>(ident->uid()) : -1, admin_);
  if (!admin_ && requester_ != owner) {
    dprintfx(D_RESERVATION, "%s: %s is neither the owner of reservation %s nor an administrator.\n", kWho,
             requester_.c_str(), id_.c_str());
    return RESERVATION_NO_PERMISSION;
  }

  int changes = 0;
  if (ownerChange_ > 0) {
    changes++;
    if (newOwner_.length() == 0) return RESERVATION_REQUEST_DATA_NOT_VALID;
    if (newOwner_ == owner) {
      dprintfx(D_RESERVATION, "%s: the new owner %s is the current owner: no change.\n", kWho, newOwner_.c_str());
      // A value of -1 makes the later "> 0" tests treat the request as having no owner change. It
      // also lets a plain owner name himself without being refused, since the administrator test
      // is only reached for a different name.
      ownerChange_ = -1;
      changes = 0;
    } else if (!admin_) {
      dprintfx(D_RESERVATION, "%s: only an administrator may change the owner of a reservation.\n", kWho);
      return RESERVATION_NO_PERMISSION;
    }
  }
  if (groupChange_ > 0) {
    changes++;
    if (newGroup_.length() == 0) return RESERVATION_REQUEST_DATA_NOT_VALID;
    if (newGroup_ == group) {
      dprintfx(D_RESERVATION, "%s: the new group %s is the current group: no change.\n", kWho, newGroup_.c_str());
      groupChange_ = -1;
      changes--;
    }
  }
  // Negative means that the mode was not mentioned; 0 turns it off and a positive value turns it
  // on. In ACTIVE_SHARED even a request for the mode already set is refused.
  if (shared_ >= 0) {
    if (state == Reservation::ACTIVE_SHARED) return wrongState("Can't change shared mode.");
    changes++;
  }
  if (removeOnIdle_ >= 0) changes++;
  if (userListKind_ > 0) {
    changes++;
    if (userList_.empty()) return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  if (groupListKind_ > 0) {
    changes++;
    if (groupList_.empty()) return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  // The time check has to come before the node check: it works out the change flags, which
  // checkNodeChange may then clear further when zero nodes are to be added.
  if (int rc = checkTimeChange(start, duration, setupBegin, changes); rc != 0) return rc;
  if (int rc = checkNodeChange(reserved, changes); rc != 0) return rc;
  // Having no effective change is not a refusal. The request goes on, and changeReservation still
  // records the requester, the modification time and a higher update count.
  if (changes == 0)
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationInboundTransaction::checkRequest: number_of_requested_changes == 0\n");
  return 0;
}

// The new window from the time changes asked (counted in changes), checked against now and
// RESERVATION_MIN_ADVANCE_TIME: 0 or the refusal.
int ChangeReservationInboundTransaction::checkTimeChange(int64_t start, int64_t duration, int64_t setupBegin,
                                                         int& changes) {
  static const char* kWho = "RES: ChangeReservationInboundTransaction::checkRequest";
  // In 64 bits; a reservation made near the end of time can still take a shift past it,
  // which is refused with the other times out of range.
  bool overflow = false;
  // Starts from the current value, so that a request changing only the duration still gets a
  // complete window.
  newStart_ = start;
  if (startKind_ == RESERVATION_START_TIME) {
    newStart_ = startValue_;
    changes++;
  } else if (startKind_ == RESERVATION_ADD_START_TIME) {
    overflow = __builtin_add_overflow(start, startValue_, &newStart_);
    changes++;
  }
  newDuration_ = duration;
  if (durationKind_ == RESERVATION_DURATION) {
    newDuration_ = durationValue_;
    changes++;
  } else if (durationKind_ == RESERVATION_ADD_DURATION) {
    // The addition stands first so that it is carried out in any case, and the old flag is joined
    // to it so that an overflow of the start is not lost.
    overflow = __builtin_add_overflow(duration, durationValue_, &newDuration_) || overflow;
    changes++;
  }
  // Start and duration must each lie between 1 and INT_MAX. A duration of 3600 shifted by -3600
  // gives 0 and is refused.
  if (overflow || newStart_ < 1 || newDuration_ < 1 || newStart_ > INT_MAX || newDuration_ > INT_MAX)
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  if (startKind_ < 0 && durationKind_ < 0) changeTimePeriod_ = 0;
  // Machines need looking at only when the window or the nodes change. A request for, say, a new
  // owner alone clears both flags, and selectMachines then returns at once.
  if (changeTimePeriod_ == 0 && nodeKind_ < 0) changeMachineResources_ = 0;
  // The window begins at the setup time, not at the start time. With a start of 10000 and a
  // RESERVATION_SETUP_TIME of 300 it begins at 9700. When the start is not changed, the setup time
  // the reservation already has is kept instead of being worked out again from the configuration.
  windowBegin_ = startKind_ >= 0 ? newStart_ - configInt("RESERVATION_SETUP_TIME") : setupBegin;
  windowEnd_ = newStart_ + newDuration_;
  const int64_t now = qv_time();
  // The configured value is in minutes, so 10 becomes 600 seconds. The product is formed in 64
  // bits, because a large setting would overflow an int.
  const int64_t advance = static_cast<int64_t>(configInt("RESERVATION_MIN_ADVANCE_TIME")) * 60;
  if (changeTimePeriod_ && (advance < 0 || now + advance > INT_MAX)) return RESERVATION_REQUEST_DATA_NOT_VALID;
  // The setup has to fit in before the start as well: a start 100 seconds ahead with a setup of
  // 300 is refused. This holds for administrators too.
  if (startKind_ >= 0 && windowBegin_ < now) {
    dprintfx(D_RESERVATION, "%s: RESERVATION_TOO_CLOSE: New reservation start_time can't be in the past\n", kWho);
    return RESERVATION_TOO_CLOSE;
  }
  // Catches a running reservation cut too short. One started at 1000 with a duration of 600,
  // reduced by 300 when it is 1400, would have ended at 1300.
  if (windowEnd_ < now) {
    dprintfx(D_RESERVATION, "%s: RESERVATION_TOO_CLOSE: Reservation end_time can't be in the past\n", kWho);
    return RESERVATION_TOO_CLOSE;
  }
  // Administrators are exempt. For others the test uses the resulting start even if only the
  // duration or the nodes change, so with an advance of 600 seconds a reservation starting in 500
  // is refused.
  if (!admin_ && newStart_ < now + advance && changeMachineResources_) {
    dprintfx(D_RESERVATION,
             "%s: RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, current_time = %d, start_time = %d\n", kWho,
             static_cast<int>(advance / 60), static_cast<int>(now), static_cast<int>(newStart_));
    return RESERVATION_TOO_CLOSE;
  }
  return 0;
}

// What a change of the reserved machines asks (counted in changes): the counts to add and
// delete and the names to select from the reserved ones: 0 or the refusal.
int ChangeReservationInboundTransaction::checkNodeChange(const std::vector<string>& reserved, int& changes) {
  static const char* kWho = "RES: ChangeReservationInboundTransaction::checkRequest";
  if (nodeKind_ < 0) return 0;
  int toSelect = 0;
  // Starts from the present number of nodes; only the changes by count alter it.
  nodesAfter_ = static_cast<int>(reserved.size());
  changes++;
  switch (nodeKind_) {
    case RESERVATION_BY_NODE:
      nodesAfter_ = nodeCount_;
      if (nodeCount_ <= 0) return RESERVATION_REQUEST_DATA_NOT_VALID;
      break;
    case RESERVATION_ADD_NUM_NODE:
      if (nodeCount_ == 0) {
        dprintfx(D_RESERVATION, "%s: number of nodes to add/delete is 0. Reserved nodes will not be changed.\n", kWho);
        changes--;
        // From here on the request counts as one without a node change. If the window does not
        // change either, no machines have to be selected; if it does, the reserved nodes are still
        // rechecked.
        nodeKind_ = -1;
        if (changeTimePeriod_ == 0) changeMachineResources_ = 0;
        break;
      }
      // One kind serves both directions. With 5 reserved nodes, a count of -2 leaves 3 and sets 2
      // to delete; -5 would leave none and is refused. For a positive count nodesToDelete_ goes
      // negative, and the branches that use it run only for negative counts.
      nodesAfter_ += nodeCount_;
      nodesToDelete_ = -nodeCount_;
      if (nodeCount_ > 0) nodesToAdd_ = nodeCount_;
      if (nodesAfter_ <= 0) return RESERVATION_REQUEST_DATA_NOT_VALID;
      break;
    case RESERVATION_BY_JOBSTEP:
      if (stepId_.length() == 0) return RESERVATION_REQUEST_DATA_NOT_VALID;
      break;
    case RESERVATION_BY_HOSTLIST:
    case RESERVATION_ADD_HOSTS:
    case RESERVATION_DEL_HOSTS: {
      if (hosts_.empty()) return RESERVATION_REQUEST_DATA_NOT_VALID;
      const int count = static_cast<int>(hosts_.size());
      // At least one node has to stay, so deleting 3 named hosts out of 3 is refused.
      if (nodeKind_ == RESERVATION_DEL_HOSTS && count >= static_cast<int>(reserved.size()))
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      if (nodeKind_ == RESERVATION_ADD_HOSTS) {
        for (const string& h : hosts_) {
          if (contains(reserved, h)) {
            dprintfx(D_RESERVATION, "%s: Nodes to be added can't be a reserved node already.\n", kWho);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
          }
        }
        // For an addition the list holds the new hosts and the reserved ones, but selectMachines
        // uses hosts_ directly for this kind. The size of the list is only logged.
        toSelect_ = hosts_;
        for (const string& h : reserved) toSelect_.push_back(h);
        nodesToAdd_ = count;
      } else if (nodeKind_ == RESERVATION_DEL_HOSTS) {
        for (const string& h : hosts_) {
          if (!contains(reserved, h)) {
            dprintfx(D_RESERVATION, "%s: Node to be deleted(%s) must be a reserved node of reservation %s already.\n",
                     kWho, h.c_str(), id_.c_str());
            return RESERVATION_REQUEST_DATA_NOT_VALID;
          }
        }
        for (const string& h : reserved)
          if (!contains(hosts_, h)) toSelect_.push_back(h);
        nodesToDelete_ = count;
      } else {
        toSelect_ = hosts_;
        for (const string& h : hosts_) {
          if (!contains(reserved, h)) {
            dprintfx(D_RESERVATION, "%s: %s is not a reserved node yet.\n", kWho, h.c_str());
            nodesToAdd_++;
          }
        }
        // The old nodes that are not in the new list. With a, b, c reserved and b, c, d asked, d
        // is the one to add, and 3 + 1 - 3 = 1 node, a, is to be deleted.
        nodesToDelete_ = static_cast<int>(reserved.size()) + nodesToAdd_ - count;
      }
      break;
    }
    default: break;
  }
  toSelect = static_cast<int>(toSelect_.size());
  dprintfx(D_RESERVATION,
           "RES: ChangeReservationInboundTransaction::checkRequest: Change reservation %s: %d to be added; %d to be "
           "deleted; %d to be selected.\n",
           id_.c_str(), nodesToAdd_, nodesToDelete_, toSelect);
  return 0;
}

// Works out whose limits apply, the new owner and group or the present ones, and leaves them in
// user_ and group_ for changeReservation. The number of reservations is tested only for a side
// that changes, the duration also when a new duration is asked.
int ChangeReservationInboundTransaction::checkLimits() {
  cm* c = cm::thecm;
  const bool durationChange = durationKind_ > 0;
  if (ownerChange_ > 0) {
    user_ = c->do_get_user(newOwner_.c_str());
    // A negative limit is passed over here, while 0 refuses every time. The reservation being
    // changed is not yet in the new owner's count, so a limit of 2 with 2 in use is already full.
    if (user_->max_reservations >= 0 && user_->cur_reservations >= user_->max_reservations)
      return RESERVATION_USER_LIMIT_EXCEEDED;
  } else {
    user_ = res_->owner_user_rec != nullptr ? res_->owner_user_rec : c->do_get_user(res_->owner().c_str());
  }
  if ((ownerChange_ > 0 || durationChange) && user_->max_reservation_duration >= 0 &&
      user_->max_reservation_duration < newDuration_) {
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: duration %d exceeds max_reservation_duration %d of user %s.\n",
             static_cast<int>(newDuration_), user_->max_reservation_duration,
             (ownerChange_ > 0 ? newOwner_ : string(res_->owner())).c_str());
    return RESERVATION_TOO_LONG;
  }
  if (groupChange_ > 0) {
    group_ = c->do_get_group(newGroup_.c_str());
    if (group_->max_reservations >= 0 && group_->cur_reservations >= group_->max_reservations)
      return RESERVATION_GROUP_LIMIT_EXCEEDED;
  } else {
    group_ = res_->owner_group_rec != nullptr ? res_->owner_group_rec : c->do_get_group(res_->group().c_str());
  }
  if ((groupChange_ > 0 || durationChange) && group_->max_reservation_duration >= 0 &&
      group_->max_reservation_duration < newDuration_) {
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: duration %d exceeds max_reservation_duration %d of group %s.\n",
             static_cast<int>(newDuration_), group_->max_reservation_duration,
             (groupChange_ > 0 ? newGroup_ : string(res_->group())).c_str());
    return RESERVATION_TOO_LONG;
  }
  // A negative number on one side leaves the decision to the other side's limit, but negative on
  // both means that the pair may own no reservations. A user at -1 with a group limit of 2 and 1
  // in use passes.
  if ((ownerChange_ > 0 || groupChange_ > 0) && user_->max_reservations < 0 && group_->max_reservations < 0) {
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: The new user/group combination can not own a reservation\n");
    return RESERVATION_NO_PERMISSION;
  }
  return 0;
}

// Tests the nodes reserved now against the new window, passing res_ along so that the selection
// knows whose booking this is. The machines that come back go to kept_ even on failure, so the
// destructor releases them. An empty result counts as failure.
bool ChangeReservationInboundTransaction::recheckReservedNodes(int allowance, int* rc) {
  res_->readLock(QV_FUNC);
  const std::vector<string> reserved = res_->reservedNodes();
  res_->unlock(QV_FUNC);
  const int who = admin_ ? kAdminLevel : kUserLevel;
  std::vector<cmMachine*> got;
  const bool ok = selectMachinesForReservation(reserved, rc, windowBegin_, windowEnd_, res_, who, allowance, &got);
  adopt(got, &kept_);
  return ok && !kept_.empty();
}

// Fills the vectors that changeReservation works from: kept_ for machines that stay or replace the
// old ones, added_ for extra ones, toDelete_ and dropNames_ for those that leave. On a refusal,
// what was already adopted stays in the members until the destructor.
int ChangeReservationInboundTransaction::selectMachines() {
  static const char* kWho = "RES: ChangeReservationCmd: selectMachines";
  if (changeMachineResources_ == 0) {
    dprintfx(D_RESERVATION, "%s: Machine resources are not requested to be changed\n", kWho);
    return 0;
  }
  const int who = admin_ ? kAdminLevel : kUserLevel;
  int rc = 0;
  const bool timeChange = changeTimePeriod_ != 0;
  if (nodeKind_ < 0 || (timeChange && (nodeKind_ == RESERVATION_ADD_HOSTS ||
                                       (nodeKind_ == RESERVATION_ADD_NUM_NODE && nodeCount_ > 0)))) {
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationCmd: selectMachines: Check existing reserved nodes of reservation %s with time "
             "period change.\n",
             id_.c_str());
    // A code set by the selection is more exact and stands; the general one fills in only when
    // there is none.
    if (!recheckReservedNodes(0, &rc) && rc == 0) rc = RESERVATION_NOT_ENOUGH_NODES;
    if (nodeKind_ < 0) {
      dprintfx(D_RESERVATION, "%s: %s\n", kWho,
               rc == 0 ? "Okay to change time period" : "Unable to change time period");
      return rc;
    }
    if (rc != 0) return rc;
  }
  std::vector<cmMachine*> got;
  switch (nodeKind_) {
    case RESERVATION_ADD_NUM_NODE:
      if (nodeCount_ > 0) {
        // No reservation is passed here, unlike in the branches that choose a whole new set, since
        // these machines come on top of the ones already reserved.
        gatherMachinesAvailableForReservation(windowBegin_, windowEnd_, nullptr, who);
        if (!selectMachinesForReservation(nodeCount_, &got)) return RESERVATION_NOT_ENOUGH_NODES;
        adopt(got, &added_);
      } else if (timeChange) {
        if (!recheckReservedNodes(nodesToDelete_, &rc)) {
          dprintfx(D_RESERVATION,
                   "%s: Not enough existing nodes of reservation %s are available during the requested time period\n",
                   kWho, id_.c_str());
          // Machines that pass but too few of them: the selection's code stands.
          return rc != 0 ? rc : RESERVATION_NOT_ENOUGH_NODES;
        }
        // More nodes than needed may pass the check. With 5 reserved and a count of -2,
        // nodesAfter_ is 3; if 4 pass, the surplus is 1 and one node without running bound steps
        // is let go.
        int surplus = static_cast<int>(kept_.size()) - nodesAfter_;
        // Goes from the end, so erasing an entry does not shift those still to be visited. The
        // first machine is not considered for dropping.
        for (int i = static_cast<int>(kept_.size()) - 1; i >= 1 && surplus > 0; i--) {
          if (runningBoundSteps(res_, kept_[i]) == 0) {
            kept_[i]->rel_ref("ChangeReservationInboundTransaction");
            kept_.erase(kept_.begin() + i);
            surplus--;
          }
        }
        if (surplus > 0) {
          dprintfx(D_RESERVATION, "%s: Can't find enough nodes with no bound steps running\n", kWho);
          return RESERVATION_NO_PERMISSION;
        }
      } else {
        res_->readLock(QV_FUNC);
        const std::vector<string> reserved = res_->reservedNodes();
        res_->unlock(QV_FUNC);
        int found = 0;
        // The window stays the same here, so the nodes need no new check and only the ones to
        // leave are chosen, from the end of the list. A name without a machine object can't be
        // running bound steps; it counts towards the number and is removed by name later.
        for (int i = static_cast<int>(reserved.size()) - 1; i >= 0 && found < nodesToDelete_; i--) {
          cmMachine* m = findMachine(reserved[i]);
          if (m == nullptr) {
            dropNames_.push_back(reserved[i]);
            found++;
          } else if (runningBoundSteps(res_, m) == 0) {
            toDelete_.push_back(m);
            found++;
          } else {
            m->rel_ref("ChangeReservationInboundTransaction");
          }
        }
        if (found < nodesToDelete_) {
          dprintfx(D_RESERVATION, "%s: Can't find enough nodes with no bound steps running\n", kWho);
          return RESERVATION_NO_PERMISSION;
        }
      }
      return 0;
    case RESERVATION_BY_JOBSTEP: {
      step_ = findStep(stepId_);
      if (step_ == nullptr) return RESERVATION_JOBSTEP_NOT_FOUND;
      step_->get_ref("ChangeReservationInboundTransaction");
      step_->rel_ref(QV_FUNC_NAME);
      // The step stays locked from the test of its owner and state to the end of the selection, so
      // that it is still idle when machines are chosen for it. Each outcome goes through stepRc so
      // that the single unlock below is reached.
      Step::writeLock(step_, QV_FUNC_NAME);
      int stepRc = 0;
      if (!admin_ && !step_->isOwner(requester_.c_str())) {
        stepRc = RESERVATION_NO_PERMISSION;
      } else if (!step_->isIdleLike()) {
        stepRc = RESERVATION_JOBSTEP_NOT_IDLE;
      } else {
        // This reservation's own booking does not count against the new machines.
        gatherMachinesAvailableForReservation(windowBegin_, windowEnd_, res_, who);
        if (selectMachinesForReservation(step_, &got) && !got.empty())
          adopt(got, &kept_);
        else
          stepRc = RESERVATION_NOT_ENOUGH_NODES;
      }
      Step::unlock(step_, QV_FUNC_NAME);
      if (stepRc == 0)
        dprintfx(D_RESERVATION, "%s: Use step %s to select new reserved nodes for reservation %s\n", kWho,
                 stepId_.c_str(), id_.c_str());
      return stepRc;
    }
    case RESERVATION_BY_NODE:
      gatherMachinesAvailableForReservation(windowBegin_, windowEnd_, res_, who);
      if (!selectMachinesForReservation(nodesAfter_, &got)) return RESERVATION_NOT_ENOUGH_NODES;
      adopt(got, &kept_);
      return 0;
    case RESERVATION_ADD_HOSTS:
      if (!selectMachinesForReservation(hosts_, &rc, windowBegin_, windowEnd_, nullptr, who, 0, &got)) {
        // These references were not adopted and still carry the selection's label, so the
        // destructor would not release them.
        for (cmMachine* m : got) m->rel_ref("selectMachinesForReservation");
        return rc != 0 ? rc : RESERVATION_NOT_ENOUGH_NODES;
      }
      adopt(got, &added_);
      return 0;
    case RESERVATION_BY_HOSTLIST:
    case RESERVATION_DEL_HOSTS:
      // Deleting hosts without a time change leaves the other nodes as they are and skips the
      // selection. With a time change the remaining nodes must be available in the new window
      // before the leaving ones are looked at.
      if (nodeKind_ == RESERVATION_BY_HOSTLIST || timeChange) {
        if (!selectMachinesForReservation(toSelect_, &rc, windowBegin_, windowEnd_, res_, who, 0, &got) ||
            got.empty()) {
          for (cmMachine* m : got) m->rel_ref("selectMachinesForReservation");
          return rc != 0 ? rc : RESERVATION_NOT_ENOUGH_NODES;
        }
        adopt(got, &kept_);
        if (nodeKind_ == RESERVATION_BY_HOSTLIST) return 0;
      }
      // One host with running bound steps refuses the whole request; no partial deletion is made.
      for (const string& h : hosts_) {
        cmMachine* m = findMachine(h);
        if (m == nullptr) {
          dprintfx(D_RESERVATION, "%s: %s has no cmMachine object in the CM.\n", kWho, h.c_str());
          dropNames_.push_back(h);
        } else if (runningBoundSteps(res_, m) > 0) {
          dprintfx(D_RESERVATION, "%s: %s is running bound steps\n", kWho, h.c_str());
          m->rel_ref("ChangeReservationInboundTransaction");
          return RESERVATION_NO_PERMISSION;
        } else {
          toDelete_.push_back(m);
        }
      }
      return 0;
    default: return 0;
  }
}

// Runs only after all checks have passed and has no refusal of its own. The order matters: window
// first, then nodes, then the record of the change, and only then the answer and the data, which
// therefore show the finished state.
int ChangeReservationInboundTransaction::changeReservation() {
  cm* c = cm::thecm;
  cmReservation* r = res_;
  // The side that does not change is passed as an empty name, together with the present user or
  // group record from checkLimits.
  if (ownerChange_ > 0 || groupChange_ > 0)
    r->changeReservationOwnerGroup(ownerChange_ > 0 ? newOwner_ : string(), user_,
                                   groupChange_ > 0 ? newGroup_ : string(), group_);
  if (startKind_ >= 0) {
    // The reservation is off the setup queue while its start and setup times change. It can be put
    // back without asking whether it was there, because a new start is accepted only in the
    // WAITING state.
    c->reservationSetupQueue.dequeue(r);
    r->removeAllMachines();
    r->writeLock(QV_FUNC);
    r->Reservation::removeAllMachines();
    r->setReservationStartTime(newStart_);
    r->setReservationSetupTime(windowBegin_);
    r->unlock(QV_FUNC);
    // The machines were all taken off above. With no node change the rechecked ones go back here;
    // otherwise the node change further down supplies them.
    if (nodeKind_ < 0) r->addMachines(kept_);
    c->reservationSetupQueue.enqueue(r);
  }
  if (durationKind_ > 0) {
    // Unlike a new start, a new duration is also accepted after the reservation has begun, so it
    // may or may not be on the end queue. It goes back only if it was there.
    const bool onEnd = c->reservationEndQueue.dequeue(r) != 0;
    r->writeLock(QV_FUNC);
    r->setReservationDuration(newDuration_);
    r->unlock(QV_FUNC);
    if (onEnd) c->reservationEndQueue.enqueue(r);
  }
  if (userListKind_ > 0 || groupListKind_ > 0) {
    // The present lists are read and the new ones stored under one write lock, so that no change
    // made in between is lost.
    r->writeLock(QV_FUNC);
    if (userListKind_ > 0) r->changeUsers(changedList(r->users(), userListKind_, RESERVATION_USERLIST, userList_));
    if (groupListKind_ > 0)
      r->changeGroups(changedList(r->groups(), groupListKind_, RESERVATION_GROUPLIST, groupList_));
    r->unlock(QV_FUNC);
  }
  if (shared_ >= 0) {
    dprintfx(D_RESERVATION,
             shared_ == 0 ? "RES: Turn off shared mode of reservation %s.\n"
                          : "RES: Turn on shared mode of reservation %s.\n",
             id_.c_str());
    r->writeLock(QV_FUNC);
    r->setModeShared(shared_ > 0);
    r->unlock(QV_FUNC);
  }
  if (removeOnIdle_ >= 0) {
    dprintfx(D_RESERVATION,
             removeOnIdle_ == 0 ? "RES: Turn off remove_on_idle mode of reservation %s.\n"
                                : "RES: Turn on remove_on_idle mode of reservation %s.\n",
             id_.c_str());
    r->writeLock(QV_FUNC);
    r->setModeRemoveOnIdle(removeOnIdle_ > 0);
    r->unlock(QV_FUNC);
  }
  if (nodeKind_ >= 0) {
    const bool timeChange = changeTimePeriod_ != 0;
    // kept_ has entries here only when the window changed too, because only then were the reserved
    // nodes rechecked.
    if (nodeKind_ == RESERVATION_ADD_HOSTS || (nodeKind_ == RESERVATION_ADD_NUM_NODE && nodeCount_ > 0)) {
      r->addMachines(kept_);
      r->addMachines(added_);
    } else if (!timeChange &&
               (nodeKind_ == RESERVATION_DEL_HOSTS || (nodeKind_ == RESERVATION_ADD_NUM_NODE && nodeCount_ < 0))) {
      // Machines with an object are removed through it, names without one from the reservation's
      // own list.
      if (!toDelete_.empty()) r->removeMachines(toDelete_);
      if (!dropNames_.empty()) {
        r->writeLock(QV_FUNC);
        for (const string& name : dropNames_) r->Reservation::removeMachine(name);
        r->unlock(QV_FUNC);
      }
    } else {
      // Covers the replacing kinds and also reductions combined with a time change. For those
      // kept_ already holds just the nodes that remain, so toDelete_ is not needed.
      r->replaceMachines(kept_);
    }
  }
  dprintfx(D_RESERVATION, "RES: reservation %s last modified by %s.\n", id_.c_str(), requester_.c_str());
  r->writeLock(QV_FUNC);
  r->reservationLastModifiedBy(requester_);
  r->setReservationModificationTime(qv_time());
  r->incrementReservationUpdateCount();
  r->unlock(QV_FUNC);
  // The code goes out before the reservation data, and do_command sends nothing more after a
  // return of 0.
  answer(0);
  sendReservationData(r);
  // Set before the destructor taps the negotiator thread, so that the thread finds the request for
  // a cycle when it wakes.
  c->cycle_wanted.store(1);
  // Comes last because the nodes chosen for the step must be in the reservation before the step is
  // bound to it.
  if (nodeKind_ == RESERVATION_BY_JOBSTEP && step_ != nullptr)
    bindStepsToNewReservation(step_, id_, "ChangeReservationCmd");
  string text;
  r->to_string(text);
  dprintfx(D_RESERVATION, "%s", text.c_str());
  return 0;
}

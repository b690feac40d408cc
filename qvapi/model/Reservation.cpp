/*
 * Holds an advance reservation's attributes and the rules for changing them. Mutators report
 * through their return value whether anything changed, and refused values leave the object as it
 * was. None of the attribute methods takes the lock itself: the caller brackets a group of calls
 * with writeLock or readLock and then unlock, so that several changes appear as one. visitFields
 * routes the attributes between daemons, while the lock and the machine bitmap stay local to the
 * process. The dump, the history line and the comparators read the same fields.
 */
#include "qvapi/model/Reservation.h"

#include <algorithm>
#include <cstring>

#include "qvapi/base/Clock.h"
#include "qvapi/thread/LockTrace.h"

namespace {

bool contains(const std::vector<string>& v, const string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Compares instead of subtracting, since the difference of two int64_t values can overflow or lose
// its sign when cut to int.
int cmp64(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

string joined(const std::vector<string>& v) {
  string s;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) s += " ";
    s += v[i];
  }
  return s;
}

}  // namespace

// A new object is stamped with the current time; decoding through visitFields replaces the stamp
// with the sender's.
Reservation::Reservation() : creationTime_(qv_time()) {}

Reservation::~Reservation() = default;

// A new attribute that must reach other daemons has to be added here as well as to the class. The
// host and number travel beside the identifier built from them, so the receiver need not parse it.
void Reservation::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_RES_ID, id_);
  v.field(QV_SPEC_RES_NUMBER, number_);
  v.field(QV_SPEC_RES_SCHEDD_HOST, scheddHost_);
  v.field(QV_SPEC_RES_OWNER, owner_);
  v.field(QV_SPEC_RES_GROUP, group_);
  v.field(QV_SPEC_RES_START_TIME, startTime_);
  v.field(QV_SPEC_RES_SETUP_TIME, setupTime_);
  v.field(QV_SPEC_RES_DURATION, duration_);
  v.field(QV_SPEC_RES_MODE, mode_);
  v.field(QV_SPEC_RES_STATE, state_);
  v.field(QV_SPEC_RES_USERS, users_);
  v.field(QV_SPEC_RES_GROUPS, groups_);
  v.field(QV_SPEC_RES_NODES, reservedNodes_);
  v.field(QV_SPEC_RES_BOUND_STEPS, boundSteps_);
  v.field(QV_SPEC_RES_UPDATE_COUNT, updateCount_);
  v.field(QV_SPEC_RES_ACTUAL_START, actualStart_);
  v.field(QV_SPEC_RES_ACTUAL_END, actualEnd_);
  v.field(QV_SPEC_RES_CREATION_TIME, creationTime_);
  v.field(QV_SPEC_RES_MODIFIED_BY, modifiedBy_);
  v.field(QV_SPEC_RES_MODIFIED_TIME, modifiedTime_);
}

const char* Reservation::stateName(int state, bool brief) {
  switch (state) {
    case WAITING: return brief ? "W" : "WAITING";
    case SETUP: return brief ? "S" : "SETUP";
    case ACTIVE: return brief ? "A" : "ACTIVE";
    case ACTIVE_SHARED: return brief ? "AS" : "ACTIVE_SHARED";
    case CANCEL: return brief ? "CA" : "CANCEL";
    case COMPLETE: return brief ? "C" : "COMPLETE";
    default: return brief ? "U" : "UNDEFINED";
  }
}

string Reservation::makeId(const string& scheddHost, int number) {
  string s;
  s.sprintf("%s.%d.r", scheddHost.c_str(), number);
  return s;
}

// Sets the identifier and both of its parts together so they cannot disagree: "h" and 3 give
// "h.3.r".
void Reservation::setId(const string& scheddHost, int number) {
  scheddHost_ = scheddHost;
  number_ = number;
  id_ = makeId(scheddHost, number);
}

int Reservation::get_ref(const char* label) { return tracedGetRef("RES", id_, label, false); }

int Reservation::rel_ref(const char* label) { return tracedRelRef("RES", id_, label, false); }

// The first line is written before p(), so a thread stuck waiting still shows in the trace. Its
// value is a snapshot that may have changed by the time the lock is granted.
void Reservation::writeLock(const char* caller) {
  qv_lock_trace_linef("RES: %s: Attempting to lock Reservation %s for write, value = %d\n", caller, id_.c_str(),
                      lock_.value());
  lock_.p();
  qv_lock_trace_linef("RES: %s: Got Reservation write lock, value = %d\n", caller, nullptr, lock_.value());
}

void Reservation::readLock(const char* caller) {
  qv_lock_trace_linef("RES: %s: Attempting to lock Reservation %s for read, value = %d\n", caller, id_.c_str(),
                      lock_.value());
  lock_.pr();
  qv_lock_trace_linef("RES: %s: Got Reservation read lock, value = %d\n", caller, nullptr, lock_.value());
}

void Reservation::unlock(const char* caller) {
  // Traced before v(), while the lock is still held: the value is the one during the hold, and id_
  // cannot be changed by a writer yet.
  qv_lock_trace_linef("RES: %s: Releasing lock on Reservation %s , value = %d\n", caller, id_.c_str(), lock_.value());
  lock_.v();
}

int Reservation::setMode(int mode) {
  if (!validMode(mode)) return -1;
  mode_ = mode;
  return 0;
}

// Changes one bit and keeps the other: mode 2 becomes 3 with on, and 3 becomes 2 again without. A
// mode within 0-3 stays there, so no check is needed.
void Reservation::setModeShared(bool on) { mode_ = on ? (mode_ | SHARED) : (mode_ & ~SHARED); }

void Reservation::setModeRemoveOnIdle(bool on) { mode_ = on ? (mode_ | REMOVE_ON_IDLE) : (mode_ & ~REMOVE_ON_IDLE); }

int Reservation::setReservationStatus(int state) {
  if (state < WAITING || state > COMPLETE) return -1;
  // Compared with the old state before it is overwritten. Repeating the current state does not
  // count, and neither does a return to WAITING; SETUP, ACTIVE, ACTIVE, COMPLETE raises the count
  // by 2.
  if (state != state_ && state != WAITING && state != SETUP) updateCount_++;
  state_ = state;
  return 0;
}

int Reservation::addMachine(const string& name) {
  if (contains(reservedNodes_, name)) return 0;
  reservedNodes_.push_back(name);
  return 1;
}

// Returns the number of names given, not the number added: {"n1", "n1"} on an empty reservation
// returns 2 and stores one name.
int Reservation::addMachines(const std::vector<string>& names) {
  for (const string& n : names) addMachine(n);
  return static_cast<int>(names.size());
}

int Reservation::removeMachine(const string& name) {
  auto it = std::find(reservedNodes_.begin(), reservedNodes_.end(), name);
  if (it == reservedNodes_.end()) return -1;
  reservedNodes_.erase(it);
  return 0;
}

// The bitmap describes the same machines by index, so it is emptied along with the names.
void Reservation::removeAllMachines() {
  reservedNodes_.clear();
  bitmap_.resize(0);
}

// The old names are cleared before the new ones are read, so names must not be the reference that
// reservedNodes() returns. Duplicates in names are dropped by addMachine.
void Reservation::replaceMachines(const std::vector<string>& names) {
  removeAllMachines();
  addMachines(names);
}

bool Reservation::hasMachine(const string& name) const { return contains(reservedNodes_, name); }

int Reservation::bind_step(const string& stepId) {
  if (contains(boundSteps_, stepId)) return 0;
  boundSteps_.push_back(stepId);
  return 1;
}

int Reservation::unbind_step(const string& stepId) {
  auto it = std::find(boundSteps_.begin(), boundSteps_.end(), stepId);
  if (it == boundSteps_.end()) return -1;
  boundSteps_.erase(it);
  return 0;
}

int Reservation::unbind_all_steps() {
  // The count is taken before clear(), which would make it 0.
  const int n = static_cast<int>(boundSteps_.size());
  boundSteps_.clear();
  return n;
}

bool Reservation::isBound(const string& stepId) const { return contains(boundSteps_, stepId); }

bool Reservation::canUse(const string& user, const string& group) const {
  if (user == owner_ || contains(users_, user)) return true;
  // The empty test comes first so that a caller without a group never matches an empty entry in
  // the list.
  return !group.empty() && contains(groups_, group);
}

// The three lists are joined by "and", the entries within one list by "or". The users list is
// compared with the owner and not with the users allowed to run, so a permitted user who is not
// the owner does not select the reservation.
bool Reservation::selectReservation(const std::vector<string>& users, const std::vector<string>& groups,
                                    const std::vector<string>& hosts) const {
  if (!users.empty() && !contains(users, owner_)) return false;
  if (!groups.empty() && !contains(groups, group_)) return false;
  if (hosts.empty()) return true;
  for (const string& h : hosts) {
    if (contains(reservedNodes_, h)) return true;
  }
  return false;
}

void Reservation::reservationLastModifiedBy(const string& user) {
  modifiedBy_ = user;
  modifiedTime_ = qv_time();
}

// Appends to s instead of replacing its text, and returns the same s for chaining. The casts make
// the 64-bit arguments match %lld on platforms where int64_t is long.
string& Reservation::to_string(string& s) const {
  string t;
  t.sprintf(
      "RES: Reservation %s: owner = %s, group = %s, schedd = %s\n"
      "\tstart_time = %lld, setup_time = %lld, duration = %lld, mode = %d, state = %s\n"
      "\tusers = %s\n\tgroups = %s\n\treserved_nodes = %s\n\tbound_steps = %s\n"
      "\tupdate_count = %d, actual_start_time = %lld, actual_end_time = %lld\n",
      id_.c_str(), owner_.c_str(), group_.c_str(), scheddHost_.c_str(), static_cast<long long>(startTime_),
      static_cast<long long>(setupTime_), static_cast<long long>(duration_), mode_, stateName(state_),
      joined(users_).c_str(), joined(groups_).c_str(), joined(reservedNodes_).c_str(), joined(boundSteps_).c_str(),
      updateCount_, static_cast<long long>(actualStart_), static_cast<long long>(actualEnd_));
  s += t;
  return s;
}

// Fourteen fields, with the actual start last, after the lists. Names within a list are separated
// by blanks, and an empty list still leaves its empty field, so positions do not shift.
string Reservation::getHistory() const {
  string s;
  s.sprintf("%s!%s!%s!%lld!%lld!%lld!%lld!%d!%s!%s!%s!%s!%s!%lld\n", id_.c_str(), owner_.c_str(), group_.c_str(),
            static_cast<long long>(creationTime_), static_cast<long long>(startTime_),
            static_cast<long long>(duration_), static_cast<long long>(actualEnd_), mode_, stateName(state_),
            joined(users_).c_str(), joined(groups_).c_str(), joined(reservedNodes_).c_str(),
            joined(boundSteps_).c_str(), static_cast<long long>(actualStart_));
  return s;
}

// Orders by bytes, not by number. The result of strcmp is reduced to -1, 0 or 1.
int Reservation::compareById(const Reservation* a, const Reservation* b) {
  const int c = std::strcmp(a->id_.c_str(), b->id_.c_str());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Equal starts fall back to the identifier, so different reservations with the same start do not
// compare equal and a sorted container keeps both.
int Reservation::compareByStart(const Reservation* a, const Reservation* b) {
  const int c = cmp64(a->startTime_, b->startTime_);
  return c != 0 ? c : compareById(a, b);
}

int Reservation::compareByEnd(const Reservation* a, const Reservation* b) {
  // Uses the saturated endTime(), so an overflowing start plus duration sorts at the far end and
  // not before its own start.
  const int c = cmp64(a->endTime(), b->endTime());
  return c != 0 ? c : compareById(a, b);
}

// Reservation: an advance reservation — its identifier "host.N.r", owner and owning group,
// window (setup begin, start, duration), mode bits, state, the users and groups allowed to
// use it, the reserved machine names, the bound step identifiers, the update count and the
// actual start and end. The negotiator's and schedd's records derive from it.
//
// Modes: 0 DEFAULT, bits 1 SHARED and 2 REMOVE_ON_IDLE (3 = both); anything else is invalid.
// States: 0 WAITING, 1 SETUP, 2 ACTIVE, 3 ACTIVE_SHARED, 4 CANCEL, 5 COMPLETE.
//
// Thread safety: the reference count is thread-safe; every attribute needs the reservation
// lock (writeLock/readLock/unlock, traced "RES: ..." under D_LOCKING).
#ifndef QV_MODEL_RESERVATION_H
#define QV_MODEL_RESERVATION_H

#include <cstdint>
#include <limits>
#include <vector>

#include "lib/BitArray.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/thread/Semaphore.h"

class Reservation : public ModelContext {
 public:
  enum Mode { DEFAULT = 0, SHARED = 1, REMOVE_ON_IDLE = 2 };
  enum reservation_state_code {
    WAITING = 0,
    SETUP = 1,
    ACTIVE = 2,
    ACTIVE_SHARED = 3,
    CANCEL = 4,
    COMPLETE = 5,
  };

  Reservation();
  ~Reservation() override;
  int sub_type() const override { return QV_Reservation; }
  void visitFields(FieldVisitor& v) override;

  // The full state name ("ACTIVE_SHARED") or, with brief, its letters ("AS"); "UNDEFINED" /
  // "U" for any other value.
  static const char* stateName(int state, bool brief = false);
  // 0-3 are modes; anything else (negative, above 3) is not.
  static bool validMode(int mode) { return mode >= 0 && mode <= (SHARED | REMOVE_ON_IDLE); }
  // "host.N.r".
  static string makeId(const string& scheddHost, int number);

  // Reference counting with the "+REF(RES)"/"-REF(RES)" traces naming the identifier.
  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;

  // The reservation lock; caller names the operation in the trace lines.
  void writeLock(const char* caller) ACQUIRE(lock_);
  void readLock(const char* caller) ACQUIRE_SHARED(lock_);
  void unlock(const char* caller) RELEASE_GENERIC(lock_);
  void contextLock() override ACQUIRE(lock_) { writeLock(__PRETTY_FUNCTION__); }
  void contextReadLock() override ACQUIRE_SHARED(lock_) { readLock(__PRETTY_FUNCTION__); }
  void contextUnLock() override RELEASE_GENERIC(lock_) { unlock(__PRETTY_FUNCTION__); }

  // The operations below change attributes and need the reservation lock (write).

  // Sets the mode. -1 for an invalid mode (nothing changes), 0 set.
  int setMode(int mode);
  void setModeShared(bool on);
  void setModeRemoveOnIdle(bool on);
  bool isShared() const { return (mode_ & SHARED) != 0; }
  bool isRemoveOnIdle() const { return (mode_ & REMOVE_ON_IDLE) != 0; }
  int mode() const { return mode_; }
  // Sets the state; the changes to ACTIVE, ACTIVE_SHARED, CANCEL and COMPLETE raise the update
  // count (the schedd must learn them), SETUP does not. -1 for a value out of 0-5.
  int setReservationStatus(int state);
  int state() const { return state_; }

  // Reserved machine names, in the order added. addMachine: 1 added, 0 already there.
  // removeMachine: 0 removed, -1 not there.
  int addMachine(const string& name);
  int addMachines(const std::vector<string>& names);
  int removeMachine(const string& name);
  // Empties the reserved names (and the index bitmap).
  void removeAllMachines();
  // Exactly the given names afterwards.
  void replaceMachines(const std::vector<string>& names);
  bool hasMachine(const string& name) const;
  const std::vector<string>& reservedNodes() const { return reservedNodes_; }
  // Machine-index bits of the reserved machines a daemon knows (not routed).
  BitArray& reservationBitmap() { return bitmap_; }

  // Bound steps by identifier. bind_step: 1 bound, 0 already bound; unbind_step: 0, -1 not
  // bound; unbind_all_steps: the number unbound.
  int bind_step(const string& stepId);
  int unbind_step(const string& stepId);
  int unbind_all_steps();
  bool isBound(const string& stepId) const;
  const std::vector<string>& boundSteps() const { return boundSteps_; }

  // The lists a change request replaces.
  void changeUsers(const std::vector<string>& users) { users_ = users; }
  void changeGroups(const std::vector<string>& groups) { groups_ = groups; }
  const std::vector<string>& users() const { return users_; }
  const std::vector<string>& groups() const { return groups_; }

  // Whether user may run steps under the reservation: the owner, a listed user, or a member
  // of a listed group (group = the user's group; empty to skip that test).
  bool canUse(const string& user, const string& group = string()) const;
  // Whether the reservation matches a query's lists: each non-empty list must name its
  // owner (users), its group (groups) or one of its machines (hosts).
  bool selectReservation(const std::vector<string>& users, const std::vector<string>& groups,
                         const std::vector<string>& hosts) const;

  void setReservationStartTime(int64_t t) { startTime_ = t; }
  void setReservationDuration(int64_t seconds) { duration_ = seconds; }
  void setReservationSetupTime(int64_t t) { setupTime_ = t; }
  void setActualReservationStartTime(int64_t t) { actualStart_ = t; }
  void setActualReservationEndTime(int64_t t) { actualEnd_ = t; }
  // Records who changed the reservation and when (now).
  void reservationLastModifiedBy(const string& user);
  void setReservationModificationTime(int64_t t) { modifiedTime_ = t; }
  // The creation time is taken when the object is made; a copy read back keeps the original's.
  void setCreationTime(int64_t t) { creationTime_ = t; }
  void incrementReservationUpdateCount() { updateCount_++; }

  int64_t startTime() const { return startTime_; }
  int64_t setupTime() const { return setupTime_; }
  int64_t duration() const { return duration_; }
  // Saturated: a record a peer sent may hold any start and duration.
  int64_t endTime() const {
    int64_t end;
    if (!__builtin_add_overflow(startTime_, duration_, &end)) return end;
    return duration_ > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  int64_t actualStartTime() const { return actualStart_; }
  int64_t actualEndTime() const { return actualEnd_; }
  int64_t creationTime() const { return creationTime_; }
  int64_t modificationTime() const { return modifiedTime_; }
  const string& modifiedBy() const { return modifiedBy_; }
  int updateCount() const { return updateCount_; }

  // Identity and ownership.
  void setId(const string& scheddHost, int number);
  const string& id() const { return id_; }
  int number() const { return number_; }
  const string& scheddHost() const { return scheddHost_; }
  void setOwner(const string& o) { owner_ = o; }
  const string& owner() const { return owner_; }
  void setGroup(const string& g) { group_ = g; }
  const string& group() const { return group_; }

  // The multi-line text of the debug dump.
  string& to_string(string& s) const override;
  // The record the reservation history file keeps for it: one line of "!"-separated fields
  // ending in a newline.
  string getHistory() const;

  // Mails a daemon sends about the reservation; the library's do nothing.
  virtual void setupErrorMail(const std::vector<string>& /*badNodes*/) {}
  virtual void modeResetMail(int /*oldMode*/) {}
  virtual void reservationRemoveMail() {}

  // Orders for sorted containers: <0, 0, >0.
  static int compareById(const Reservation* a, const Reservation* b);
  static int compareByStart(const Reservation* a, const Reservation* b);
  static int compareByEnd(const Reservation* a, const Reservation* b);

 private:
  string id_;
  int number_ = 0;
  string scheddHost_;
  string owner_;
  string group_;
  int64_t startTime_ = 0;
  int64_t setupTime_ = 0;
  int64_t duration_ = 0;
  int mode_ = DEFAULT;
  int state_ = WAITING;
  std::vector<string> users_;
  std::vector<string> groups_;
  std::vector<string> reservedNodes_;
  std::vector<string> boundSteps_;
  int updateCount_ = 0;
  int64_t actualStart_ = 0;
  int64_t actualEnd_ = 0;
  int64_t creationTime_ = 0;
  string modifiedBy_;
  int64_t modifiedTime_ = 0;
  BitArray bitmap_;
  Semaphore lock_{1, 0};
};

#endif

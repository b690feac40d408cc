/*
 * Keeps the negotiator's live view of reservations: the machine records each one holds, the steps
 * bound to it, and the counts per user, group and cluster. enqueue_reservation puts a reservation
 * on the global path and on the queue for its state, and setReservationStatus carries out what
 * each later change of state calls for. News for the schedd goes out as queued transactions: the
 * reservation's data, its removal, or a step's binding. The reservation lock is released before a
 * machine or step lock is taken, and new code has to keep to that order. Orders, bindings and
 * mails go to a test sink instead when one is set.
 */
#include "cm/core/CmReservation.h"

#include <algorithm>

#include "cm/core/CmRecords.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/ConfigLines.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/param.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"

// Atomic because each reservation changes it under its own lock at most, and no lock is common to
// them all.
std::atomic<int> cmReservation::cur_total_reservations{0};

namespace resv_cmd {

const char* schedulerName(int type) {
  switch (type) {
    case SCHED_GANG: return "GANG";
    case SCHED_BACKFILL: return "BACKFILL";
    case SCHED_API: return "API";
    default: return "QV_DEFAULT";
  }
}

// The text ends in a newline, as ctime_r writes it, and the fallback keeps to that. The mail
// formats rely on it and put the next word directly after the time.
string ctimeText(int64_t t) {
  time_t v = static_cast<time_t>(t);
  char buf[64];
  return string(ctime_r(&v, buf) != nullptr ? buf : "?\n");
}

}  // namespace resv_cmd

namespace {

// The sink is called with this mutex held, so replacing it waits until a running call is over.
Mutex g_order_sink_mu;
ReservationOrderSink g_order_sink GUARDED_BY(g_order_sink_mu);

const char* okText(int rc) { return rc != 0 ? "OK" : "FAILED"; }

Mutex g_mail_sink_mu;
ReservationMailSink g_mail_sink GUARDED_BY(g_mail_sink_mu);

// The mode bits as the mails name them.
const char* modeName(int mode) {
  // The whole mode value is compared, not single bits, so the combination of both bits needs its
  // own case; any other value is UNDEFINED.
  switch (mode) {
    case Reservation::DEFAULT: return "DEFAULT";
    case Reservation::SHARED: return "SHARED";
    case Reservation::REMOVE_ON_IDLE: return "REMOVE_ON_IDLE";
    case Reservation::SHARED | Reservation::REMOVE_ON_IDLE: return "SHARED REMOVE_ON_IDLE";
    default: return "UNDEFINED";
  }
}

// Sends one reservation mail to every administrator and the owner. The names go through the
// mailer's recipient check, so an owner name with blanks, control or shell characters (or one
// that looks like an option) is dropped with a log line and never reaches the mail program.
void mailAdministratorsAndOwner(const string& owner, const string& subject, const string& body) {
  // The names are joined with blanks into one list, which the mailer splits and checks again.
  string recipients;
  for (const string& a : ConfigLines::words(param("QORVA_ADMIN").c_str())) recipients += a + " ";
  recipients += owner;
  {
    // The test sink gets the list after the same recipient check, so a test sees which names would
    // be dropped.
    MutexLock g(g_mail_sink_mu);
    if (g_mail_sink) {
      std::vector<string> kept;
      Mailer::parseRecipients(recipients.c_str(), "", kept);
      g_mail_sink(kept, subject, body);
      return;
    }
  }
  LocalMailer mail;
  // A result of 0 means that no recipient passed the check.
  if (mail.initialize(recipients.c_str(), "", subject.c_str()) == 0) {
    dprintfx(D_ALWAYS, "RES: the mail \"%s\" has no valid recipient and is not sent.\n", subject.c_str());
    return;
  }
  mail.append(body.c_str());
  // A failed mail is only logged; the callers go on as if it had been sent.
  if (mail.send() < 0) dprintfx(D_ALWAYS, "RES: the mail \"%s\" could not be sent.\n", subject.c_str());
}

// True means the sink has taken the order and the caller must not send it as well. The test and
// the call share one lock, so the sink cannot be swapped between them.
bool handedToSink(int number, Reservation* r) {
  MutexLock g(g_order_sink_mu);
  if (!g_order_sink) return false;
  g_order_sink(number, r);
  return true;
}

// The machine record of a reserved name, with a reference; null when the negotiator does not
// know the machine.
cmMachine* knownMachine(const string& name) {
  // The reference from find_machine passes to the caller, who must give it back. A record that is
  // not a cmMachine counts as unknown, and its reference is released here.
  Machine* m = Machine::find_machine(name.c_str());
  if (m == nullptr) return nullptr;
  auto* cm_m = dynamic_cast<cmMachine*>(m);
  if (cm_m == nullptr) m->rel_ref(QV_FUNC_NAME);
  return cm_m;
}

}  // namespace

cmReservation::cmReservation() { dprintfx(D_RESERVATION, "RES: A new cmReservation object has been created.\n"); }

// Takes over the received reservation's data; the user, group and cluster counts do not change
// until initializeCM.
cmReservation::cmReservation(Reservation& r) {
  assignFrom(r);
  dprintfx(D_RESERVATION, "RES: A new cmReservation object has been created.\n");
}

cmReservation::~cmReservation() {
  dprintfx(D_RESERVATION, "RES: cmReservation destructor entered for %s.\n", id().c_str());
}

// Adds the machine in two parts: its name, path entry and bit under the reservation lock, then the
// machine's own side after the lock is released.
void cmReservation::addMachine(cmMachine* m) {
  if (m == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n", id().c_str());
    return;
  }
  writeLock(QV_FUNC);
  // The name may be there already, from a time when the negotiator did not know the machine. That
  // is no error: the record still has to go on the path below.
  if (Reservation::addMachine(m->name()) == 1)
    dprintfx(D_RESERVATION, "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation %s.\n",
             m->name().c_str(), id().c_str());
  bool added = false;
  if (cmMachine* there = resnodespath.find(m)) {
    dprintfx(D_RESERVATION,
             "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath of reservation %s.\n",
             m->name().c_str(), m->machine_index, id().c_str());
    // find() returned a reference along with the record, which is given back here.
    there->rel_ref(QV_FUNC_NAME);
  } else {
    const int rc = resnodespath.enqueue(m, nullptr);
    // A machine with a negative index has no bit: it is on the path but does not show in the
    // bitmap.
    if (m->machine_index >= 0) reservationBitmap() += m->machine_index;
    dprintfx(
        D_RESERVATION,
        "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath of reservation %s(%s).\n",
        m->name().c_str(), m->machine_index, id().c_str(), okText(rc));
    added = true;
  }
  unlock(QV_FUNC);
  // The reservation lock is free by now, so it is not held while the machine lock is taken. A
  // machine that was already on the path only has its reservation values reset.
  if (added) {
    m->addReservation(this);
  } else {
    m->lockMachine(QV_FUNC_NAME);
    m->resetReservationValues();
    m->unlockMachine(QV_FUNC_NAME);
  }
}

// The result is the number of machines given, not the number added: three entries with one null
// among them give 3.
int cmReservation::addMachines(const std::vector<cmMachine*>& machines) {
  for (cmMachine* m : machines) addMachine(m);
  return static_cast<int>(machines.size());
}

int cmReservation::addMachines(const std::vector<string>& names) {
  for (const string& n : names) {
    // A known machine joins with its record. For an unknown one only the name is kept, and
    // cm_take_up_reservations adds the record once there is one.
    if (cmMachine* m = knownMachine(n)) {
      addMachine(m);
      m->rel_ref(QV_FUNC_NAME);
    } else {
      // The bare name changes the reserved names: under the reservation lock like the rest.
      writeLock(QV_FUNC);
      Reservation::addMachine(n);
      unlock(QV_FUNC);
    }
  }
  return static_cast<int>(names.size());
}

// With keepName nonzero the machine leaves the path and the bitmap but its name stays reserved.
// removeAllMachines uses that.
void cmReservation::removeMachine(cmMachine* m, int keepName) {
  if (m == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n", id().c_str());
    return;
  }
  writeLock(QV_FUNC);
  // The name is the test for membership, so a machine whose name has already gone is not looked
  // for on the path. Names must therefore be removed after the records, not before.
  if (!hasMachine(m->name())) {
    dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of reservation %s.\n",
             m->name().c_str(), id().c_str());
    unlock(QV_FUNC);
    return;
  }
  if (keepName == 0) {
    Reservation::removeMachine(m->name());
    dprintfx(D_RESERVATION,
             "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of reservation %s.\n",
             m->name().c_str(), id().c_str());
  }
  // The reference from this lookup keeps the machine alive after the dequeue, until
  // removeReservation has run on it.
  cmMachine* there = resnodespath.find(m);
  if (there != nullptr) {
    if (m->machine_index >= 0) reservationBitmap() -= m->machine_index;
    const int rc = resnodespath.dequeue(m);
    dprintfx(D_RESERVATION,
             "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath of reservation "
             "%s(%s).\n",
             m->name().c_str(), m->machine_index, id().c_str(), okText(rc));
  }
  unlock(QV_FUNC);
  // As in addMachine, the machine's side follows once the reservation lock is released.
  if (there != nullptr) {
    m->removeReservation(this);
    there->rel_ref(QV_FUNC_NAME);
  }
}

void cmReservation::removeMachines(const std::vector<cmMachine*>& machines) {
  for (cmMachine* m : machines) removeMachine(m, 0);
}

// Takes the machine records off but leaves the reserved names in place; names without a known
// machine are passed over.
void cmReservation::removeAllMachines() {
  readLock(QV_FUNC);
  // The names are copied because removeMachine takes the write lock itself, so no lock may be held
  // during the loop.
  std::vector<string> names = reservedNodes();
  unlock(QV_FUNC);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (cmMachine* m = knownMachine(*it)) {
      removeMachine(m, 1);
      m->rel_ref(QV_FUNC_NAME);
    }
  }
}

// The order matters: the records are taken off while their names are still reserved, since
// removeMachine ignores a machine whose name is gone. Only then are the names cleared and the new
// machines added.
void cmReservation::replaceMachines(const std::vector<cmMachine*>& machines) {
  removeAllMachines();
  writeLock(QV_FUNC);
  Reservation::replaceMachines({});
  unlock(QV_FUNC);
  addMachines(machines);
}

// Links the reservation to its schedd, user and group and counts it in. Call it once for each
// reservation, because each call raises the counts.
void cmReservation::initializeCM(UserRec* user, GroupRec* group) {
  cm* c = cm::thecm;
  if (Machine* m = Machine::get_machine(scheddHost().c_str())) {
    schedd_machine = m;
    m->rel_ref(QV_FUNC_NAME);  // the registry keeps it
  }
  // A record passed by the caller is used as it is; otherwise it is looked up by name. It may stay
  // null, and then that count is left out while the cluster total still rises.
  owner_user_rec = user != nullptr ? user : (c != nullptr ? c->do_get_user(owner().c_str()) : nullptr);
  owner_group_rec = group != nullptr ? group : (c != nullptr ? c->do_get_group(this->group().c_str()) : nullptr);
  if (owner_user_rec != nullptr) owner_user_rec->cur_reservations++;
  if (owner_group_rec != nullptr) owner_group_rec->cur_reservations++;
  // The value is taken from the increment itself, so the log shows the total that this reservation
  // produced even if another is added meanwhile.
  const int total = ++cur_total_reservations;
  // Later changes to the counts depend on this flag: a reservation that was never counted in is
  // not counted out either.
  countedIn_ = true;
  dprintfx(D_RESERVATION,
           "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d for User %s, %d for "
           "Group %s\n",
           id().c_str(), schedd_machine != nullptr ? schedd_machine->name().c_str() : "", total,
           owner_user_rec != nullptr ? owner_user_rec->cur_reservations : 0, owner().c_str(),
           owner_group_rec != nullptr ? owner_group_rec->cur_reservations : 0, this->group().c_str());
}

// An empty owner or group means that this part stays as it is, so one call can change either or
// both.
void cmReservation::changeReservationOwnerGroup(const string& owner, UserRec* user, const string& group,
                                                GroupRec* groupRec) {
  writeLock(QV_FUNC);
  if (owner.length() > 0) {
    dprintfx(D_RESERVATION,
             "RES: cmReservation::changeReservationOwnerGroup: The owner of reservation %s has been changed from %s "
             "to %s.\n",
             id().c_str(), this->owner().c_str(), owner.c_str());
    // The count moves with the reservation while it is counted: with 3 for the old owner and 1 for
    // the new, both have 2 afterwards. The cluster total does not change, and an ended reservation
    // moves nothing.
    if (countedIn_ && !countedOut_) {
      if (owner_user_rec != nullptr) owner_user_rec->cur_reservations--;
      if (user != nullptr) user->cur_reservations++;
    }
    owner_user_rec = user;
    setOwner(owner);
  }
  if (group.length() > 0) {
    dprintfx(D_RESERVATION,
             "RES: cmReservation::changeReservationOwnerGroup: The group owner of reservation %s has been changed "
             "from %s to %s.\n",
             id().c_str(), this->group().c_str(), group.c_str());
    // The group count follows the same rule as the owner's, on its own.
    if (countedIn_ && !countedOut_) {
      if (owner_group_rec != nullptr) owner_group_rec->cur_reservations--;
      if (groupRec != nullptr) groupRec->cur_reservations++;
    }
    owner_group_rec = groupRec;
    setGroup(group);
  }
  unlock(QV_FUNC);
}

// The codes match the reserved names by position. The caller holds the reservation lock, since the
// names are read here by reference, and the loop stops at the shorter of the two lists.
void cmReservation::setupErrorMail(const std::vector<int>& codes) {
  const std::vector<string>& names = reservedNodes();
  string lines;
  for (size_t i = 0; i < codes.size() && i < names.size(); i++) {
    if (codes[i] == cmMachine::RES_AVAILABLE) continue;
    string line;
    line.sprintf("   %s:\t%s\n", names[i].c_str(), cmMachine::RESAvailabilityString(codes[i]).c_str());
    lines += line;
  }
  // With every machine available there is nothing to report, and no mail goes out.
  if (lines.length() == 0) return;
  string subject;
  dprintfToBuf(subject, D_ALWAYS | D_NLS | D_NOHEADER, 53, 1, "%1$s: 2544-800 Action Required for Reservation %2$s",
               dprintf_command(), id().c_str());
  string body;
  dprintfToBuf(body, D_ALWAYS | D_NLS | D_NOHEADER, 53, 2,
               "%1$s: 2544-801\nReservation \"%2$s\" (owner=%3$s)\nis scheduled to start at %4$sand one or more "
               "reserved machines are not available for use.\n\nThe following machines are not available:\n\n",
               dprintf_command(), id().c_str(), owner().c_str(), resv_cmd::ctimeText(startTime()).c_str());
  body += lines;
  mailAdministratorsAndOwner(owner(), subject, body);
}

// The old mode has to be passed in because the reservation already holds the new one, which is
// read from it for the second half of the text.
void cmReservation::modeResetMail(int oldMode) {
  string subject;
  dprintfToBuf(subject, D_ALWAYS | D_NLS | D_NOHEADER, 53, 9, "%1$s: 2544-808 Mode Reset For Reservation %2$s",
               dprintf_command(), id().c_str());
  string body;
  dprintfToBuf(body, D_ALWAYS | D_NLS | D_NOHEADER, 53, 10,
               "2544-809 Reservation %1$s was received from the\nSchedd on %2$s in state %3$s\nwith mode %4$s after a "
               "Central Manager restart.\nThe reservation's mode has been set to %5$s.\nThe mode can be restored to "
               "its previous value using the qvchres command.\n",
               id().c_str(), scheddHost().c_str(), Reservation::stateName(state()), modeName(oldMode),
               modeName(mode()));
  mailAdministratorsAndOwner(owner(), subject, body);
}

void cmReservation::reservationRemoveMail() {
  string subject;
  subject.sprintf("%s: Reservation %s Removed", dprintf_command(), id().c_str());
  string body;
  body.sprintf(
      "Reservation \"%s\" (owner=%s) of the Schedd on %s,\nscheduled to start at %sconflicted with another "
      "reservation of the same machines\nwhen the Central Manager and the Schedds reconciled their reservations, "
      "and has been removed.\n",
      id().c_str(), owner().c_str(), scheddHost().c_str(), resv_cmd::ctimeText(startTime()).c_str());
  mailAdministratorsAndOwner(owner(), subject, body);
}

// Setting an empty sink brings back the real mailer; the order and bind sinks work in the same
// way.
void TEST_setReservationMailSink(ReservationMailSink sink) {
  MutexLock g(g_mail_sink_mu);
  g_mail_sink = std::move(sink);
}

string& cmReservation::to_string(string& s) const {
  Reservation::to_string(s);
  // The bitmap accessor and the path counts are used through a non-const object, hence the cast;
  // they are only read here.
  auto* self = const_cast<cmReservation*>(this);
  string t;
  string bits = self->reservationBitmap().output_vector();
  t.sprintf(
      "\t RES: reservation_bitmap = %s\n\t RES: resnodespath.count() = %d\n\t RES: reswaitpath.count() = %d\n\t RES: "
      "resrunningstepspath.count() = %d\n",
      bits.c_str(), self->resnodespath.count(), self->reswaitpath.count(), self->resrunningstepspath.count());
  s += t;
  return s;
}

// Changes the state under the lock and then does the work that belongs to the new state without
// it, because that work takes the reservation and machine locks itself. It returns -1 for an
// unknown state, with no further effect, and 0 otherwise.
int cmReservation::setReservationStatus(int code) {
  writeLock("void Reservation::setReservationStatus(reservation_state_code)");
  // The old state is read under the same lock as the change, so of two threads that end the
  // reservation only one sees a live state here.
  const int old = state();
  const int rc = Reservation::setReservationStatus(code);
  unlock("void Reservation::setReservationStatus(reservation_state_code)");
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: unknown state (%d).\n", "void cmReservation::setReservationStatus(reservation_state_code)",
             code);
    return -1;
  }
  switch (code) {
    case WAITING: break;
    case SETUP: setupCheck(); break;
    case ACTIVE:
    case ACTIVE_SHARED: {
      // The machines are collected with a reference each and locked only after the scan, so no
      // machine lock is taken while the path is being walked. Each then resets its reservation
      // values with the new state in place.
      std::vector<cmMachine*> held;
      resnodespath.scan(
          [](cmMachine* m, void* out, void*) {
            m->get_ref("cmReservation::setReservationStatus");
            static_cast<std::vector<cmMachine*>*>(out)->push_back(m);
          },
          &held, nullptr);
      for (cmMachine* m : held) {
        m->lockMachine(QV_FUNC_NAME);
        m->resetReservationValues();
        m->unlockMachine(QV_FUNC_NAME);
        m->rel_ref("cmReservation::setReservationStatus");
      }
      break;
    }
    case CANCEL:
    case COMPLETE:
      // Counted out on the first change into either end state only: a second one (a cancel
      // of a completed reservation, a repeated order) would push the counts below the truth
      // and let owners exceed their limits.
      writeLock(QV_FUNC);
      // If a user has 3 reservations and one completes, the count goes to 2; a cancel that follows
      // finds the old state COMPLETE and countedOut_ set, and leaves it at 2.
      if (countedIn_ && !countedOut_ && old != CANCEL && old != COMPLETE) {
        countedOut_ = true;
        if (owner_user_rec != nullptr) owner_user_rec->cur_reservations--;
        if (owner_group_rec != nullptr) owner_group_rec->cur_reservations--;
        cur_total_reservations--;
      }
      unlock(QV_FUNC);
      break;
  }
  return 0;
}

// Checks each reserved machine at the start of the setup, keeps the result, lets other work be
// moved off the machines, and mails the administrators and the owner if a machine is missing.
void cmReservation::setupCheck() {
  readLock(QV_FUNC);
  // The copy lets the machines be locked below without the reservation lock. The codes are kept in
  // the same order as these names.
  std::vector<string> names = reservedNodes();
  unlock(QV_FUNC);
  std::vector<int> codes(names.size(), cmMachine::RES_AVAILABLE);
  bool failed = false;
  for (size_t i = 0; i < names.size(); i++) {
    if (cmMachine* m = knownMachine(names[i])) {
      m->lockMachine(QV_FUNC_NAME);
      // The reset and the check run under one machine lock, so the check works on values that
      // nobody has changed in between.
      m->resetReservationValues();
      codes[i] = m->prepareForReservationUse();
      m->unlockMachine(QV_FUNC_NAME);
      m->rel_ref(QV_FUNC_NAME);
    } else {
      // A reserved name without a machine record fails the check like a machine that is not
      // available.
      codes[i] = cmMachine::RES_NOT_IN_CM;
    }
    if (codes[i] != cmMachine::RES_AVAILABLE) failed = true;
  }
  lastSetupCheck_ = codes;
  // Then the unbound work standing on the machines gives way (RESERVATION_SETUP_PREEMPTION on);
  // the mail reports what the check found.
  cm* c = cm::thecm;
  // Without a negotiator or a preemption hook an empty result is stored, so the field does not
  // keep the outcome of an earlier setup.
  lastSetupPreemption_ = c != nullptr && c->layers().preemptForReservationSetup
                             ? c->layers().preemptForReservationSetup(this)
                             : SetupPreemption{};
  if (failed) {
    // The lock is held across the mail as well, because setupErrorMail reads the reserved names
    // from the reservation itself.
    readLock(QV_FUNC);
    dprintfx(D_ALWAYS, "RES: %s: One or more machines are not available for reservation %s.\n", QV_FUNC, id().c_str());
    for (size_t i = 0; i < names.size(); i++)
      if (codes[i] != cmMachine::RES_AVAILABLE)
        dprintfx(D_ALWAYS, "   %s:\t%s\n", names[i].c_str(), cmMachine::RESAvailabilityString(codes[i]).c_str());
    dprintfx(D_ALWAYS, "RES: Sending email notification to Qorvane administrators and reservation owner.\n");
    setupErrorMail(codes);
    unlock(QV_FUNC);
  }
}

// ---- filing ---------------------------------------------------------------------------------

namespace {
const char* kEnqueueSig = "bool enqueue_reservation(cmReservation*, bool)";

// A template because the setup, start and end queues share only the enqueue call. A reservation
// that is already on the queue is logged and left there.
template <class Q>
void fileOn(Q& q, cmReservation* r, const char* name) {
  if (q.enqueue(r))
    dprintfx(D_RESERVATION, "RES:%s: Reservation %s has been added to %s.\n", kEnqueueSig, r->id().c_str(), name);
  else
    dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on %s.\n", kEnqueueSig, r->id().c_str(), name);
}
}  // namespace

// Files the reservation by its state: WAITING goes to the setup queue, SETUP to the start queue,
// the two active states to the active path and the end queue. It returns true only if a mode was
// reset after a restart. Callers hold the queue lock, which requeue_orphans asserts when it moves
// a step.
bool enqueue_reservation(cmReservation* r, bool afterRestart) {
  cm* c = cm::thecm;
  if (c == nullptr || r == nullptr) return false;
  int filed = 0;
  {
    // The path is searched by id string in find_reservation but is given the record itself here,
    // so the scope covers just this one call.
    KeyIsRecord scope;
    filed = c->global_reservation_path.enqueue(r, nullptr);
  }
  // A reservation that is already on the global path is logged and still goes on to the queue for
  // its state.
  if (filed)
    dprintfx(D_RESERVATION, "RES:%s: Reservation %s has been added to global_reservation_path.\n", kEnqueueSig,
             r->id().c_str());
  else
    dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on global_reservation_path.\n", kEnqueueSig, r->id().c_str());
  // Mode, state and setup time are read under one lock so that they belong together; the decisions
  // below use this snapshot.
  r->readLock(QV_FUNC);
  const int oldMode = r->mode();
  const int state = r->state();
  const int64_t setupBegin = r->setupTime();
  r->unlock(QV_FUNC);
  const int64_t now = qv_time();
  bool reset = false;
  // Used for the two states before the start, where both mode bits are dropped.
  auto clearModes = [r]() {
    r->writeLock("void Reservation::setModeRemoveOnIdle(int)");
    r->setModeRemoveOnIdle(false);
    r->unlock("void Reservation::setModeRemoveOnIdle(int)");
    r->writeLock("void Reservation::setModeShared(int)");
    r->setModeShared(false);
    r->unlock("void Reservation::setModeShared(int)");
  };
  switch (state) {
    case Reservation::WAITING:
      fileOn(c->reservationSetupQueue, r, "reservationsetupqueue");
      // The mode is reset only if the setup time came while the negotiator was down. With a setup
      // time of 1000, a restart at 999 keeps the mode and one at 1000 resets it.
      if (afterRestart && now >= setupBegin && oldMode != Reservation::DEFAULT) {
        dprintfx(D_RESERVATION,
                 "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state whose setup time has "
                 "already passed.\n",
                 kEnqueueSig, r->id().c_str(), Reservation::stateName(state));
        clearModes();
        reset = true;
      }
      break;
    case Reservation::SETUP:
      fileOn(c->reservationStartQueue, r, "reservationstartqueue");
      // In SETUP the setup time needs no check, because the setup has already begun.
      if (afterRestart && oldMode != Reservation::DEFAULT) {
        dprintfx(D_RESERVATION, "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state.\n",
                 kEnqueueSig, r->id().c_str(), Reservation::stateName(state));
        clearModes();
        reset = true;
      }
      break;
    case Reservation::ACTIVE:
    case Reservation::ACTIVE_SHARED:
      if (c->active_reservation_path.enqueue(r, nullptr))
        dprintfx(D_RESERVATION, "RES:%s: Reservation %s has been added to active_reservation_path.\n", kEnqueueSig,
                 r->id().c_str());
      else
        dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on active_reservation_path.\n", kEnqueueSig,
                 r->id().c_str());
      // An active reservation also waits on the end queue, which is separate from the path that
      // lists the active ones.
      fileOn(c->reservationEndQueue, r, "reservationendqueue");
      // After a restart REMOVE_ON_IDLE goes in both active states, while SHARED goes only in
      // ACTIVE. A reservation with both bits is left with neither in ACTIVE and keeps SHARED in
      // ACTIVE_SHARED.
      if (afterRestart && (oldMode & Reservation::REMOVE_ON_IDLE) != 0) {
        dprintfx(D_RESERVATION, "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n", kEnqueueSig,
                 r->id().c_str(), Reservation::stateName(state));
        r->writeLock("void Reservation::setModeRemoveOnIdle(int)");
        r->setModeRemoveOnIdle(false);
        r->unlock("void Reservation::setModeRemoveOnIdle(int)");
        reset = true;
      }
      if (afterRestart && state == Reservation::ACTIVE && (oldMode & Reservation::SHARED) != 0) {
        dprintfx(D_RESERVATION, "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n", kEnqueueSig,
                 r->id().c_str(), Reservation::stateName(state));
        r->writeLock("void Reservation::setModeShared(int)");
        r->setModeShared(false);
        r->unlock("void Reservation::setModeShared(int)");
        reset = true;
      }
      break;
    default: break;  // CANCEL, COMPLETE: only the global path
  }
  r->readLock(QV_FUNC);
  // The mail depends on the mode as it is now, not on the reset flag, so it goes out only when the
  // mode really differs from the old one.
  if (r->mode() != oldMode) r->modeResetMail(oldMode);
  r->unlock(QV_FUNC);
  // This comes last because filing a step looks for its reservation, which is on the global path
  // by now.
  requeue_orphans(r);
  return reset;
}

// Takes up the steps that were waiting for this reservation to become known: each one leaves the
// orphan path and is filed again, which binds it.
void requeue_orphans(cmReservation* r) {
  cm* c = cm::thecm;
  if (c == nullptr || r == nullptr) return;
  // The scan takes a plain function and a void pointer, so the id and the result list travel
  // together in this struct.
  struct Collect {
    string id;
    std::vector<cmStep*> out;
  } col{r->id(), {}};
  c->orphanpath.scan(
      [](cmStep* s, void* a, void*) {
        auto* k = static_cast<Collect*>(a);
        // A step belongs here if it was bound to the reservation before or has only asked for it.
        if (s->reservationId == k->id || s->requestedReservationId == k->id) {
          // The reference keeps the step alive once it is off the orphan path. Collecting first
          // also means that the path is not changed while it is being scanned.
          s->get_ref("requeue_orphans");
          k->out.push_back(s);
        }
      },
      &col, nullptr);
  // Leaving here first means the queue lock is demanded only when there is a step to move.
  if (col.out.empty()) return;
  c->assertQueuesLocked();  // the callers that file reservations hold "Update Queues"
  for (cmStep* s : col.out) {
    Step::writeLock(s, QV_FUNC_NAME);
    if (c->orphanpath.dequeue(s))
      dprintfx(D_RESERVATION, "RES:%s: Step %s has been removed from the orphanpath.\n", kEnqueueSig, s->id().c_str());
    dprintfx(D_RESERVATION, "RES:%s: Binding step %s to reservation %s.\n", kEnqueueSig, s->id().c_str(),
             r->id().c_str());
    // The step is taken off its present queues before it is filed again, so that it does not end
    // up on two.
    c->dequeue_step(s);
    c->add_step_queue(s);  // the reservation exists now: filing binds the step
    Step::unlock(s, QV_FUNC_NAME);
    s->rel_ref("requeue_orphans");
  }
}

// Brings a machine that has become known into the reservations that already list its name; the
// counterpart of addMachines for unknown names.
void cm_take_up_reservations(cmMachine* m) {
  cm* c = cm::thecm;
  if (c == nullptr || m == nullptr) return;
  // Collected first: the reservation lock is taken before a path lock, never under one.
  std::vector<cmReservation*> all;
  c->global_reservation_path.scan(
      [](cmReservation* r, void* out, void*) {
        r->get_ref("cm_take_up_reservations");
        static_cast<std::vector<cmReservation*>*>(out)->push_back(r);
      },
      &all, nullptr);
  for (cmReservation* r : all) {
    r->readLock(QV_FUNC);
    const bool named = r->hasMachine(m->name());
    const int state = r->state();
    // The lock has to be released before addMachine, which takes it for writing.
    r->unlock(QV_FUNC);
    // Ended reservations can still be on the global path, since they stay until the schedd answers
    // the removal order, so they are left out here.
    if (named && state != Reservation::CANCEL && state != Reservation::COMPLETE) {
      dprintfx(D_RESERVATION, "RES: %s: machine %s joins reservation %s.\n", QV_FUNC_NAME, m->name().c_str(),
               r->id().c_str());
      r->addMachine(m);
    }
    r->rel_ref("cm_take_up_reservations");
  }
}

// ---- orders to the schedd -------------------------------------------------------------------

void sendReservationData(cmReservation* r) {
  if (r == nullptr || handedToSink(tx::ChangeReservation, r)) return;
  // Without a schedd there is nobody to send to; the data is dropped with a log line and not kept
  // for later.
  if (r->schedd_machine == nullptr) {
    dprintfx(D_ALWAYS, "RES: %s: reservation %s has no schedd machine; its data is not sent.\n", QV_FUNC_NAME,
             r->id().c_str());
    return;
  }
  queueSchedd(r->schedd_machine, new ChangeReservationOutboundTransaction(r));
}

// Works on the base class, so the schedd is found by host name and not through schedd_machine. The
// reference from that lookup is given back once the order is queued.
void sendReservationRemoveOrder(Reservation* r) {
  if (r == nullptr || handedToSink(tx::RemoveReservation, r)) return;
  Machine* m = Machine::get_machine(r->scheddHost().c_str());
  if (m == nullptr) return;
  queueSchedd(m, new RemoveReservationOutboundTransaction(r));
  m->rel_ref(QV_FUNC_NAME);
}

// Only an answer of 0 takes the reservation off the global path; with any other value it stays
// there.
void reservationRemoveAnswered(Reservation* r, int ack) {
  cm* c = cm::thecm;
  if (c == nullptr || r == nullptr || ack != 0) return;
  auto* cr = dynamic_cast<cmReservation*>(r);
  if (cr == nullptr) return;
  int rc = 0;
  {
    KeyIsRecord scope;
    rc = c->global_reservation_path.dequeue(cr);
  }
  if (rc)
    dprintfx(D_RESERVATION, "RES: %s: Reservation %s has been removed from global_reservation_path. ref_count=%d\n",
             "virtual void RemoveReservationOutboundTransaction::do_command()", r->id().c_str(), r->display_ref());
}

// The reservation stays on the global path and is put on the remove queue, from which the order is
// sent again.
void reservationRemoveUnanswered(Reservation* r) {
  cm* c = cm::thecm;
  auto* cr = dynamic_cast<cmReservation*>(r);
  if (c == nullptr || cr == nullptr) return;
  dprintfx(D_ALWAYS,
           "RES: The removal order for reservation %s got no answer from its schedd; it is sent again later.\n",
           r->id().c_str());
  c->reservationRemoveQueue.enqueue(cr);
}

void TEST_setReservationOrderSink(ReservationOrderSink sink) {
  MutexLock g(g_order_sink_mu);
  g_order_sink = std::move(sink);
}

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation* r)
    : OutboundTransAction(tx::ChangeReservation, SOCKET_STREAM), res_(r) {
  setRouteNibbles(kOriginNegotiator, kOriginSchedd);
  // The transaction may wait in the queue for some time, so it holds the reservation until its
  // destructor runs.
  res_->get_ref("ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation*)");
}

ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction() {
  res_->rel_ref("virtual ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction()");
}

void ChangeReservationOutboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.encode();
  // The read lock covers the routing of the whole object, so the schedd gets one consistent state.
  // It is released before the wait for the answer, so a slow schedd does not hold up changes to
  // the reservation.
  res_->readLock("virtual void ChangeReservationOutboundTransaction::do_command()");
  dprintfx(D_RESERVATION,
           "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of reservation %s to "
           "Schedd.\n",
           res_->id().c_str());
  Element* e = res_;
  status_ = s.route(e);
  res_->unlock("virtual void ChangeReservationOutboundTransaction::do_command()");
  // The status is tested after the unlock, so the failure path releases the lock too.
  if (!status_) {
    dprintfx(D_ALWAYS,
             "RES: ChangeReservationOutboundTransaction::do_command failed to send the Reservation object to "
             "Schedd.\n");
    return;
  }
  status_ = s.endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n");
    return;
  }
  int ack = -1;
  // Only whether an answer arrived counts here; its value goes into the log and changes nothing.
  status_ = recv_ack(s, ack);
  if (!status_)
    dprintfx(D_ALWAYS,
             "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n", ack);
}

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation* r)
    : OutboundTransAction(tx::RemoveReservation, SOCKET_STREAM), res_(r) {
  setRouteNibbles(kOriginNegotiator, kOriginSchedd);
  // Held until the destructor, as reInit and cancel still use the reservation after a failed
  // attempt.
  res_->get_ref("RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation*)");
}

RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction() {
  res_->rel_ref("virtual RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction()");
}

// Sends the id and then the actual end time, and waits for the answer. A failure at any point
// leaves answered_ false, which is what makes the order be sent again.
void RemoveReservationOutboundTransaction::do_command() {
  static const char* kSig = "virtual void RemoveReservationOutboundTransaction::do_command()";
  QvStream& s = *stream_;
  s.encode();
  res_->readLock(kSig);
  dprintfx(D_RESERVATION, "RES: %s: send reservation_id %s to Schedd.\n", kSig, res_->id().c_str());
  string id = res_->id();
  int end = static_cast<int>(res_->actualEndTime());
  status_ = s.route(id);
  if (!status_) {
    dprintfx(D_ALWAYS, "RES: %s: failed to send the reservation_id to Schedd.\n", kSig);
    // This path returns while the lock is still held, so it has to release it itself.
    res_->unlock(kSig);
    return;
  }
  status_ = s.route(end);
  res_->unlock(kSig);
  if (!status_) {
    dprintfx(D_ALWAYS, "RES: %s: failed to send the actual end time to Schedd.\n", kSig);
    return;
  }
  status_ = s.endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "RES: %s: Error routing endofrecord.\n", kSig);
    return;
  }
  int ack = -1;
  status_ = recv_ack(s, ack);
  if (!status_) {
    dprintfx(D_ALWAYS, "RES: %s: Error receiving ack from Schedd.\n", kSig);
    return;
  }
  // Any answer that can be read counts, even one that refuses the removal, so a refused order is
  // not repeated.
  answered_ = true;
  reservationRemoveAnswered(res_, ack);
}

// A 0 from the base class is taken as the end of the attempts. If no answer has come by then, the
// order goes back to the remove queue instead of being lost.
int RemoveReservationOutboundTransaction::reInit(int attempts) {
  const int rc = OutboundTransAction::reInit(attempts);
  if (rc == 0 && !answered_) reservationRemoveUnanswered(res_);
  return rc;
}

// A cancelled transaction must not lose the order either, so it takes the same way back unless the
// schedd has answered.
void RemoveReservationOutboundTransaction::cancel() {
  if (!answered_) reservationRemoveUnanswered(res_);
}

// ---- bound steps ----------------------------------------------------------------------------

namespace {

Mutex g_bind_sink_mu;
JobBindSink g_bind_sink GUARDED_BY(g_bind_sink_mu);

bool bindHandedToSink(const string& stepId, const string& rid) {
  MutexLock g(g_bind_sink_mu);
  if (!g_bind_sink) return false;
  g_bind_sink(stepId, rid);
  return true;
}

// Whether path holds s (the lookup's reference is given back).
bool pathHolds(BTreeManager<cmStep, cmStep>& path, cmStep* s) {
  cmStep* found = path.find(s);
  if (found != nullptr) found->rel_ref(nullptr);
  // Only the addresses are compared, so a different step found under the same key does not count,
  // and the pointer is not followed after its release.
  return found == s;
}

// Every step of path, with a reference each (label).
std::vector<cmStep*> stepsOf(BTreeManager<cmStep, cmStep>& path, const char* label) {
  // The caller must release each step with the same label once it is done with it.
  std::vector<cmStep*> out;
  struct Collect {
    std::vector<cmStep*>* out;
    const char* label;
  } c{&out, label};
  path.scan(
      [](cmStep* s, void* a, void*) {
        auto* col = static_cast<Collect*>(a);
        s->get_ref(col->label);
        col->out->push_back(s);
      },
      &c, nullptr);
  return out;
}

}  // namespace

namespace {

// The end of the reservation s is bound to, when the negotiator holds one.
bool boundReservationEnd(cmStep* s, int64_t& end) {
  // A step that names a reservation the negotiator does not hold is treated like an unbound one,
  // and `end` is left untouched.
  if (s == nullptr || s->reservationId.length() == 0) return false;
  cmReservation* r = find_reservation(s->reservationId);
  if (r == nullptr) return false;
  r->readLock(QV_FUNC);
  end = r->endTime();
  r->unlock(QV_FUNC);
  r->rel_ref(QV_FUNC_NAME);
  return true;
}

// RESERVATION_CAN_BE_EXCEEDED: bound steps may outlast their reservation.
bool reservationsExceedable() {
  // The setting is read anew on each call, so a change of configuration counts from the next
  // check. Without a configuration the answer is no.
  bool exceedable = false;
  if (ConfigSet* set = ConfigSet::acquireCurrent()) {
    exceedable = set->fileBool("RESERVATION_CAN_BE_EXCEEDED");
    set->rel_ref(QV_FUNC_NAME);
  }
  return exceedable;
}

}  // namespace

// Decides whether a bound step may start at `at`; an unbound step always may. With an end of 1000
// and a limit of 300, a start at 700 is admitted and one at 701 refused. If reservations may be
// exceeded, any start up to 1000 is admitted and 1001 is still refused.
bool reservationAdmitsStep(cmStep* s, int64_t at) {
  int64_t end = 0;
  if (!boundReservationEnd(s, end)) return true;
  if (at > end) {
    dprintfx(D_RESERVATION, "RES: Step %s cannot be scheduled to start beyond its reservation's end time (%d)\n",
             s->id().c_str(), static_cast<int>(end));
    return false;
  }
  if (reservationsExceedable()) return true;
  const int64_t limit = s->stepVars().wallClockLimit.hard();
  // A negative limit gives no end that could be compared, so such a step is refused unless
  // reservations may be exceeded.
  if (limit < 0 || at + limit > end) {
    dprintfx(D_RESERVATION, "RES: Step %s end time is beyond its reservation's end time (%d)\n", s->id().c_str(),
             static_cast<int>(end));
    return false;
  }
  return true;
}

// Gives the rule of reservationAdmitsStep as a single latest time: with an end of 1000 and a limit
// of 300 it is 700, or 1000 if reservations may be exceeded. INT64_MAX means no bound, and
// INT64_MIN means that no start fits.
int64_t latestReservationStart(cmStep* s) {
  int64_t end = 0;
  if (!boundReservationEnd(s, end)) return INT64_MAX;
  if (reservationsExceedable()) return end;
  const int64_t limit = s->stepVars().wallClockLimit.hard();
  return limit < 0 ? INT64_MIN : end - limit;
}

// The caller owns the reference that comes with the result and must release it; an empty id finds
// nothing.
cmReservation* find_reservation(const string& id) {
  cm* c = cm::thecm;
  if (c == nullptr || id.length() == 0) return nullptr;
  string key = id;
  return c->global_reservation_path.find(&key);
}

// Records the step as bound and puts it on the waiting or the running path according to its state.
// The step must already carry this reservation's id, or the call only logs a line.
void cmReservation::enqueue_step(cmStep* s) {
  if (s == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: reservation %s: cm_step==NULL\n", id().c_str());
    return;
  }
  const string sid = s->id();
  if (s->reservationId != id()) {
    dprintfx(D_RESERVATION,
             "RES: cmReservation::enqueue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
             sid.c_str(), s->reservationId.c_str(), id().c_str());
    return;
  }
  writeLock(QV_FUNC);
  // The list of bound ids is kept apart from the two paths: a step stays bound while it moves
  // between them. A bound step that has terminated leaves the list here and goes on neither path.
  if (!isBound(sid)) {
    Reservation::bind_step(sid);
    dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: %s has been added to bound_steps of reservation %s.\n",
             sid.c_str(), id().c_str());
  } else if (s->state() == STATE_TERMINATED) {
    Reservation::unbind_step(sid);
    dprintfx(D_RESERVATION,
             "RES: cmReservation::enqueue_step: %s has been removed from bound_steps of reservation %s.\n", sid.c_str(),
             id().c_str());
    unlock(QV_FUNC);
    return;
  }
  if (s->isIdleLike()) {
    // Looking first lets the same step be filed repeatedly without a second entry.
    if (!pathHolds(reswaitpath, s) && reswaitpath.enqueue(s, nullptr))
      dprintfx(D_RESERVATION,
               "RES: cmReservation::enqueue_step: %s has been enqueued to reswaitpath of reservation %s.\n",
               sid.c_str(), id().c_str());
  } else if (s->isRunningLike()) {
    if (!pathHolds(resrunningstepspath, s) && resrunningstepspath.enqueue(s, nullptr))
      dprintfx(D_RESERVATION,
               "RES: cmReservation::enqueue_step: %s has been enqueued to resrunningstepspath of reservation %s.\n",
               sid.c_str(), id().c_str());
  } else {
    // In other states the step is bound but on neither path, until it is filed again in a state
    // that has one.
    dprintfx(D_RESERVATION,
             "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to any queue of reservation %s.\n",
             sid.c_str(), s->stateName(), id().c_str());
  }
  unlock(QV_FUNC);
}

// Takes the step off the path that matches its present state, so it has to be called before the
// state changes: a step already set to running would not be looked for on the waiting path. The
// step stays bound.
void cmReservation::dequeue_step(cmStep* s) {
  if (s == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: reservation %s: cm_step==NULL\n", id().c_str());
    return;
  }
  const string sid = s->id();
  if (s->reservationId != id()) {
    dprintfx(D_RESERVATION,
             "RES: cmReservation::dequeue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
             sid.c_str(), s->reservationId.c_str(), id().c_str());
    return;
  }
  writeLock(QV_FUNC);
  if (!isBound(sid)) {
    dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation %s.\n",
             sid.c_str(), id().c_str());
  } else if (s->isIdleLike()) {
    if (reswaitpath.dequeue(s))
      dprintfx(D_RESERVATION,
               "RES: cmReservation::dequeue_step: %s has been dequeued from reswaitpath of reservation %s.\n",
               sid.c_str(), id().c_str());
  } else if (resrunningstepspath.dequeue(s)) {
    dprintfx(D_RESERVATION,
             "RES: cmReservation::dequeue_step: %s has been dequeued from resrunningstepspath of reservation %s.\n",
             sid.c_str(), id().c_str());
  }
  unlock(QV_FUNC);
}

void cmReservation::bind_step(cmStep* s) {
  if (s == nullptr) {
    dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n", id().c_str());
    return;
  }
  dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n", s->id().c_str(),
           id().c_str());
  // The id is set first because enqueue_step refuses a step that does not carry it. The request is
  // then fulfilled and cleared, and the schedd hears of the binding last.
  s->reservationId = id();
  s->requestedReservationId = "";
  enqueue_step(s);
  sendJobBindInfo(s);
}

// Removes only the id from the list of bound steps. The paths and the step's own reservationId are
// left alone; the free function of the same name clears the latter.
void cmReservation::unbind_step(cmStep* s) {
  if (s == nullptr) return;
  const string sid = s->id();
  writeLock(QV_FUNC);
  if (Reservation::unbind_step(sid) == 0)
    dprintfx(D_RESERVATION,
             "RES: cmReservation::unbind_step: %s has been removed from bound_steps of reservation %s.\n", sid.c_str(),
             id().c_str());
  else
    dprintfx(D_RESERVATION, "RES: cmReservation::unbind_step: %s is not found in bound_steps of reservation %s.\n",
             sid.c_str(), id().c_str());
  unlock(QV_FUNC);
}

// Frees all steps from the reservation: waiting steps go back to the negotiator's ordinary queues,
// running steps run on without a binding. The caller holds the queue lock.
void cmReservation::unbind_all_steps() {
  static const char* kWho = "cmReservation::unbind_all_steps";
  dprintfx(D_RESERVATION,
           "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. reswaitpath.count()=%d, "
           "resrunningstepspath.count()=%d.\n",
           id().c_str(), reswaitpath.count(), resrunningstepspath.count());
  writeLock(QV_FUNC);
  // Both paths are copied, with a reference for each step, while the bound ids are cleared under
  // the same lock. The lock is then released because step locks are taken next.
  std::vector<cmStep*> waiting = stepsOf(reswaitpath, kWho);
  std::vector<cmStep*> running = stepsOf(resrunningstepspath, kWho);
  Reservation::unbind_all_steps();
  unlock(QV_FUNC);
  cm* c = cm::thecm;
  for (cmStep* s : waiting) {
    Step::writeLock(s, kWho);
    dprintfx(D_RESERVATION, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) is in reswaitpath\n",
             s->id().c_str(), s->stateName());
    if (c != nullptr) {
      c->assertQueuesLocked();  // the caller holds "Update Queues"
      // The step leaves its queues while it still carries the reservation id it was filed under.
      // Only then is the id cleared, so that the new filing treats it as unbound.
      c->dequeue_step(s);
      s->reservationId = "";
      c->add_step_queue(s);  // an ordinary waiting step now
    } else {
      s->reservationId = "";
    }
    // Sent after the id is cleared, so the schedd receives an empty reservation id.
    sendJobBindInfo(s);
    Step::unlock(s, kWho);
    // The path is emptied directly, because dequeue_step would refuse a step whose reservationId
    // is now empty.
    reswaitpath.dequeue(s);
    s->rel_ref(kWho);
  }
  for (cmStep* s : running) {
    Step::writeLock(s, kWho);
    dprintfx(D_RESERVATION, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) in resrunningstepspath\n",
             s->id().c_str(), s->stateName());
    // A running step keeps its place in the negotiator's queues; only the binding is taken away.
    s->reservationId = "";
    sendJobBindInfo(s);
    Step::unlock(s, kWho);
    resrunningstepspath.dequeue(s);
    s->rel_ref(kWho);
  }
}

// Drops a single step's request and binding. It neither files the step again nor tells the schedd,
// so that is left to the caller.
void unbind_step(cmStep* s) {
  if (s == nullptr) {
    dprintfx(D_RESERVATION, "RES: unbind_step: cm_step==NULL\n");
    return;
  }
  s->requestedReservationId = "";
  if (s->reservationId.length() == 0) return;
  if (cmReservation* r = find_reservation(s->reservationId)) {
    dprintfx(D_RESERVATION, "RES: unbind_step: Unbind step %s from reservation %s.\n", s->id().c_str(),
             r->id().c_str());
    r->unbind_step(s);
    r->rel_ref(QV_FUNC_NAME);
  } else {
    dprintfx(D_RESERVATION, "RES: unbind_step: step %s: reservation %s does not exist.\n", s->id().c_str(),
             s->reservationId.c_str());
  }
  // Cleared last, since the id is needed above to find the reservation and for the log.
  s->reservationId = "";
}

// Sends the binding as the step holds it at this moment, so reservationId must be set or cleared
// before the call.
void sendJobBindInfo(cmStep* s) {
  if (s == nullptr) return;
  const string sid = s->id();
  if (bindHandedToSink(sid, s->reservationId)) return;
  if (s->schedd_machine == nullptr) {
    dprintfx(D_ALWAYS, "RES: %s: step %s has no schedd machine; its binding is not sent.\n", QV_FUNC_NAME, sid.c_str());
    return;
  }
  // The transaction is given the two ids and not the step, so it needs no reference to the step
  // while it waits in the queue.
  queueSchedd(s->schedd_machine, new JobBindOutboundTransaction(sid, s->reservationId));
}

void TEST_setJobBindSink(JobBindSink sink) {
  MutexLock g(g_bind_sink_mu);
  g_bind_sink = std::move(sink);
}

JobBindOutboundTransaction::JobBindOutboundTransaction(const string& stepId, const string& reservationId)
    : OutboundTransAction(tx::JobBind, SOCKET_STREAM), stepId_(stepId), reservationId_(reservationId) {
  setRouteNibbles(kOriginNegotiator, kOriginSchedd);
}

// Sends the step id and then the reservation id, where an empty one means unbound. The first
// failure ends the exchange, with status_ false.
void JobBindOutboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.encode();
  dprintfx(D_RESERVATION,
           "RES: JobBindOutboundTransaction::do_command: step %s: Update Schedd with reservation_id=%s.\n",
           stepId_.c_str(), reservationId_.c_str());
  status_ = s.route(stepId_);
  if (!status_) {
    dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing stepid.\n");
    return;
  }
  status_ = s.route(reservationId_);
  if (!status_) {
    dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing reservation_id.\n");
    return;
  }
  status_ = s.endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing endofrecord.\n");
    return;
  }
  int ack = -1;
  // As with the reservation's data, only a missing answer is reported; the value itself is not
  // acted on.
  status_ = recv_ack(s, ack);
  if (!status_)
    dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n", ack);
}

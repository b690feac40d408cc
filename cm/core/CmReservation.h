// cmReservation: the negotiator's advance reservation, the library's Reservation plus the links
// to the negotiator's own records: the machine records it holds (resnodespath, kept in step
// with the index bitmap), the bound steps that wait (reswaitpath) and run
// (resrunningstepspath), the owner's user and group records and the schedd's machine record.
//
// Here too: the state changes and what each requires (setReservationStatus), the filing of a
// reservation in the negotiator's paths and on its timed queue (enqueue_reservation), and the
// orders to the owning schedd: ChangeReservation (124) with the whole reservation and
// RemoveReservation (125) with its identifier and actual end time, whose answer 0 takes it off
// global_reservation_path.
//
// Thread safety: the attributes and path membership are guarded by the reservation lock
// (Reservation::writeLock/readLock/unlock, "RES:" traces under D_LOCKING); the machine
// operations release it before they call into a machine record, so no machine lock is ever
// taken under it. The callers hold the daemon's thread-control lock.
#ifndef QV_CM_CMRESERVATION_H
#define QV_CM_CMRESERVATION_H

#include <atomic>
#include <functional>
#include <vector>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "qvapi/element/BTreeManager.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/transaction/OutboundTransAction.h"

// The outcome of one setup's preemption, for the caller's log and the tests.
struct SetupPreemption {
  bool enabled = false;               // RESERVATION_SETUP_PREEMPTION was on
  int method = 0;                     // the cluster's default method (PREEMPT_SUSPEND ..)
  std::vector<string> preempted;      // the steps ordered preempted (or listed to be), in order
  std::vector<string> parkedDropped;  // the parked steps that lost their place, in order
};

// The reservation logs' texts: the scheduler type's name, and the ctime(3) text of a time
// (ending in a newline).
namespace resv_cmd {
const char* schedulerName(int type);
string ctimeText(int64_t t);
}  // namespace resv_cmd

class cmReservation : public Reservation {
 public:
  cmReservation();
  // A copy of a reservation its schedd handed back: every library attribute of r (reserved
  // names and bound ids included), none of the negotiator's links yet. r is not changed.
  explicit cmReservation(Reservation& r);
  ~cmReservation() override;
  const char* type_name() const override { return "cmReservation"; }

  // ---- reserved machines ----
  // Adds m: its name to the reserved names (once), the record to resnodespath and its bit to
  // the bitmap; the machine then files the reservation (or, when it was there already, only
  // recomputes its reservation values). Null m is logged and ignored.
  void addMachine(cmMachine* m);
  // addMachine for each; the count of elements.
  int addMachines(const std::vector<cmMachine*>& machines);
  // A known name goes through addMachine; an unknown one is kept as a bare name until that
  // machine first reports. The count of names.
  int addMachines(const std::vector<string>& names);
  // Takes m out of resnodespath and the bitmap; keepName 0 also drops its name. A machine whose
  // name is not reserved changes nothing.
  void removeMachine(cmMachine* m, int keepName);
  void removeMachines(const std::vector<cmMachine*>& machines);
  // Gives back every known machine (last name first); the names stay.
  void removeAllMachines();
  // Exactly the given machines afterwards.
  void replaceMachines(const std::vector<cmMachine*>& machines);

  // Binds the record to its schedd machine and owner records (made from their stanzas when
  // null) and counts it in: the user's, the group's and the cluster's counts rise by one.
  void initializeCM(UserRec* user, GroupRec* group);
  // Moves the reservation to a new owner and/or group (an empty name leaves that one).
  void changeReservationOwnerGroup(const string& owner, UserRec* user, const string& group, GroupRec* groupRec);

  // Stores the state and carries out what it requires: SETUP checks the machines, preempts the
  // unbound work on them (RESERVATION_SETUP_PREEMPTION; the caller holds "Update Queues") and
  // mails the administrators and owner when one is not usable, ACTIVE/ACTIVE_SHARED recompute the
  // machines' reservation values, CANCEL/COMPLETE count the reservation out (once, on the
  // first change into either). The library raises the update count for the changes the
  // schedd must learn. -1 for an unknown code (stored nothing), 0 otherwise.
  int setReservationStatus(int code);

  // ---- bound steps ----
  // Files a step bound to this reservation: its id joins the bound ids (once) and the step
  // the waiting or running path by its state; a terminated step leaves the bound ids
  // instead. A null step or one bound to another reservation is logged and ignored.
  void enqueue_step(cmStep* s);
  // Takes a bound step out of the waiting or running path; its id stays bound.
  void dequeue_step(cmStep* s);
  // Binds s here (its reservation id this one's, its requested id cleared), files it and
  // tells its schedd (JobBind 126).
  void bind_step(cmStep* s);
  // Drops s's id from the bound ids; the paths are the caller's (it dequeued s first).
  void unbind_step(cmStep* s);
  using Reservation::unbind_step;
  // Every bound step loses its binding and its schedd is told: the waiting ones go back to
  // the ordinary queues, the running ones run on. The caller holds "Update Queues" and no
  // reservation or step lock.
  void unbind_all_steps();

  // The library's text, then the bitmap and the three path counts.
  string& to_string(string& s) const override;

  // ---- mails to the administrators (QORVA_ADMIN) and the owner ----
  // Both are sent under the caller's read lock; a recipient name that is not a plain user or
  // mail name is left out (logged), and delivery failures are only logged.
  // The setup error mail: one line per reserved name whose code (parallel to the reserved
  // names) is not 0, with the code's availability text. Nothing is sent when all are 0.
  void setupErrorMail(const std::vector<int>& codes);
  using Reservation::setupErrorMail;
  // The mode reset mail: the reservation came back from its schedd after a restart with
  // oldMode and now has its current mode.
  void modeResetMail(int oldMode) override;
  // The removal mail: the reservation lost a conflict with another one on the same machines
  // when the central manager and a schedd reconciled their reservations, and is removed.
  void reservationRemoveMail() override;

  // The availability code of each reserved name found at the last setup check (0 usable).
  const std::vector<int>& lastSetupCheck() const { return lastSetupCheck_; }
  // What the last setup check preempted (see CmReservationSetup.h).
  const SetupPreemption& lastSetupPreemption() const { return lastSetupPreemption_; }
  bool countedIn() const { return countedIn_; }

  BTreeManager<cmStep, cmStep> reswaitpath{&step_compare};
  BTreeManager<cmStep, cmStep> resrunningstepspath{&step_compare};
  BTreeManager<cmMachine, cmMachine> resnodespath{&machine_index_compare};
  UserRec* owner_user_rec = nullptr;    // not owned
  GroupRec* owner_group_rec = nullptr;  // not owned
  Machine* schedd_machine = nullptr;    // not owned (the registry keeps it)
  // When the removal delay started: the actual end, or the time an unanswered removal order
  // filed the reservation again.
  std::atomic<int64_t> remove_delay_from{0};

  // Reservations counted in and not yet counted out.
  static std::atomic<int> cur_total_reservations;

 private:
  // The setup check: one availability code per reserved name (1 for an unknown machine).
  void setupCheck();

  std::vector<int> lastSetupCheck_;
  SetupPreemption lastSetupPreemption_;
  bool countedIn_ = false;
  bool countedOut_ = false;
};

// Files r in global_reservation_path and, by its state, on the setup or start queue or in
// active_reservation_path and on the end queue. With afterRestart (a reservation handed back by
// its schedd) the modes that can no longer be honoured are reset: both bits of a WAITING one
// past its setup begin and of a SETUP one, REMOVE_ON_IDLE of an active one and SHARED of an
// ACTIVE one; true when a mode was reset.
// Then the steps waiting on orphanpath for r are filed again, which binds them (the caller
// holds "Update Queues" when any can wait there).
bool enqueue_reservation(cmReservation* r, bool afterRestart);
// Files again every step of orphanpath that names r (bound or requested id).
void requeue_orphans(cmReservation* r);

// At a machine's first startd update: m joins every known reservation whose reserved names
// hold its name. The caller holds no machine or reservation lock.
void cm_take_up_reservations(cmMachine* m);

// Whether a step bound to a reservation may be placed to start at `at`: never after the
// reservation's end, and, unless RESERVATION_CAN_BE_EXCEEDED lets bound steps outlast their
// reservation, only when its wall-clock limit ends it by then (a step without one does not).
// A step bound to no reservation, or to one the negotiator does not hold, passes. Each
// refusal is logged.
bool reservationAdmitsStep(cmStep* s, int64_t at);
// The latest start reservationAdmitsStep admits for s: INT64_MAX for a step it always admits,
// INT64_MIN for one it never does (bound, no wall-clock limit, its reservation not to be
// exceeded).
int64_t latestReservationStart(cmStep* s);

// Unbinds s from whatever reservation it names or asks for: both its ids are cleared and a
// bound id leaves that reservation's bound ids. The paths are the caller's (dequeue first).
void unbind_step(cmStep* s);
// Queues JobBind (126) to the step's schedd with its id and its reservation id ("" unbound).
void sendJobBindInfo(cmStep* s);
// The reservation of that id in global_reservation_path, with a reference; null when none.
cmReservation* find_reservation(const string& id);

// The orders to a reservation's schedd, queued on its schedd queue (or handed to the test
// sink): the whole reservation (124) and its removal (125).
void sendReservationData(cmReservation* r);
void sendReservationRemoveOrder(Reservation* r);

// The answer to a removal order: 0 takes the reservation off global_reservation_path; any other
// leaves it there (still queryable, without machines or steps).
void reservationRemoveAnswered(Reservation* r, int ack);
// A removal order that never got an answer: the reservation goes back on the remove queue, so
// a schedd that was down gets the order after another delay when it is back.
void reservationRemoveUnanswered(Reservation* r);

class ChangeReservationOutboundTransaction : public OutboundTransAction {
 public:
  explicit ChangeReservationOutboundTransaction(cmReservation* r);
  ~ChangeReservationOutboundTransaction() override;
  void do_command() override;

 private:
  cmReservation* res_;  // referenced
};

class RemoveReservationOutboundTransaction : public OutboundTransAction {
 public:
  explicit RemoveReservationOutboundTransaction(Reservation* r);
  ~RemoveReservationOutboundTransaction() override;
  void do_command() override;
  // When the queue gives up (or drops it unsent) without an answer, the reservation goes back
  // on the remove queue.
  int reInit(int attempts) override;
  void cancel() override;

 private:
  Reservation* res_;  // referenced
  bool answered_ = false;
};

// JobBind (126) to a schedd: the step's id and the reservation id it is bound to, copied when
// queued; the answer (one int) is read and not examined.
class JobBindOutboundTransaction : public OutboundTransAction {
 public:
  JobBindOutboundTransaction(const string& stepId, const string& reservationId);
  void do_command() override;

 private:
  string stepId_;
  string reservationId_;
};

// ---- for testing ----------------------------------------------------------------------------
// When set, the two send functions hand (transaction number, reservation) to the sink instead
// of queueing; an empty function puts queueing back.
using ReservationOrderSink = std::function<void(int number, Reservation* r)>;
void TEST_setReservationOrderSink(ReservationOrderSink sink);
// When set, sendJobBindInfo hands (step id, reservation id) to the sink instead of queueing.
using JobBindSink = std::function<void(const string& stepId, const string& reservationId)>;
void TEST_setJobBindSink(JobBindSink sink);
// When set, the reservation mails are handed to the sink (the recipients kept, subject, body)
// instead of the mail program; an empty function puts mailing back.
using ReservationMailSink =
    std::function<void(const std::vector<string>& recipients, const string& subject, const string& body)>;
void TEST_setReservationMailSink(ReservationMailSink sink);

#endif

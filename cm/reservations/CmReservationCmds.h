// MakeReservation (123): a schedd forwards a user's reservation request (a routed
// QvMakeReservationParms, numbered by the schedd, its owner and administrator flag the
// schedd's from the requester's authenticated connection); the negotiator checks it, chooses
// the machines, makes the reservation and answers one int, the reservation return code. A
// reservation made is answered 0 before its data goes to the schedd (ChangeReservation 124) and
// it is filed on the setup queue. A request whose id the negotiator knows already is answered
// 0 and makes nothing (a schedd sending again).
//
// Only a schedd of the cluster may send it (a daemon identity on a machine that runs a
// schedd); any other peer is answered RESERVATION_NO_PERMISSION and nothing is read. Under a
// scheduler other than BACKFILL every request is answered RESERVATION_WRONG_SCHEDULER before it
// is read; an unreadable one RESERVATION_COMM_FAILED.
//
// The machine selections: by count, the best machines free for the window (setup begin to
// end); by host list, the named ones (or "all" that qualify). A requester qualifies a machine
// rated at least 4, an administrator at least 3; by job step, the machines the backfill
// scheduler's placement of that idle-like step takes among those free for the window, and once
// made the step (or every step of its job marked "MAKERES") is bound to the reservation.
//
// Thread safety: owned by the connection's thread; runs under "Update Queues".
#ifndef QV_CM_CMRESERVATIONCMDS_H
#define QV_CM_CMRESERVATIONCMDS_H

#include <vector>

#include "cm/core/CmReservation.h"
#include "cm/core/CmUserCmd.h"
#include "qvapi/model/parms/QvMakeReservationParms.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

class cm;

// What the reservation transactions share.
namespace resv_cmd {
// The machine rating an administrator's reservation needs, and anyone else's.
constexpr int kAdminLevel = 3;
constexpr int kUserLevel = 4;
// An integer keyword of the current configuration (0 without one).
int configInt(const char* keyword);
// The cluster's scheduler type (schedulerName and ctimeText are core's, cm/core/CmReservation.h).
int schedulerType();
// Whether the connection's authenticated peer is a schedd of the cluster: a daemon identity
// on a machine that runs a schedd. False without an identity.
bool peerIsClusterSchedd(const Identity* id);
}  // namespace resv_cmd

// Fills RESserverpath with every machine of the server path rated at least `requester` for
// [begin, end) (existing: the reservation being changed, or null); its count.
int gatherMachinesAvailableForReservation(int64_t begin, int64_t end, cmReservation* existing, int requester);
// The first n machines of the last gathering; false (nothing in out) when fewer qualify.
bool selectMachinesForReservation(int n, std::vector<cmMachine*>* out);
// The named machines (or all qualifying for the single name "all"); rc -11 for an unknown name,
// -12 for a machine that does not permit reservations, -13 for one rated too low. With an
// allowance, that many names may be unusable: the walk goes on past them. False when more are
// unusable than allowed.
bool selectMachinesForReservation(const std::vector<string>& hosts, int* rc, int64_t begin, int64_t end,
                                  cmReservation* existing, int requester, int allowance, std::vector<cmMachine*>* out);

// The machines a placement of the step would take for the window of the last gathering (the
// backfill scheduler's placement in its reservation mode, over RESserverpath); false (nothing
// in out) when the step cannot be placed there or the scheduler is not the backfill one.
bool selectMachinesForReservation(cmStep* step, std::vector<cmMachine*>* out);

// The requested reservation id of the steps of a job submitted to make a reservation: they
// wait not queued until the reservation exists and are bound to it then.
inline constexpr const char* kMakeReservationMark = "MAKERES";

// After reservation rid was made or changed by job step: a step that does not carry the mark
// is taken from any reservation it had and bound alone; one that carries it binds every step
// of its job that carries it (their marks cleared). Each is filed again asking for rid, which
// binds it when its owner may use the reservation. command names the caller in the log
// ("MakeReservationCmd"). Needs "Update Queues".
void bindStepsToNewReservation(cmStep* step, const string& rid, const char* command);

class MakeReservationInboundTransaction : public InboundTransAction {
 public:
  // owner: the negotiator object the reservation is made in (not owned; it outlives the
  // transaction), or null. The command table's form takes the process's object.
  MakeReservationInboundTransaction(QvStream& stream, Machine* machine, cm* owner)
      : InboundTransAction(stream, machine), cm_(owner) {}
  MakeReservationInboundTransaction(QvStream& stream, Machine* machine);
  // Releases the selected machines and asks the negotiation thread for the cycle.
  ~MakeReservationInboundTransaction() override;
  void do_command() override;

  // For tests: the last answer and the reservation made (null when none).
  int returnCode() const { return rc_; }

 private:
  int receiveRequestfromSchedd();
  int checkRequest();
  int checkLimits();
  int selectMachines();
  int makeReservation();
  bool peerIsClusterSchedd() const;
  void answer(int code);

  QvMakeReservationParms* req_ = nullptr;  // referenced once read
  string id_;
  int rc_ = 0;
  bool duplicate_ = false;
  std::vector<cmMachine*> selected_;  // referenced
  UserRec* user_ = nullptr;
  GroupRec* group_ = nullptr;
  cmStep* step_ = nullptr;  // referenced: the step of a request by job step
  cm* const cm_;
};

// ChangeReservation (124) from a command: a QvChangeReservationParms naming one reservation
// and its changes (start, duration, machines, user and group lists, modes, owner, owning
// group). The requester and the administrator flag are the connection's authenticated
// identity; the names inside the record are informational. The request is checked against
// the reservation's state, the requester's rights, the time rules and the limits, the
// machines are re-checked or chosen again, and only when everything passed is the
// reservation changed: answered 0, then sent to its schedd. Any refusal is answered with its
// reservation return code and changes nothing. Under a scheduler other than BACKFILL every
// request is answered RESERVATION_WRONG_SCHEDULER before it is read; an unreadable one
// RESERVATION_COMM_FAILED.
//
// A change by job step waits (before any lock) up to ten one-second rounds of the clock for
// the step to reach the negotiator. Machines chosen by a step's requirements replace the
// reserved ones, and the step (or its job's marked steps) is bound to the reservation.
class ChangeReservationInboundTransaction : public UserCommand {
 public:
  ChangeReservationInboundTransaction(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  // Releases the machines, the reservation and the step, and asks the negotiation thread for
  // the cycle.
  ~ChangeReservationInboundTransaction() override;
  void do_command() override;

  // For tests: the answer given.
  int returnCode() const { return rc_; }

 private:
  int receiveRequestfromAPI();
  int checkRequest();
  int checkTimeChange(int64_t start, int64_t duration, int64_t setupBegin, int& changes);
  int checkNodeChange(const std::vector<string>& reserved, int& changes);
  int checkLimits();
  int selectMachines();
  int changeReservation();
  void answer(int code);
  // The reserved names that pass the window (this reservation's own booking ignored), at most
  // allowance of them missing; false when more are unusable (rc_ holds the selection's code).
  bool recheckReservedNodes(int allowance, int* rc);
  bool timeChanges() const { return startKind_ >= 0 || durationKind_ >= 0; }

  // As asked (a kind of -1: not asked).
  int startKind_ = -1;
  int64_t startValue_ = 0;
  int durationKind_ = -1;
  int64_t durationValue_ = 0;
  int nodeKind_ = -1;
  int nodeCount_ = 0;
  std::vector<string> hosts_;
  string stepId_;
  int shared_ = -1;
  int removeOnIdle_ = -1;
  int userListKind_ = -1;
  std::vector<string> userList_;
  int groupListKind_ = -1;
  std::vector<string> groupList_;
  int groupChange_ = -1;
  string newGroup_;
  int ownerChange_ = -1;
  string newOwner_;
  string id_;
  bool unservedKind_ = false;  // a kind this handler cannot serve (a job command file)

  // Worked out.
  int64_t newStart_ = 0;
  int64_t newDuration_ = 0;
  int nodesAfter_ = 0;
  std::vector<string> toSelect_;
  int admin_ = 0;
  string requester_;
  int rc_ = 0;
  std::vector<cmMachine*> kept_;      // referenced
  std::vector<cmMachine*> added_;     // referenced
  std::vector<cmMachine*> toDelete_;  // referenced
  std::vector<string> dropNames_;
  UserRec* user_ = nullptr;
  GroupRec* group_ = nullptr;
  cmStep* step_ = nullptr;        // referenced
  cmReservation* res_ = nullptr;  // referenced
  int changeTimePeriod_ = 1;
  int changeMachineResources_ = 1;
  int64_t windowBegin_ = 0;
  int64_t windowEnd_ = 0;
  int nodesToAdd_ = 0;
  int nodesToDelete_ = 0;
};

// RemoveReservation (125) from a command: a QvRemoveReservationParms naming reservations by id
// (or "all"), or, without ids, by users, groups and hosts. Answered 0 before the work (the
// command says "has been sent"); an unusable record is answered RESERVATION_COMM_FAILED (the
// client would otherwise wait for its time-out); under a scheduler other than BACKFILL
// RESERVATION_WRONG_SCHEDULER. Each chosen reservation that is not ended already and whose
// owner is the requester (or the requester an administrator, from the connection's identity)
// leaves its queues, becomes CANCEL and goes on the remove queue.
class RemoveReservationInboundTransaction : public UserCommand {
 public:
  RemoveReservationInboundTransaction(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  void do_command() override;
};

// JobBind (126) from a command: a QvBindParms naming job steps ("host.job.step") or whole
// jobs ("host.job") and a reservation to bind them to, or the unbind flag. The requester and
// the administrator flag are the connection's authenticated identity. Refusals of the whole
// request are answered with their code: RESERVATION_WRONG_SCHEDULER (a scheduler other than
// BACKFILL, before the request is read), RESERVATION_COMM_FAILED (an unusable record),
// RESERVATION_NOT_EXIST (no or an unknown reservation), RESERVATION_WRONG_STATE (cancelled or
// complete), RESERVATION_NO_PERMISSION (the requester may not use it) and
// RESERVATION_REQUEST_DATA_NOT_VALID (no step found). Otherwise 0 is answered before any step
// changes, and each step the requester owns (or any, for an administrator) is rebound: an
// idle-like one asks for the reservation and is filed again, which binds it when its owner
// may use the reservation (else it waits on orphanpath); an unbind clears both ids and files
// it as ordinary work. Each change is sent to the step's schedd (JobBind 126).
class JobBindInboundTransaction : public UserCommand {
 public:
  // owner: the negotiator object whose steps are bound (not owned; it outlives the
  // transaction), or null. The command table's form takes the process's object.
  JobBindInboundTransaction(QvStream& stream, Machine* machine, cm* owner) : UserCommand(stream, machine), cm_(owner) {}
  JobBindInboundTransaction(QvStream& stream, Machine* machine);
  ~JobBindInboundTransaction() override;
  void do_command() override;

  // For tests: the answer given (99 before one).
  int returnCode() const { return rc_; }

 private:
  void answer(int code);
  // The bind or unbind of one step, under "Update Queues".
  void rebind(cmStep* s, const string& rid, bool unbind, const string& requester, bool admin);
  int rc_ = 99;
  cm* const cm_;
};

// QueryReservations (127): a QueryParms (flags: 0x1 all, 0x8 users, 0x10 groups, 0x40 hosts,
// 0x800 the reservation id list) is answered with the count in a record of its own, then that
// many routed reservations (route word 0x3800007F) in one record. The id list decides first,
// then "all", then the user, group and host lists together. An unreadable request gets the
// count 0. Reservations waiting for their removal (CANCEL, COMPLETE) are listed too.
class QueryReservationsInboundTransaction : public UserCommand {
 public:
  static constexpr unsigned kRouteWord = routeWord(kOriginNegotiator, kOriginTool, tx::QueryReservations);
  static constexpr int kQueryHost = 0x40;
  static constexpr int kQueryIds = 0x800;
  QueryReservationsInboundTransaction(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  void do_command() override;
};

#endif

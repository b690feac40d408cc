// ModifyJobInboundTransaction (35): one change to one step the negotiator knows, asked by its
// owner or an administrator (decided by the connection's identity): the execution factor
// (0), the consumable CPUs or memory (1, 2), a wall-clock extension in minutes (3), the class
// (4), the account number (5), whether the step may be preempted (6) or a fixed system
// priority (7). The negotiator changes its own record, answers, and forwards the same request
// to the step's schedd (ModifyJobOutboundTransaction), which keeps the persistent copy.
//
// Answer: one int 0 in its own record on success. A refusal is -1 in its own record, then an
// integer array of result codes and a string array of names (the step, or for a class
// refusal the user or group), each routed with its item type, then end of record. Codes:
// -10/-11 execution factor state, -12 not idle-like, -13 not an administrator, -14 neither
// owner nor administrator, -15 no such step, -16 not running-like, -17/-18 class refuses the
// user / the group, -19 extension runs into a reservation, -20 terminating, -21 cannot be
// made non-preemptable, -22 an invalid Gridframe shape, -23 a Gridframe attribute of a step
// that is not a Gridframe step, -24 an invalid Gridframe size, -25 an invalid connection, -26
// an empty partition name. An unknown kind, or a request that cannot be read or bound to its
// sender, gets no answer. A modify of another cluster, handed on by this cluster's schedd, is
// judged as the user it names (CmUserCmd.h); the schedd reads the same answer.
//
// Kinds 8-12 change how an idle-like Gridframe step asks for its partition: by size (8), by
// shape "XxYxZ" (9), its connection (10: 0 MESH, 1 TORUS, 3 PREFER_TORUS), by a named
// partition (11) and whether its shape may be rotated (12). Size, shape and partition name
// are alternatives: setting one clears the other two.
//
// A wall-clock extension ORs into the forwarded kind word: 0x1000 the negotiator's wall-clock
// queues were left alone (gang or external scheduler), 0x10000 the hard limits were extended,
// 0x100000 the soft limits. It is forwarded only when a limit was extended; a non-positive
// number of minutes extends nothing (answered 0, logged).
//
// Thread safety: owned by the connection's thread; the step changes under the Update Queues
// lock and the step's write lock.
#ifndef QV_CM_CMMODIFYCMD_H
#define QV_CM_CMMODIFYCMD_H

#include <cstdint>
#include <vector>

#include "cm/core/CmUserCmd.h"

class QvModifyParms;

class ModifyJobInboundTransaction : public UserCommand {
 public:
  enum Result {
    OK = 0,
    FACTOR_STATE = -10,
    FACTOR_99_STATE = -11,
    NOT_IDLE_LIKE = -12,
    NOT_ADMINISTRATOR = -13,
    NOT_OWNER = -14,
    NO_STEP = -15,
    NOT_RUNNING_LIKE = -16,
    CLASS_USER = -17,
    CLASS_GROUP = -18,
    WALLCLOCK_RESERVATION = -19,
    TERMINATING = -20,
    PREEMPTABLE_RESERVATION = -21,
    GF_BAD_SHAPE = -22,
    GRIDFRAME = -23,
    GF_BAD_SIZE = -24,
    GF_BAD_CONNECTION = -25,
    GF_EMPTY_PARTITION = -26,
  };
  // Bits ORed into the forwarded kind word by a wall-clock extension.
  enum WallClockBit { QUEUES_LEFT = 0x1000, HARD_EXTENDED = 0x10000, SOFT_EXTENDED = 0x100000 };

  ModifyJobInboundTransaction(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {
    takeRemoteCommands();
  }
  // Asks the negotiation thread for a cycle.
  ~ModifyJobInboundTransaction() override;
  void do_command() override;
  // The step visitor's decision: the requester may act on it and it is not finished.
  int check_step(Step* step) override;
  void process_step(Step*) override {}
  // The refusal answer from resultList and resultNameList; the last stream result.
  int send_ack_vector();
  // Adds secs to the step's hard (soft) wall-clock limits, current and original, and moves
  // its end time; out of and back into the wall-clock queue unless leaveQueue. 1 when the
  // limits were extended.
  int extend_hard_wall_clock_limit(Step* step, int64_t secs, int leaveQueue);
  int extend_soft_wall_clock_limit(Step* step, int64_t secs, int leaveQueue);

  // The logged name of a kind; "UNKNOWN" outside 0..12.
  static const char* kindName(int kind);
  // a + b in 64 bits, the largest value on overflow, then no more than 2147483647.
  static int64_t clampedLimit(int64_t a, int64_t b);

  std::vector<int> resultList;
  std::vector<string> resultNameList;

 private:
  // The kind's change of the step (locks held); 0 or a refusal code, with refusalName_ set
  // when the refusal names something other than the step.
  int apply(Step* step, QvModifyParms* p);
  int applyFactor(Step* step, int value);
  int applyClass(Step* step, const string& cls);
  int applyPreemptable(Step* step, int value);
  int applySysprio(Step* step, int value);
  int applyWallClock(Step* step, QvModifyParms* p);
  // Kinds 8-12 on a Gridframe step.
  int applyGridframe(Step* step, QvModifyParms* p);
  void refuse(int code, const string& name);

  int forward_ = 1;
  string refusalName_;
};

#endif

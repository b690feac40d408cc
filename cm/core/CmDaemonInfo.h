// DaemonInfoInboundTransaction (82): an administrator's request that the negotiator write
// what its scheduler holds into its log. The request is a QueryParms whose flag 0x80 asks for
// the scheduler information; nothing is answered (the requester sees the connection end).
//
// The dump: the preemption analysis (each machine's running counts against its steps,
// cm/backfill/TrackerDumps.h), the number of steps waiting for preemption and the global step path with
// their machines, then every step the negotiator holds with its state and machines, then the
// machine inventory (state, starters in use of the maximum, the steps on each machine). Without
// a negotiator (a source of its own) the first two are logged as empty.
//
// A request that cannot be read, that is not from an administrator (by the connection's
// identity), or that lacks 0x80 writes no dump, only a log line.
//
// Thread safety: owned by the connection's thread; the steps and machines are read under the
// Update Queues lock, each machine under its own lock.
#ifndef QV_CM_CMDAEMONINFO_H
#define QV_CM_CMDAEMONINFO_H

#include "cm/core/CmUserCmd.h"

class DaemonInfoInboundTransaction : public UserCommand {
 public:
  // Query flag: the scheduler information.
  static constexpr int kSchedulerInfo = 0x80;

  DaemonInfoInboundTransaction(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  void do_command() override;
};

#endif

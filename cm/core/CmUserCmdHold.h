// HoldCommand: hold and release (40). Types: 0 user hold (flag 0x10), 1 system hold (0x8,
// administrators only), 2 release (an administrator clears the system and move holds first,
// then the user hold; anyone else only the user hold), 3 release of the move hold (0x2, by
// the schedd alone). The answer comes once the steps are selected, before any is changed: -1
// for a refused system hold and when the requester may not act on a chosen step (not its
// owner nor an administrator, or a release from system hold by a non-administrator; the steps
// it may act on are still changed), else 0. Each changed step is requeued and its schedd gets
// JOB_FLAGS.
//
// Origin 2 (the schedd's own request) skips the owner test only when the peer is a cluster
// daemon on a machine whose schedd reports here. Such a request is made in the name of the
// administrative account (the schedd's hold after too many rejects): that daemon alone may
// relay the name; any other sender is bound to its authenticated user as usual. A hold of
// another cluster, which the same schedd hands on for the user it names (CmUserCmd.h), never
// counts as the schedd's own: whatever origin it carries, the owner and administrator tests
// are that user's.
//
// Thread safety: owned by the connection's thread.
#ifndef QV_CM_CMUSERCMDHOLD_H
#define QV_CM_CMUSERCMDHOLD_H

#include "cm/core/CmUserCmd.h"

class QvHoldParms;

class HoldCommand : public UserCommand {
 public:
  enum Type { USER_HOLD = 0, SYSTEM_HOLD = 1, RELEASE = 2, MOVE_RELEASE = 3 };
  static constexpr int kFromSchedd = kOriginSchedd;

  HoldCommand(QvStream& stream, Machine* machine) : UserCommand(stream, machine) { takeRemoteCommands(); }
  void do_command() override;
  int check_step(Step* step) override;
  void process_step(Step* step) override;

 protected:
  bool peerMayRelay() const override;

 private:
  // Whether the connection is the schedd daemon of a machine whose schedd reports here.
  bool fromScheddDaemon() const;
  int origin_ = 0;
  // The request while it is decoded and bound to its sender.
  const QvHoldParms* decoding_ = nullptr;
  int refused_ = 0;  // a chosen step was refused for lack of authority
};

#endif

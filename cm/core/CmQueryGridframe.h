// QueryGridframe (transaction 150): a command's question about the Gridframe machine, answered
// from the Gridframe layer (cm/core/CmGridframe.h): the machine with its base partitions,
// switches, wires and the Gridframe step counts (query word 1, or 0x4000 for the named base
// partitions only), or the named partitions (0x8000, "all" for every one).
//
// Answer: a record with one integer, 1 when a machine follows and 0 when not, then a second
// record that holds the machine (fast-path routing) after a 1 and nothing after a 0. Every
// failure (an undecodable request, Gridframe not enabled or not active, no Gridframe layer or
// manager, a failed bridge load, an unknown query word) is answered 0 and an empty record and
// logged. The answer tells nothing about steps or users, so no requester test is made.
//
// Thread safety: as InboundTransAction (owned by the connection's thread); the layer guards the
// machines it loads.
#ifndef QV_CM_CMQUERYGRIDFRAME_H
#define QV_CM_CMQUERYGRIDFRAME_H

#include "cm/core/CmUserCmd.h"
#include "qvapi/transaction/OutboundTransAction.h"

class QueryGridframe : public UserCommand {
 public:
  static constexpr unsigned kRouteWord = routeWord(kOriginNegotiator, kOriginTool, tx::QueryGridframe);
  QueryGridframe(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  void do_command() override;
};

#endif

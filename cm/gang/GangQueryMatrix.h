// The negotiator's gang matrix query (100, "QueryMatrix"): a user's command or tool asks for
// the gang matrix of the whole cluster, or of the nodes it lists. The request is an int (1:
// the expanded schedules the startds were sent, else the negotiator's own slot records) and a
// QueryParms whose flag 0x1 asks for every node and 0x40 for the nodes of its host list (the
// list ends at its first empty name). The answer, built at the moment of the query from every
// disjoint set's nodes, is one GangSchedulingMatrix (route word 0x38, number 100) and the
// ending integer. A node with no schedule is answered with one empty slice per CPU.
//
// Under another scheduler there are no sets, and the answer is an empty matrix that carries
// the negotiator's start time as its identifier. Any authenticated user may ask; a request
// that cannot be read is logged and the connection closed unanswered.
//
// Thread safety: as InboundTransAction (owned by the connection's thread). Takes the set path
// lock, then one set lock, then one machine lock at a time.
#ifndef QV_CM_GANGQUERYMATRIX_H
#define QV_CM_GANGQUERYMATRIX_H

#include "cm/core/CmUserCmd.h"
#include "qvapi/transaction/OutboundTransAction.h"

class GangSchedulingMatrix;

class QueryMatrixInboundTransaction : public UserCommand {
 public:
  // Query flags.
  static constexpr int kEntire = 0x1;
  static constexpr int kPartial = 0x40;
  // The answer's route word: mode 0x38, number 100.
  static constexpr unsigned kAnswerRouteWord = routeWord(kOriginNegotiator, kOriginTool, tx::QueryMatrix);

  QueryMatrixInboundTransaction(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  void do_command() override;

  // The answer for these flags and host list (one reference for the caller).
  static GangSchedulingMatrix* buildAnswer(int expanded, int flags, const std::vector<string>& hosts);
};

#endif

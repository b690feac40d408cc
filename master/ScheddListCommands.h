// The active schedd list on the active central manager's master: GetActiveSchedds (14) asks
// the negotiator for the schedds it knows as active (string elements, ended by an integer
// element), and GetScheddList (15) hands any client the public ones, in the rotation of
// ActiveSchedds, as one array element of strings.
//
// Thread safety: each object is owned by the thread running it; the free functions work on
// their arguments.
#ifndef QV_MASTER_SCHEDDLISTCOMMANDS_H
#define QV_MASTER_SCHEDDLISTCOMMANDS_H

#include <functional>
#include <vector>

#include "lib/string.h"
#include "master/ActiveSchedds.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

class QvStream;

// Reads the negotiator's answer: string elements until an integer element. The names that
// known accepts go to *out, in order. 1 when the answer was read whole, 0 when it could not be
// (then *out is left empty).
int readActiveSchedds(QvStream& s, const std::function<bool(const string&)>& known, std::vector<string>* out);
// Sends names as one array element of strings and ends the record. 1 sent, 0 not.
int sendScheddList(QvStream& s, const std::vector<string>& names);

// 14 out, to the negotiator. Never retried: the next tick asks again. A well-formed answer
// replaces the list (an empty one clears it); a failed exchange keeps it.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
 public:
  explicit GetActiveScheddsOutboundTransaction(ActiveSchedds& into)
      : OutboundTransAction(tx::GetActiveScheddsCmd, SOCKET_STREAM), into_(into) {}
  void do_command() override;
  int reInit(int) override { return 0; }

 private:
  ActiveSchedds& into_;
};

// 15 in, from any client: nothing is read.
class GetScheddListInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The public-schedd flag of a machine: its stanza says schedd_host.
bool scheddIsPublic(const string& name);

#endif

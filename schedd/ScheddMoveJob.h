// MoveJobInboundTransaction (143, from the central manager only): the move of a job the
// central manager has put on the move hold. Moves to another cluster need the multicluster
// setup, which this schedd does not have yet, so every move ends here: the request is
// answered 1, the requester hears "No multicluster environment found" through the request's
// return channel, and the move hold is released by a hold order (40) of type 3 from the
// schedd, so no job stays held by a move that cannot happen. An unreadable request gets no
// answer and changes nothing.
//
// Thread safety: owned by the connection's thread.
#ifndef QV_SCHEDD_SCHEDDMOVEJOB_H
#define QV_SCHEDD_SCHEDDMOVEJOB_H

#include "schedd/InboundCmTransAction.h"

class MoveJobInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

#endif

// MoveJobInboundTransaction (143, from the central manager only): the move of a job the
// central manager has put on the move hold to another cluster. Request: the routed
// QvMoveJobParms (the job, the target cluster and the waiting qvmovejob's return channel).
// Answer: -1 in a record of its own once the request was read (the central manager reads it
// and ignores its value); an unreadable request gets no answer and changes nothing.
//
// The move: every step must be idle and not already being moved. Each step that passes has
// its flags word saved in its variables (the receiving cluster restores the step from it),
// takes the moved flag (Step::MOVE_HOLD) and is rewritten in the job queue; the job gets the
// move's cluster information (moved 1, the target as requested, scheduling and destination
// cluster, the command's cluster and host) and the command's port. Then this schedd sends the
// job itself when it is an outbound schedd for the target (sendRemoteJob, 137), otherwise
// hands it (138) to the first outbound schedd of its cluster for the target. The copy here
// stays, marked, until RemoveMovedJob (144) says how the move ended.
//
// A refusal goes back to the waiting command as the outcome with its status: -33 the job is
// not here, -32 a step not idle or already being moved, -34 a job queue write failed, -4 no
// outbound schedd for the target; the job is then released from the move hold (a hold order
// of type 3 to the central manager) unless another move of it is under way. Without
// multicluster work on this schedd a move answers "qvmovejob: No multicluster environment
// found." when no multicluster is configured at all, or the reason it stays off, and releases
// the hold the same way.
//
// Thread safety: owned by the connection's thread; each step is examined and changed under
// its step lock. The test hooks are thread-safe.
#ifndef QV_SCHEDD_SCHEDDMOVEJOB_H
#define QV_SCHEDD_SCHEDDMOVEJOB_H

#include <functional>

#include "lib/string.h"
#include "schedd/InboundCmTransAction.h"

class Machine;
class OutboundTransAction;
class QmDaemon;
class QvMoveJobParms;

class MoveJobInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;

  // The move of p's job on d after the request was answered: 0 when the job is on its way,
  // otherwise the failure status (the command told, the hold released as above).
  static int moveJob(QmDaemon& d, QvMoveJobParms& p);

  // Where the move's texts for the waiting command go (data type: 0 information, 1 outcome)
  // and where its 138 is queued; an empty function restores sendCmdReturnData and the
  // destination's schedd queue.
  using Answer = std::function<void(int dataType, int rc, const string& text)>;
  using Forward = std::function<int(Machine* machine, OutboundTransAction* tx)>;
  static void TEST_setAnswer(Answer answer);
  static void TEST_setForward(Forward forward);
};

#endif

// The calls of the execution side and of a job's own process into the schedd while a step
// runs, besides the status report (StatusUpdateInboundTransaction):
//   SendJobObject (115)  startd:  step id; ack 1 (found) or 0; the job routed 0x24000003, end
//                        of record; then one int from the startd (not used)
//   SendJobStep (88)     starter: as 115, the job routed 0x25000058
//   SendExecutable (59)  starter: step id; one int (1: the file follows through NetFile, 0:
//                        none), end of record
//   SendCredentials (81) starter: step id; the job's Credential routed 0x25000051, end of
//                        record; nothing when refused
//   MachineFailure (2)   central manager: the step id and the failed machine names (two
//                        routed elements); one int: 1 stored, 0 not stored, -1 unknown
//                        step or machine, -2 nothing to change
//   CompleteJob (89)     the job's process: job id, and from version 80 on the submission
//                        time; one int, completeJobCommand's result
//
// Who may ask: 115, 88, 59 and 81 are answered only for a daemon account (root or the
// administrative account, as the connection's credential says) on a peer machine that holds
// a status in the step's list (81 only while the step is active there); any other sender is
// treated as asking for an unknown step and logged by name. CompleteJob is taken only for an
// interactive job, from its submitting or launcher host, on a connection authenticated as
// the job's owner, root or the administrative account.
//
// Thread safety: each object is owned by the thread that runs its connection.
#ifndef QV_SCHEDD_SCHEDDEXECINBOUND_H
#define QV_SCHEDD_SCHEDDEXECINBOUND_H

#include <vector>

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "schedd/InboundCmTransAction.h"

class ScheddStep;
class Status;

// The peer-machine check shared by 115, 88, 59 and 81: whether the peer holds a status in
// the step's list (and, with active set, one at 1 to 4 or 18 to 20).
bool peerHoldsStep(ScheddStep* step, const string& peer, bool active);

class SendJobObjectInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
  // Only the peer's machine record, the nodes that use it, the requested step, and the
  // master task only for the step's first machine.
  int enableRoute(Element* e) const override;

 private:
  string stepId_;
  string peer_;
  string first_;
};

class SendJobStepInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
  // Only the requested step of the job's steps.
  int enableRoute(Element* e) const override;

 private:
  string stepId_;
};

class SendExecutableInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class SendCredentialsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class MachineFailureInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
  // With the step locked: -1 without a library step, else updateStatusObjects.
  int saveOldState(ScheddStep* step);
  // Marks the failed machines (code 14, the message on the last one) and stores the step:
  // 1 stored, 0 not stored (everything put back), -1 a machine that is unknown or not the
  // step's, -2 no status to change.
  int updateStatusObjects(ScheddStep* step);
  // Gives every changed status its previous code back and clears its messages.
  void restore();

  // Hooks for tests: the job-queue store and the answer. The defaults store through the
  // daemon and write to the stream.
  virtual int storeStep(ScheddStep* step);
  virtual int sendAnswer(int value);

 private:
  std::vector<string> failed_;
  std::vector<Status*> changed_;
  string lastFailed_;
};

class CompleteJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
  // Whether the connection may end job jobId (logged when not): an interactive job, from
  // its submitting or launcher host, by its owner, root or the administrative account.
  bool mayComplete(const string& jobId);
};

#endif

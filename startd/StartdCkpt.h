// The startd's half of a step's checkpoint: the orders (CkptOrder 94) that come from the
// step's schedd and go on to the step's starter, and the reports (CkptUpdate 93) that come
// back from the starter and go on to the job's schedd.
//
// Orders: taken only from a daemon on the step's schedd machine (the host part of the step
// id). A checkpoint order is refused unless the step is on the table and starting or running
// here (set 6 number 13, with "<unknown>" for a step not on the table), and while a
// checkpoint is pending (6/12); the refusal goes back to the order's source as a report with
// event 4. An accepted order marks the step's checkpoint in progress, applies the requested
// time limit (as given only with limit source 1, which the library keeps to administrators;
// otherwise not above the class's limit) and is forwarded, stamped, on the step's starter
// queue. An abort is forwarded only for a step that is checkpointing; for a step not on the
// table it is refused as state 17 and forwarded nowhere. An order that cannot be delivered to
// the starter is reported back (6/14) and clears the in-progress mark, so later orders are
// not refused for ever.
//
// Reports: taken only from a starter of this machine (root or the administrative
// account). A start, an end or a failed start updates the step's checkpoint fields and goes
// on to the job's schedd; an end with return code 1035181 goes back to the starter as -1 and
// changes nothing; a request is answered with one int (granted). Start and end record the
// accounting events "checkpoint_start" and "checkpoint_end". A report for a step that is not
// on the table is dropped without an answer.
//
// Thread safety: each handler runs on its connection's thread and changes the step under
// the step lock; messages are only queued there.
#ifndef QV_STARTD_STARTDCKPT_H
#define QV_STARTD_STARTDCKPT_H

#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/transaction/lib/CkptOrder.h"
#include "qvapi/transaction/lib/CkptUpdate.h"

class StartdStep;

// An order as the startd carries it: its failures go back to the machine it came from.
class StartdCkptParms : public CkptParms {
 public:
  // Reports message to the order's source machine as a report with event 4.
  void sendStartError(const string& message);
  // The order could not be delivered to the step's starter: 6/14 to the source, and the
  // step's in-progress mark is cleared.
  void ckptOrderFailure() override;
};

class StartdCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
 public:
  using CkptOrderInboundTransaction::CkptOrderInboundTransaction;
  CkptParms* allocateParms() override { return new StartdCkptParms; }
  void do_command() override;
};

// What the startd does with an order for step s (null: not on the table), under the step
// lock. Returns true when the order is to be forwarded to the step's starter; otherwise the
// refusal has been reported (refusalText holds its text, empty when only logged).
// classHard/classSoft are the class's checkpoint time limits (-1 none).
bool startdJudgeCkptOrder(StartdCkptParms& p, StartdStep* s, int stateCode, const char* stateName, long long classHard,
                          long long classSoft, string& refusalText);

class StartdCkptUpdateData : public CkptUpdateData {
 public:
  enum AcctEvent { ACCT_NONE = 0, ACCT_START = 1, ACCT_END = 2 };
  int processCkptStart(Step* step) override;
  int processCkptEnd(Step* step) override;
  int processCkptStartFail(Step* step) override;
  int requestCkpt(Step* step) override;

  int acctEvent = ACCT_NONE;
  // Where forwarded reports go; tests replace it. Default: the job's schedd (up) or the
  // step's starter queue (back down).
  enum Direction { TO_SCHEDD, TO_STARTER };
  static void (*send)(StartdStep* step, CkptUpdateData* report, Direction where);
};

class StartdCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
 public:
  using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
  int commandFilter() override;
  void do_command() override;
};

// The schedd host a step id names ("node1.15.0" -> "node1"); "" for an id without two dots.
string ckptScheddOf(const string& stepId);

#endif

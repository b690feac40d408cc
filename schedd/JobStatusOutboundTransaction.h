// The step reports to the central manager: removed (8), started (9), completed (10),
// vacated (12), preempted (98), resumed (99) and starting (114) as JobStatusOutboundTransaction;
// completed with its code as CMCompletionOutboundTransaction (10); rejected with the machine
// that rejected it as CMRejectOutboundTransaction (11).
//
// Wire, schedd to central manager: step id (string), dispatch time (int), then the completion
// code (int) or the rejecting machine's name (string) for the two subclasses, end of record;
// the answer is one int whose value is not used. A report is retried until it gets through,
// so the central manager never misses a state change. The report holds no step: what it says
// is copied in when it is built.
//
// Thread safety: owned by the queue's sending thread while queued.
#ifndef QV_SCHEDD_JOBSTATUSOUTBOUNDTRANSACTION_H
#define QV_SCHEDD_JOBSTATUSOUTBOUNDTRANSACTION_H

#include "lib/string.h"
#include "schedd/OutboundStepTransAction.h"

class Step;

class JobStatusOutboundTransaction : public OutboundStepTransAction {
 public:
  // A report of step (its id and dispatch time are copied now).
  JobStatusOutboundTransaction(int number, Step* step);
  // A report that knows only a step id (the step is gone): dispatch time 0.
  JobStatusOutboundTransaction(int number, const string& stepId);

  void do_command() override;
  // Retried until sent, except once the schedd shuts down.
  int reInit(int attempts) override;

  const string& stepId() const { return stepId_; }
  int dispatchTime() const { return dispatchTime_; }
  // The dispatch time as the traces print it: "UNKNOWN" for 0.
  string dispatchText() const;

 protected:
  // The prefix of every log text ("JobStatusOutTx" here).
  virtual const char* prefix() const { return "JobStatusOutTx"; }
  // Writes what a subclass adds after the dispatch time; non-zero on success.
  virtual int routeExtra() { return 1; }

  string stepId_;
  int dispatchTime_ = 0;
};

class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
 public:
  CMCompletionOutboundTransaction(Step* step, int completionCode)
      : JobStatusOutboundTransaction(tx::JobCompleted, step), code_(completionCode) {}
  int completionCode() const { return code_; }

 protected:
  const char* prefix() const override { return "CMCompletionOutTx"; }
  int routeExtra() override;

 private:
  int code_;
};

class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
 public:
  CMRejectOutboundTransaction(Step* step, const string& rejectMachine)
      : JobStatusOutboundTransaction(tx::JobRejected, step), machineName_(rejectMachine) {}
  const string& rejectMachine() const { return machineName_; }

 protected:
  const char* prefix() const override { return "CMRejectOutTx"; }
  int routeExtra() override;

 private:
  string machineName_;
};

#endif

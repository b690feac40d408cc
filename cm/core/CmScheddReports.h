// What a schedd tells the negotiator about its jobs, one connection per report:
//   JobNew (7)        routed Jobs, then the ending integer element; answered 1 after the
//                     steps are filed (no answer when the list could not be read).
//   JobUpdate (13)    the same form; known steps are reconciled with the schedd's report.
//   JobStarted (9), JobRemoved (8), JobVacated (12): step id, dispatch time (version >= 6).
//   JobCompleted (10) step id, dispatch time, completion code (int; 1000 when unreadable).
//   JobRejected (11)  step id, dispatch time, rejecting machine name.
//   JobPreempted (98), JobResumed (99), JobStarting (114): the step id alone.
// Each state report is answered 1 as soon as it is read, then moves the step on when its
// state allows. Reports are taken only from a daemon account (see commandFilter). Every report from a schedd that is not fenced marks the schedd up; a report
// about a step of another schedd changes nothing.
//
// Thread safety: each object is owned by the connection's thread; the records change under
// "Update Queues".
#ifndef QV_CM_CMSCHEDDREPORTS_H
#define QV_CM_CMSCHEDDREPORTS_H

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"

class cm;
class cmMachine;
class cmStep;

class InboundScheddTransAction : public InboundTransAction {
 public:
  // owner: the negotiator object whose records the report changes (not owned; it outlives
  // the transaction), or null. The command table's form takes the process's object.
  InboundScheddTransAction(QvStream& stream, Machine* machine, cm* owner);
  InboundScheddTransAction(QvStream& stream, Machine* machine);
  // Asks for a cycle when the report moved a step.
  ~InboundScheddTransAction() override;
  void log_trans_start() override;
  // Only a schedd daemon reports: the connection's credential must name root or the
  // administrative account (a user on a schedd machine is refused before a byte is read).
  int commandFilter() override;

 protected:
  cmMachine* schedd() const;
  // The body of JobNew: read, file, answer.
  void receive_steps();
  // Reads the step id and (version >= 6) the dispatch time. 0 (logged) when either fails.
  int readHeader(const char* report, string& id, int& dispatch);
  // The step of id when the report may change it (known, of this schedd, same dispatch);
  // with a reference, or null (logged).
  cmStep* stepFor(const char* report, const string& id, int dispatch, bool checkDispatch);

  cm* const cm_;
};

class JobNewCommand : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
};

class JobUpdateCommand : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
};

class JobStartedCommand : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
};

class JobRejectedCommand : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
};

// JobRemoved also comes from the purge tool, run by an administrator for a schedd that is
// gone: a step of a fenced schedd is taken from an authenticated administrator on any cluster
// machine, without the dispatch time (the tool does not know it). An administrator that is no
// daemon account may report nothing else.
class JobRemovedCommand : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  int commandFilter() override;
  void do_command() override;

 private:
  // The step of id when it belongs to a fenced schedd and the sender is an administrator;
  // with a reference, or null.
  cmStep* fencedStep(const string& id);
};

class JobVacatedCommand : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
};

class JobCompletedCommand : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
};

// The preemption reports: 98 Preempt Pending -> Preempted (under BACKFILL the step's machine
// counts are given back, the preemption time set and the step leaves the wall-clock
// queues); 99 Resume Pending -> Running (under BACKFILL both end times move on by the time
// spent preempted); 114 Resume Pending -> Starting (a vacated step started anew). A step in
// any other state is logged and left alone.
class PreemptionReport : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;

 protected:
  virtual const char* report() const = 0;
  // The transition, under "Update Queues" and the step's write lock.
  virtual void apply(cmStep* step) = 0;
};

class JobPreemptedInboundTransaction : public PreemptionReport {
 public:
  using PreemptionReport::PreemptionReport;

 protected:
  const char* report() const override { return "JobPreempted"; }
  void apply(cmStep* step) override;
};

class JobResumedInboundTransaction : public PreemptionReport {
 public:
  using PreemptionReport::PreemptionReport;

 protected:
  const char* report() const override { return "JobResumed"; }
  void apply(cmStep* step) override;
};

class JobStartingInboundTransaction : public PreemptionReport {
 public:
  using PreemptionReport::PreemptionReport;

 protected:
  const char* report() const override { return "JobStarting"; }
  void apply(cmStep* step) override;
};

#endif

// The inbound transactions that carry a job in and keep the central manager in step:
//   GetJobid (30)              submitter: the schedd's host name (or "Drained") and a new job
//                              number (-1 when drained or draining), one record
//   JobArrived (34)            submitter: the job conversation of QmDaemon::jobArrivedFromSubmit;
//                              a refused arrival closes the connection
//   SubmitJob (157)            submitter: the same conversation for a job the schedd numbers
//                              itself (GetJobid and JobArrived in one); its first answer also
//                              carries the host name and the number (see ScheddArrival.cpp)
//   SendAllJobs (25)           central manager: every job routed 0x23000019, the integer
//                              element 29, end of record; the negotiator queue stays blocked
//                              until EnableNegotiatorQueue
//   EnableNegotiatorQueue (118) central manager: answered 1; unblocks the negotiator queue
//                              (also when the answer cannot be written)
//   JobTerminate (133)         central manager: step id, user name, terminate type; one int
//   JobPreempt (95)            central manager: step id, preempting step id; one int (1)
//   JobResume (96)             central manager: step id; one int (1)
//   CM_Notify (67)             the local master: the new central manager's name; no answer
// The central-manager orders run only for the current central manager's machine; CM_Notify
// only from this machine, on a connection of root or the administrative account.
//
// Thread safety: each object is owned by the thread that runs its connection.
#ifndef QV_SCHEDD_SCHEDDCMORDERS_H
#define QV_SCHEDD_SCHEDDCMORDERS_H

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "schedd/InboundCmTransAction.h"

class QmDaemon;

// The name d numbers new jobs under (its machine's name), and whether it is drained or
// draining and so takes none (the name is then "Drained").
string jobNumberingHost(QmDaemon& d, bool* drained);

class GetJobidInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// JobArrived and SubmitJob: the control word tells them apart.
class JobArrivedInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// ForwardRemoteJob (138): a schedd of this cluster hands over a job for another cluster; the
// exchange is JobArrived's (the sender plays the submitter), and the job's owner is taken as
// relayed by that daemon.
class ForwardRemoteJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class SendAllJobsInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void log_trans_start() override;
  void do_command() override;
};

class EnableNegotiatorQueueInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

// JobStart (3), central manager: step id, then the dispatched step routed 0x32000003; one
// int (1 accepted, -1 refused).
class JobStartInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

class JobTerminateInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

class JobPreemptInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

class JobResumeInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

class CMnotifyInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  // Runs under the shared configuration hold every unit of work has: the change of central
  // manager is synchronised by the framework itself, and an exclusive hold would wait
  // behind the queue threads that keep retrying the silent central manager, which is just
  // when this order comes.
  void do_command() override;

 private:
  string cmName_;
};

#endif

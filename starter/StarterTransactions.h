// The starter's transactions with the local startd: the outbound requests (SendJobStep 88,
// AvailableStarter 129) with the starter's retry rule, and the inbound handlers of the
// startd's orders; the start-up failure report (87) a child of the step sends its starter
// over the child socket, and the handlers of its local clients (QueryJob 31, CkptUpdate 93,
// GfJobInfo 151).
//
// Thread safety: each transaction runs on the starter's one thread.
#ifndef QV_STARTER_STARTERTRANSACTIONS_H
#define QV_STARTER_STARTERTRANSACTIONS_H

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

class CommandTable;
class Job;

// Route words of the objects the starter routes.
constexpr unsigned kRouteJobFromStartd = routeWord(kOriginStartd, kOriginStarter, tx::SendJobStepCmd);
constexpr unsigned kRouteJobFromSchedd = routeWord(kOriginSchedd, kOriginStarter, tx::SendJobStepCmd);
constexpr unsigned kRouteJobToQuery = routeWord(kOriginStarter, kOriginCommand, tx::QueryJobs);
constexpr unsigned kRouteJobStep = routeWord(kOriginStartd, kOriginStarter, tx::JobStepCmd);
constexpr unsigned kRouteJobToStartd = routeWord(kOriginStarter, kOriginStartd, tx::SendJobStepCmd);
constexpr unsigned kRouteCredentialFromSchedd = routeWord(kOriginSchedd, kOriginStarter, tx::SendCredentials);

// Base of the starter's outbound transactions: after a failed try, tries again while the
// count does not exceed the limit; then marks the starter's return code 1 (TCP) or 2 (Unix
// socket, worth one more try on a fresh queue).
class StarterOutboundTransaction : public OutboundTransAction {
 public:
  StarterOutboundTransaction(int number, int retryLimit);
  int reInit(int attempts) override;

 protected:
  int retries_ = 0;
  int limit_;
};

// 88: the step's job, from the local startd at start-up, or (toSchedd) the whole job from
// the job's schedd for the parallel manager. succeeded() once the job was received whole.
class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
 public:
  // job is filled (not owned).
  SendJobStepOutboundTransaction(Job* job, const string& stepId, bool toSchedd = false);
  void do_command() override;
  bool succeeded() const { return succeeded_; }

 private:
  Job* job_;
  string stepId_;
  bool toSchedd_;
  bool succeeded_ = false;
};

class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
 public:
  AvailableStarterOutboundTransaction();
  void do_command() override;
};

// 87, sent by a child of the starter that could not start its program: its pid and why.
// Three tries in all. succeeded() once the parent starter acknowledged it.
class StartupFailureOutboundTransaction : public OutboundTransAction {
 public:
  StartupFailureOutboundTransaction(int pid, const string& message);
  void do_command() override;
  int reInit(int attempts) override;
  bool succeeded() const { return acked_; }

 private:
  int remaining_ = 3;
  int pid_;
  string message_;
  bool acked_ = false;
};

// In a child between fork and exec: reports message to the parent starter listening at
// socketPath (87) and answers 0 when the starter acknowledged it, -1 when it could not be
// told. Logging is switched off first: the child may have closed the log's descriptor.
int sendStartupFailure(const char* socketPath, const string& message);

// Fills the starter's command table.
void fillStarterCommandTable(CommandTable& table);

// Who may send a starter transaction on its Unix socket: root or the administrative account
// for the startd's orders; 87, 31, 93 and 151 also from the job's user; 122 from root. 0
// allowed, non-zero refused (logged by the caller).
int starterPeerAllowed(int transaction, int peerUid, int adminUid, int jobUid);

#endif

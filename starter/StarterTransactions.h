// The starter's transactions with the local startd: the outbound requests (SendJobStep 88,
// AvailableStarter 129) with the starter's retry rule, and the inbound handlers of the
// startd's orders.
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
constexpr unsigned kRouteJobFromStartd = 0x45000058;
constexpr unsigned kRouteJobStep = 0x45000080;
constexpr unsigned kRouteJobToStartd = 0x54000058;
constexpr unsigned kRouteCredentialFromSchedd = 0x25000051;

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

class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
 public:
  // job is filled (not owned).
  SendJobStepOutboundTransaction(Job* job, const string& stepId);
  void do_command() override;

 private:
  Job* job_;
  string stepId_;
};

class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
 public:
  AvailableStarterOutboundTransaction();
  void do_command() override;
};

// Fills the starter's command table.
void fillStarterCommandTable(CommandTable& table);

// Who may send a starter transaction on its Unix socket: root or the administrative account
// for the startd's orders; 87, 31, 93 and 151 also from the job's user; 122 from root. 0
// allowed, non-zero refused (logged by the caller).
int starterPeerAllowed(int transaction, int peerUid, int adminUid, int jobUid);

#endif

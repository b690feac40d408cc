// Mail that crosses clusters. RemoteMail (139) carries a mail for a user of the receiving
// cluster to one of its schedds; ForwardMail (149) hands a mail for a user of another cluster
// to a schedd of this cluster, which forwards it as 139. Wire, both: five strings (cluster,
// user, submit host, subject, message), one record; the answer is int 1.
//
// Each is built with its candidate schedds, in order. It is queued to the first; when the
// attempts at one candidate are used up (retry limit, default none = 0 extra) it moves to the
// schedd queue of the next candidate and the old queue lets it go (reInit 2). After the last
// candidate it gives up. Where each candidate is queued can be set (setQueuer).
//
// Thread safety: owned by the queue's sending thread while queued.
#ifndef QV_TRANSACTION_LIB_REMOTEMAIL_H
#define QV_TRANSACTION_LIB_REMOTEMAIL_H

#include <functional>
#include <vector>

#include "lib/string.h"
#include "qvapi/transaction/OutboundTransAction.h"

class Machine;

struct MailMessage {
  string cluster, user, submitHost, subject, message;
};

class MailOutboundTransaction : public OutboundTransAction {
 public:
  MailOutboundTransaction(int number, const MailMessage& mail, const std::vector<string>& candidates);
  void do_command() override;
  int reInit(int attempts) override;

  // Queues the transaction to the schedd of the current candidate. enQueue's answer, or -1
  // when no candidate is left (the transaction is then let go).
  int queueToCandidate();
  // How a candidate's queue is reached: its schedd queue unless set (a mail for another
  // cluster goes on the inter-cluster queue of that cluster's schedds). The function queues
  // tx on m's queue and answers as enQueue does.
  using Queuer = std::function<int(Machine* m, OutboundTransAction* tx)>;
  void setQueuer(Queuer q) { queuer_ = std::move(q); }
  const MailMessage& mail() const { return mail_; }
  int candidate() const { return candidate_; }

 private:
  MailMessage mail_;
  std::vector<string> candidates_;
  int candidate_ = 0;
  Queuer queuer_;
};

class RemoteMailOutboundTransaction : public MailOutboundTransaction {
 public:
  RemoteMailOutboundTransaction(const MailMessage& mail, const std::vector<string>& candidates);
};

class ForwardMailOutboundTransaction : public MailOutboundTransaction {
 public:
  ForwardMailOutboundTransaction(const MailMessage& mail, const std::vector<string>& candidates)
      : MailOutboundTransaction(tx::ForwardMailCmd, mail, candidates) {}
};

#endif

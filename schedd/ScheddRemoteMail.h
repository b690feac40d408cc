// Mail between clusters, the schedd's side:
//
//   RemoteMail (139, "RemoteMailCmd")    a mail for a user of this cluster from a gateway of
//                                        another one; delivered here by the local mailer
//   ForwardMail (149, "ForwardMailCmd")  a mail for a user of another cluster from a daemon
//                                        of this one; forwarded to that cluster's schedds as
//                                        139 (an unknown cluster drops it silently)
//   Wire, both: five strings (cluster, user, submit host, subject, message) in one record;
//   the answer is int 1.
//
// QmDaemon::sendRemoteMail (defined here) delivers locally when no cluster or the local one is
// named, and otherwise sends 139 to the named cluster's schedds on the inter-cluster queues
// (mutual TLS), each candidate in turn, or, from a schedd that is not a gateway, hands it with
// 149 to this cluster's outbound schedds for that cluster. QmDaemon::sendLocalMailAdmin mails
// the administrators that another cluster could not be reached.
//
// RemoteMailer: the Mailer of a job's notification when the job came from another cluster: the
// mail goes to the job's submitting user on its submitting cluster (sendRemoteMail).
//
// Who may send: 139 only a gateway of another cluster over its TLS link while multicluster
// work is on; 149 only a daemon of this cluster. A refused sender gets no answer. A record
// that does not read whole is answered (the sender is not made to retry) but mails nothing:
// a mail made of what a cut record held would go to a recipient nobody named. Message texts
// are appended as they are, never read as formats.
//
// Thread safety: the handlers run on the connection's thread; RemoteMailer needs external
// locking (one per message).
#ifndef QV_SCHEDD_SCHEDDREMOTEMAIL_H
#define QV_SCHEDD_SCHEDDREMOTEMAIL_H

#include "lib/string.h"
#include "qvapi/process/Mailer.h"
#include "qvapi/transaction/InboundTransAction.h"

class QvNetProcess;
struct MailMessage;

class RemoteMailInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

class ForwardMailInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

// Reads the five strings of a 139 (remoteMail) or 149 record into mail, tracing each in that
// transaction's words. False when one of them could not be read (those left are emptied).
bool readMailRecord(QvStream& s, MailMessage& mail, bool remoteMail);

class RemoteMailer : public Mailer {
 public:
  // cluster: where the mail goes (the job's submitting cluster); process: whose
  // sendRemoteMail carries it (the schedd's).
  RemoteMailer(QvNetProcess& process, const string& cluster) : process_(process), cluster_(cluster) {}
  // Keeps recipient, host and subject as given for the other cluster (whose schedd addresses
  // them); the recipients are checked as any mail's.
  int initialize(const char* recipients, const char* sender, const char* subject) override;
  // Hands the mail to the process's sendRemoteMail; 0, or -1 without a recipient.
  int send() override;

  const string& cluster() const { return cluster_; }

 private:
  QvNetProcess& process_;
  string cluster_;
  string user_, host_;
};

#endif

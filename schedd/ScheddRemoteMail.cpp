/*
 * Receives, routes and sends mail that crosses clusters. Both inbound handlers check the
 * connection's identity in commandFilter, read the record with readMailRecord, acknowledge it, and
 * pass a whole one to the process's sendRemoteMail. QmDaemon::sendRemoteMail is where the roads
 * meet: it mails locally, drops the mail, or queues a transaction to candidate schedds.
 * RemoteMailer enters at that same point with a message composed in this process.
 * QmDaemon::sendLocalMailAdmin stands apart and uses only the local mailer.
 */
#include "schedd/ScheddRemoteMail.h"

#include <vector>

#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/RemoteMail.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddGateway.h"

namespace {

// The multicluster record in force, referenced, or null.
QvMCluster* mcluster() {
  // Null means either no cluster configuration or no multicluster record in it. A caller that gets
  // a record must release it once, on whichever path it leaves.
  QvCluster* c = QvConfig::this_cluster;
  return c != nullptr ? c->getMCluster() : nullptr;
}

// Why peer may not send this mail transaction to the schedd d ("" when it may).
string mailRefusal(QmDaemon* d, const Identity* peer, bool remote) {
  // This test comes first because the checks after it dereference peer.
  if (peer == nullptr || !peer->authenticated()) return "the connection is not authenticated";
  if (remote) {
    if (d == nullptr || !d->gateway().on()) return d != nullptr ? d->gateway().offReason() : string("no schedd");
    // The peer is tested against the cluster its own connection was bound to. The cluster named in
    // the mail record plays no part, as nothing of the record is read here.
    if (peer->remoteCluster().empty() || peerIsRemoteSchedd(*peer, peer->remoteCluster()) != kFilterAccept)
      return "mail of another cluster arrives only over its authenticated TLS link";
    return "";
  }
  if (peerIsDaemon(*peer) != kFilterAccept) return "only a daemon of this cluster may hand it on";
  return "";
}

// Turns a reason into a filter result: 0 lets the command through, 1 refuses it and logs the
// reason. An empty reason means accepted, so a refusal must carry some text.
int refuseSender(const Identity* peer, const char* name, const string& why) {
  if (why.length() == 0) return 0;
  dprintfx(D_ALWAYS, "(CONVOY) %s from %s is refused: %s\n", name,
           peer != nullptr ? peer->getIdentity().c_str() : "an unauthenticated peer", why.c_str());
  return 1;
}

}  // namespace

// Routes the fields in wire order and keeps visiting them after a failure, so that each missing
// one is emptied and logged. For a record cut after cluster and user, submitHost fails to route,
// subject and message are emptied without touching the stream, and the result is false.
bool readMailRecord(QvStream& s, MailMessage& mail, bool remoteMail) {
  struct Field {
    const char* name;
    string* value;
  } fields[] = {{"cluster", &mail.cluster},
                {"user", &mail.user},
                {"submitHost", &mail.submitHost},
                {"subject", &mail.subject},
                {"message", &mail.message}};
  // The stream must be in decode mode before the loop, since route works in either direction.
  s.decode();
  bool whole = true;
  for (const Field& f : fields) {
    // A field after one that failed is not there to read: the record is cut.
    if (whole && s.route(*f.value)) {
      if (remoteMail)
        dprintfx(D_CONVOY, "(CONVOY) RemoteMailInboundTransaction: Received %s %s.\n", f.name, f.value->c_str());
      continue;
    }
    *f.value = "";
    if (remoteMail)
      dprintfx(D_CONVOY, "(CONVOY) RemoteMailInboundTransaction: Error routing %s.\n", f.name);
    else
      dprintfx(D_ALWAYS, "%s: Error receiving %s.\n", "ForwardMailInboundTransaction", f.name);
    whole = false;
  }
  return whole;
}

// ---- 139 ------------------------------------------------------------------------------------

int RemoteMailInboundTransaction::commandFilter() {
  return refuseSender(identity(), "RemoteMailCmd", mailRefusal(QmDaemon::receiving(*this), identity(), true));
}

void RemoteMailInboundTransaction::do_command() {
  QvStream& s = *stream_;
  dprintfx(D_CONVOY, "(CONVOY) RemoteMailInboundTransaction: Receiving RemoteMailCmd.\n");
  MailMessage mail;
  const bool whole = readMailRecord(s, mail, true);
  // The answer goes out before the record is judged or mailed, so 1 reports arrival and not
  // delivery. A failed acknowledgement is logged and does not stop the mail.
  if (send_ack(s, 1) <= 0)
    dprintfx(D_ALWAYS, "(CONVOY) RemoteMailInboundTransaction: Error sending ack to remote inbound Schedd.\n");
  if (!whole) {
    dprintfx(D_ALWAYS, "(CONVOY) RemoteMailInboundTransaction: The mail record was cut; no mail is sent.\n");
    status_ = 0;  // what is left of the record cannot be told from a next request
    return;
  }
  QvNetProcess* d = QvNetProcess::theQvNetProcess;
  if (d == nullptr) return;
  // Delivered here: the cluster the record names is not used.
  string none;
  // The default-constructed name has length 0, which takes sendRemoteMail into its local branch. A
  // mail that arrived as 139 is therefore never passed on to a further cluster.
  d->sendRemoteMail(none, mail.user, mail.submitHost, mail.subject, &mail.message);
}

// ---- 149 ------------------------------------------------------------------------------------

int ForwardMailInboundTransaction::commandFilter() {
  return refuseSender(identity(), "ForwardMailCmd", mailRefusal(QmDaemon::receiving(*this), identity(), false));
}

void ForwardMailInboundTransaction::do_command() {
  const char* fn = "ForwardMailInboundTransaction";
  QvStream& s = *stream_;
  dprintfx(D_CONVOY, "%s: Receiving ForwardMailCmd.\n", fn);
  MailMessage mail;
  const bool whole = readMailRecord(s, mail, false);
  if (send_ack(s, 1) <= 0) dprintfx(D_ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", fn);
  if (!whole) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: The mail record was cut; no mail is forwarded.\n", fn);
    // Unread parts of a cut record may still be in the stream, as for 139.
    status_ = 0;
    return;
  }
  QvNetProcess* d = QvNetProcess::theQvNetProcess;
  if (d == nullptr) return;
  // Here the record's cluster does count: sendRemoteMail uses it to choose between local delivery
  // and another hop.
  d->sendRemoteMail(mail.cluster, mail.user, mail.submitHost, mail.subject, &mail.message);
}

// ---- RemoteMailer ---------------------------------------------------------------------------

int RemoteMailer::initialize(const char* recipients, const char* sender, const char* subject) {
  // The strings are kept apart from the base class's own handling, with null stored as empty,
  // because send passes on the recipients exactly as they were given.
  user_ = recipients != nullptr ? recipients : "";
  host_ = sender != nullptr ? sender : "";
  return Mailer::initialize(recipients, sender, subject);
}

int RemoteMailer::send() {
  if (recipients_.empty()) return -1;
  // sendRemoteMail takes non-const references, so it gets copies and the mailer's own fields stay
  // unchanged. The 0 returned below says only that the mail was handed over; a later drop is not
  // reported here.
  string cluster = cluster_, user = user_, host = host_, subject = subject_, body = body_;
  process_.sendRemoteMail(cluster, user, host, subject, &body);
  return 0;
}

// ---- the schedd's mail entries ----------------------------------------------------------------

void QmDaemon::sendRemoteMail(string& cluster, string& user, string& host, string& subject, string* text) {
  const char* fn = "QmDaemon::sendRemoteMail";
  dprintfx(D_CONVOY, "(CONVOY) %s: Input - user = %s submitHost = %s subject = %s message = %s.\n", fn, user.c_str(),
           host.c_str(), subject.c_str(), text != nullptr ? text->c_str() : "");
  QvMCluster* mc = mcluster();
  // Without a multicluster record only an empty cluster name counts as local. A named cluster then
  // finds no schedds below and its mail is dropped.
  const bool local = cluster.length() == 0 || (mc != nullptr && mc->isThisMyLocalCluster(cluster.c_str()) != 0);
  if (local) {
    if (mc != nullptr) mc->rel_ref(QV_FUNC_NAME);
    LocalMailer mail;
    // The submit host travels in the sender position, the same place from which
    // RemoteMailer::initialize takes it.
    mail.initialize(user.c_str(), host.c_str(), subject.c_str());
    if (text != nullptr) mail.append(text->c_str());
    mail.send();
    return;
  }
  MailMessage m;
  m.cluster = cluster;
  m.user = user;
  m.submitHost = host;
  m.subject = subject;
  m.message = text != nullptr ? *text : string();
  std::vector<string> schedds;
  // Starts as a failure, so that having no multicluster record leads to the drop below just as a
  // failed lookup does.
  int rc = 1;
  // This one flag picks both the schedd list and the transaction type further down. The two must
  // agree: remote schedds are sent 139, this cluster's outbound schedds 149.
  const bool direct = gateway().gateway();
  if (mc != nullptr) {
    // A gateway reaches the other cluster's schedds itself; any other schedd hands the mail to
    // a gateway of its own cluster for that cluster.
    rc = direct ? mc->getRemoteScheddList(cluster.c_str(), schedds)
                : mc->getLocalOutboundScheddList(cluster.c_str(), schedds);
    mc->rel_ref(QV_FUNC_NAME);
  }
  if (rc != 0 || schedds.empty()) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: No Schedd of cluster %s to mail %s; the mail is dropped.\n", fn, cluster.c_str(),
             user.c_str());
    return;
  }
  MailOutboundTransaction* tx;
  if (direct) {
    tx = new RemoteMailOutboundTransaction(m, schedds);
    // The queuer keeps its own copy of the name because cluster refers to the caller's string,
    // which in the 149 handler is a local that ends with the call.
    const string target = cluster;
    tx->setQueuer([this, target](Machine* machine, OutboundTransAction* t) {
      return gateway().queueInterCluster(machine, target.c_str(), t);
    });
  } else {
    tx = new ForwardMailOutboundTransaction(m, schedds);
  }
  // Queueing comes last, after the queuer is set, so that a 139 goes to the inter-cluster queue
  // from its first candidate on. The transaction is not touched here afterwards.
  tx->queueToCandidate();
}

// The second and third strings are accepted but not used. The subject names the cluster, and the
// body holds text followed by the start of the original message.
void QmDaemon::sendLocalMailAdmin(string& cluster, string& /*second*/, string& /*third*/, string& text,
                                  string& message) {
  string recipients;
  // Names are joined with a blank after each, as in "qvadmin1 qvadmin2 ", to form one recipients
  // string.
  for (const string& a : administrators()) recipients += a + " ";
  string subject;
  dprintfToBuf(subject, D_ALWAYS | D_NLS | D_NOHEADER, 54, 7, "An error occurred while trying to contact cluster %s.",
               cluster.c_str());
  LocalMailer mail;
  mail.initialize(recipients.c_str(), "", subject.c_str());
  mail.append(text.c_str());
  mail.append("\nOriginal message:\n");
  // At most the first 4095 characters of the message.
  const int n = message.length() > 4095 ? 4095 : message.length();
  mail.append(string(message.c_str(), n).c_str());
  mail.send();
}

/*
 * Takes a remote command from a command process of this cluster, acknowledges it and forwards it
 * to an inbound schedd of the cluster it names. The inbound transaction checks who is connected,
 * fills in the routing data and builds one outbound transaction that holds the parameters and the
 * list of inbound schedds. That transaction walks the list: do_command makes one attempt, and
 * reInit chooses between another attempt, the next schedd's queue and giving up. Once the command
 * is acknowledged, failures found on this side reach it as separate answers with status -2, while
 * a success is left for the other cluster to answer.
 */
#include "schedd/RemoteCmdInbound.h"

#include "qvapi/base/Mutex.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/CmdParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/security/Tls.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/lib/ParmsStamp.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddGateway.h"

namespace {

const char* const kInboundFn = "RemoteCmdInboundTransaction::do_command";
// The command number of the answers this side gives itself.
constexpr int kLocalAnswer = -9;

Mutex g_queueMu;
// Replaces the gateway's queue while set; an empty function means the schedd's own gateway is
// used.
RemoteCmdOutboundTransaction::Queue g_queue GUARDED_BY(g_queueMu);

// Ends text with a newline (the library's reasons come without one).
string line(const string& text) {
  // The length test keeps the index valid: an empty text skips it and comes back as a lone
  // newline.
  if (text.length() > 0 && text[text.length() - 1] == '\n') return text;
  return text + "\n";
}

}  // namespace

// ---- 135 ------------------------------------------------------------------------------------

string RemoteCmdInboundTransaction::refusal(const Identity* peer) {
  // The null test must come first, as the later tests read the peer. An empty result means the
  // peer is accepted; other results are the reason for the log.
  if (peer == nullptr || !peer->authenticated() || peer->uid() == Identity::kNoUid)
    return "the connection is not authenticated as a user of this cluster";
  // Either sign of another cluster is enough to refuse, even for an authenticated user, so a
  // command that arrived over a link is not forwarded again from here.
  if (!peer->remoteCluster().empty() || peer->transport() == Transport::Tls)
    return "a remote command comes from a command of this cluster, not over a link between clusters";
  return "";
}

// Returns 0 to let the request through and 1 to refuse it. do_command depends on this check having
// passed, since it uses identity() without a null test.
int RemoteCmdInboundTransaction::commandFilter() {
  const string why = refusal(identity());
  if (why.length() == 0) return 0;
  const Identity* peer = identity();
  dprintfx(D_ALWAYS, "(CONVOY) %s: RemoteCmd from %s is refused: %s\n", kInboundFn,
           peer != nullptr ? peer->getIdentity().c_str() : "an unauthenticated peer", why.c_str());
  return 1;
}

void RemoteCmdInboundTransaction::do_command() {
  const char* fn = kInboundFn;
  QvStream& s = *stream_;
  s.decode();
  ElementPtr e = Element::route_decode(s);
  CmdParms* parms = element_cast<CmdParms>(e).release();
  // This reference must be given up once on each way out: by rel_ref here, by refuse() below, or
  // by handing it to the outbound transaction.
  if (parms != nullptr) parms->get_ref(fn);
  // Covers both a record that is not a CmdParms and one without routing data; the routing data is
  // needed to address any later answer, so the ack of -1 is all the command gets.
  if (parms == nullptr || parms->remoteCmdParms() == nullptr) {
    dprintfx(D_ALWAYS, "(CONVOY)RemoteCmdInbound: Cannot receive command parameters.\n");
    if (send_ack(s, -1) <= 0) dprintfx(D_ALWAYS, "(CONVOY)RemoteCmdInbound: Error sending ack to command process.\n");
    if (parms != nullptr) parms->rel_ref(fn);
    // What followed a record that was not one parameter record cannot be told from a request.
    status_ = 0;
    return;
  }
  dprintfx(D_CONVOY, "(CONVOY) RemoteCmdInboundTransaction::do_command: Returned from route_decode. sub_type = %d\n",
           parms->sub_type());
  dprintfx(D_CONVOY, "(CONVOY)RemoteCmdInbound: send ack back to command process. ack = %d\n", 0);
  // The 0 says only that the parameters were read. It goes out before the cluster and gateway are
  // checked, so later failures travel through remoteCmdAnswer. A failed send is logged and the
  // command is still forwarded.
  if (send_ack(s, 0) <= 0) dprintfx(D_ALWAYS, "(CONVOY)RemoteCmdInbound: Error sending ack to command process.\n");

  RemoteCmdParms* routing = parms->remoteCmdParms();
  dprintfx(D_CONVOY, "(CONVOY)RemoteCmdInbound: get remotecmdparms = %p.\n", static_cast<void*>(routing));
  // The requester is the connection's user, whatever the record claims.
  const Identity* peer = identity();
  parms->setUserName(peer->userName());
  parms->setUid(static_cast<int>(peer->uid()));
  QmDaemon* d = QmDaemon::receiving(*this);
  const QvMachine* own = d != nullptr ? d->localMachine() : nullptr;
  const string localSchedd = own != nullptr ? own->name() : string();
  routing->localOutboundSchedd = localSchedd;
  const string remote = routing->remoteCluster;
  dprintfx(D_CONVOY, "(CONVOY)RemoteCmdInbound: get remoteCluster = %s.\n", remote.c_str());

  // Answers the command and drops the handler's reference, so parms and routing must not be used
  // afterwards and the caller returns at once.
  auto refuse = [&](const string& text) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, text.c_str());
    remoteCmdAnswer(*routing, RETURN_DIRECT, RETURN_OUTCOME, kLocalAnswer, -2, text);
    parms->rel_ref(fn);
  };
  QvCluster* c = QvConfig::this_cluster;
  // mc stays null without a configuration or in a single cluster. Otherwise it is held until the
  // rel_ref below, after the cluster name and the schedd list have been read.
  QvMCluster* mc = c != nullptr && c->multicluster() ? c->getMCluster() : nullptr;
  if (mc == nullptr) {
    refuse("RemoteCmd: No multicluster environment found.\n");
    return;
  }
  // The origin is this cluster, as the other cluster checks against its TLS peer.
  routing->origClusterName = mc->localCluster()->name();
  std::vector<string> names;
  string why;
  const int listed = mc->getRemoteInboundScheddList(remote.c_str(), names, why);
  mc->rel_ref(fn);
  if (listed != 0) {
    refuse(line(why));
    return;
  }
  // A lookup can succeed with nothing listed; names[0] and machines[0] below need at least one
  // entry.
  if (names.empty()) {
    string text;
    dprintfToBuf(text, kRemoteMessage, 1, 123,
                 "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n", "RemoteCmd",
                 remote.c_str());
    refuse(text);
    return;
  }
  if (d == nullptr || !d->gateway().on()) {
    refuse(string("RemoteCmd: ") + (d != nullptr ? d->gateway().offReason() : string("no schedd")) + ".\n");
    return;
  }
  dprintfx(D_CONVOY, "(CONVOY)RemoteCmdInbound: got remote inboundScheddList = %s.\n", names[0].c_str());
  std::vector<Machine*> machines;
  for (const string& n : names) machines.push_back(Machine::get_machine(n.c_str()));
  parms->commandNumber = tx::ScheddRemoteCmd;
  dprintfx(D_CONVOY,
           "(CONVOY) RemoteCmdInboundTransaction::do_command: Create RemoteCmdOutboundTransaction to remote inbound "
           "Schedd.\n");
  // The transaction takes over this handler's reference on the parameters.
  auto* tx = new RemoteCmdOutboundTransaction(parms, machines, localSchedd, d);
  // Keeps the transaction alive through a failed queue() call, because reInit is still called on
  // it afterwards.
  tx->get_ref(fn);
  // A transaction handed to the queue is not touched again here except to drop the reference.
  if (RemoteCmdOutboundTransaction::queue(d, machines[0], remote.c_str(), tx) != 0) {
    // No queue to the first one: the walk goes on as after its last failed attempt.
    for (int i = 0; i <= RemoteParmsOutboundTransaction::kRetryLimit; i++) {
      // With three retries, calls 1 to 3 return 1 without sending anything, and the fourth moves
      // to the next schedd. The loop then stops on 2 (queued there) or 0 (given up and answered).
      const int rc = tx->reInit(i + 1);
      if (rc != 1) break;
    }
  }
  tx->rel_ref(fn);
  for (Machine* m : machines) m->rel_ref(fn);
}

// ---- 142 sender -------------------------------------------------------------------------------

void RemoteCmdOutboundTransaction::TEST_setQueue(Queue q) {
  MutexLock g(g_queueMu);
  g_queue = std::move(q);
}

int RemoteCmdOutboundTransaction::queue(QmDaemon* d, Machine* m, const char* cluster, OutboundTransAction* tx) {
  Queue q;
  {
    // The hook is copied under the lock and called after its release, so g_queueMu is not held
    // while a transaction is being queued.
    MutexLock g(g_queueMu);
    q = g_queue;
  }
  if (q) return q(m, cluster, tx);
  if (d == nullptr) {
    // Taking and dropping a reference frees a transaction that nobody else holds. A caller that
    // needs tx after -1 must therefore hold a reference of its own.
    tx->get_ref(QV_FUNC_NAME);
    tx->rel_ref(QV_FUNC_NAME);
    return -1;
  }
  return d->gateway().queueInterCluster(m, cluster, tx);
}

RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction(CmdParms* parms, const std::vector<Machine*>& inbound,
                                                           const string& localSchedd, QmDaemon* schedd)
    : RemoteParmsOutboundTransaction(tx::ScheddRemoteCmd, parms),
      inbound_(inbound),
      localSchedd_(localSchedd),
      schedd_(schedd) {
  // The transaction can outlive the handler, which releases its own machine references right after
  // queueing; the destructor gives these back.
  for (Machine* m : inbound_) m->get_ref(QV_FUNC_NAME);
}

RemoteCmdOutboundTransaction::~RemoteCmdOutboundTransaction() {
  for (Machine* m : inbound_) m->rel_ref(QV_FUNC_NAME);
}

void RemoteCmdOutboundTransaction::answer(const char* op, const string& text) {
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", op, text.c_str());
  remoteCmdAnswer(routing(), RETURN_DIRECT, RETURN_OUTCOME, kLocalAnswer, -2, text);
}

void RemoteCmdOutboundTransaction::do_command() {
  // The stamp is bound to the TLS session of this connection, so each attempt makes its own;
  // a record that cannot carry one is not sent at all (the attempt fails and is retried).
  string err;
  if (stampParmsTls(*parms_, tx::ScheddRemoteCmd, SslFileDesc::sessionOf(stream_), err) < 0) {
    dprintfx(D_ALWAYS, "(CONVOY)RemoteCmdOutbound::do_command: Cannot stamp CmdParms for RemoteCmd: %s.\n",
             err.c_str());
    status_ = 0;
    return;
  }
  int reply = -1;
  if (!exchange(reply, "(CONVOY)RemoteCmdOutbound::do_command: Cannot send CmdParms for RemoteCmd.\n",
                "(CONVOY)RemoteCmdOutbound: Error sending endofrecord.\n",
                "(CONVOY)RemoteCmdOutbound: Cannot receive acknowledgement. Will retry.\n"))
    return;
  // Any reply ends the attempts, an error too: a 9 from the first schedd is answered at once and
  // the second is not tried.
  status_ = 1;
  if (reply == 0) return;  // the answer comes from the other cluster
  dprintfx(D_ALWAYS,
           "(CONVOY) RemoteCmdOutbound: Received ack %d indicating an error from the remote inbound Schedd.\n", reply);
  string text;
  if (reply == 2)
    dprintfToBuf(text, kRemoteMessage, 1, 122,
                 "%1$s: 2512-258 Remote Schedd %2$s is not configured as an inbound_hosts for this cluster.\n",
                 "RemoteCmd", localSchedd_.c_str());
  else
    dprintfToBuf(text, kRemoteMessage, 56, 26,
                 "%s2539-851 An error occurred processing the remote command in this cluster.\n", "RemoteCmd: ");
  answer("RemoteCmdOutboundTransaction::do_command", text);
}

// Returns 1 to try again on the same queue, 2 when another schedd's queue has taken the
// transaction, and 0 when the list is used up and the command has been answered.
int RemoteCmdOutboundTransaction::reInit(int /*attempts*/) {
  // Held across queue() as well: the next queue may run this transaction on its own thread and
  // call reInit before this call has stored its result.
  MutexLock g(retryMu_);
  if (retryAgain()) return _reinit_rc = 1;
  dprintfx(D_ALWAYS,
           "(CONVOY)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd %d times. Giving "
           "up.\n",
           retries_);
  const string cluster = routing().remoteCluster;
  // The increment comes first because the schedd at index_ has just used up its attempts. With two
  // schedds that both fail, four attempts go to index 0 and four to index 1; index 2 then ends the
  // loop and the give-up text is sent.
  while (++index_ < static_cast<int>(inbound_.size())) {
    // Reset before queueing, so that the new schedd gets its full number of attempts even if its
    // queue starts at once.
    retries_ = 0;
    if (queue(schedd_, inbound_[index_], cluster.c_str(), this) == 0) return _reinit_rc = 2;
    // No queue to that one either: it counts as tried.
  }
  string text;
  dprintfToBuf(text, kRemoteMessage, 56, 27,
               "%s2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
               "RemoteCmd: ", cluster.c_str());
  answer("RemoteCmdOutboundTransaction::reInit", text);
  return _reinit_rc = 0;
}

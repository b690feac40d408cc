/*
 * Forwards queries of a remote cluster's users to the central manager or a schedd, gathers the
 * reply into return data and sends it to the origin cluster's outbound schedd. An outbound
 * do_command sends the parameters, decodes the reply and answers; on a stream failure it returns
 * with status_ 0 and no answer, and reInit counts attempts until giveUp answers instead. result_
 * belongs to one attempt, while errorText_ grows across them and travels with the answer. The last
 * class is the receiving side of the multicluster query: it filters the peer, then writes this
 * cluster's description.
 */
#include "schedd/RemoteQueries.h"

#include <vector>

#include "lib/Vector.h"
#include "qvapi/model/MClusterRecord.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/QvStream.h"
#include "schedd/QmDaemon.h"
#include "schedd/RemoteParmsTransaction.h"
#include "schedd/ScheddGateway.h"

// Shows the request's path as a chain for log and error texts. Host a in cluster c1 with outbound
// schedd s1, asking cluster c2 through s2, gives [a]->[c1:s1]->[c2:s2]; a target host t adds ->[t]
// at the end.
string makeQueryDebugHeader(const RemoteCmdParms& r) {
  string h;
  if (r.targetHost.length() == 0)
    h.sprintf("[%s]->[%s:%s]->[%s:%s]", r.origHostName.c_str(), r.origClusterName.c_str(),
              r.localOutboundSchedd.c_str(), r.remoteCluster.c_str(), r.remoteInboundSchedd.c_str());
  else
    h.sprintf("[%s]->[%s:%s]->[%s:%s]->[%s]", r.origHostName.c_str(), r.origClusterName.c_str(),
              r.localOutboundSchedd.c_str(), r.remoteCluster.c_str(), r.remoteInboundSchedd.c_str(),
              r.targetHost.c_str());
  return h;
}

// ---- the common part ----------------------------------------------------------------------------

RemoteQueryOutboundTransaction::RemoteQueryOutboundTransaction(int number, QueryParms* parms, int retryLimit,
                                                               const char* peerWord)
    : OutboundTransAction(number, SOCKET_STREAM), parms_(parms), limit_(retryLimit), peerWord_(peerWord) {
  // Has to come before the header is built, as routing() dereferences this record unchecked.
  if (parms_->remoteCmdParms() == nullptr) parms_->setRemoteCmdParms(new RemoteCmdParms());
  // Built here and again in open(): this one serves a give-up that comes before any open(), the
  // later one picks up routing data changed since construction.
  header_ = makeQueryDebugHeader(routing());
}

RemoteQueryOutboundTransaction::~RemoteQueryOutboundTransaction() { parms_->rel_ref(QV_FUNC_NAME); }

const RemoteCmdParms& RemoteQueryOutboundTransaction::routing() const { return *parms_->remoteCmdParms(); }

// Logs the text and keeps it for the answer. It leaves status_ and result_ alone, so the caller
// decides whether the attempt is retried and with which code it ends.
void RemoteQueryOutboundTransaction::failed(const char* op, const string& text) {
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", op, text.c_str());
  errorText_ += text;
}

bool RemoteQueryOutboundTransaction::open(const char* op) {
  // Clears the code of the attempt before, but not errorText_: the failures of earlier attempts
  // stay in the text that is finally sent.
  result_ = 0;
  header_ = makeQueryDebugHeader(routing());
  const string lead = header_ + ": ";
  QvStream& s = *stream_;
  s.encode();
  {
    RouteWordScope scope(s, routeFlag());
    Element* e = parms_;
    status_ = s.route(e);
  }
  string text;
  if (!status_) {
    dprintfToBuf(text, kRemoteMessage, 56, 28,
                 "%s2539-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n", lead.c_str(),
                 peerWord_);
    failed(op, text);
    return false;
  }
  if (!(status_ = s.endofrecord(1))) {
    dprintfToBuf(text, kRemoteMessage, 56, 29, "%s2539-854 An error occurred sending endofrecord. Will Retry.\n",
                 lead.c_str());
    failed(op, text);
    return false;
  }
  // Turns the stream round for the caller, which reads the reply next; on the failure returns
  // above it is still set to encode.
  s.decode();
  return true;
}

// Fills the fields that the answers have in common and sends rd to the origin cluster. errorText_
// goes along even when result_ is 0, so a success on the second attempt still tells of the first
// one's failure. The caller holds a reference on rd across the call and releases it afterwards.
void RemoteQueryOutboundTransaction::send(ReturnData* rd) {
  const RemoteCmdParms& r = routing();
  rd->rc = result_;
  rd->flags = 1;
  rd->desthostname = r.origHostName;
  rd->socketport = r.socketPort;
  rd->addMessage(errorText_);
  remoteDataAnswer(rd, r.origClusterName, r.localOutboundSchedd);
}

string RemoteQueryOutboundTransaction::gaveUpText(const char* op) {
  string text;
  dprintfToBuf(text, kRemoteMessage, 56, 33,
               "%s2539-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
               (header_ + ": ").c_str(), peerWord_, attempts_);
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", op, text.c_str());
  return text;
}

// Counts for itself and ignores the queue's number. With a limit of 3, the first three calls
// return 1 for another attempt; the fourth raises attempts_ to 4, sends the give-up answer, whose
// text then says 4 times, and returns 0.
int RemoteQueryOutboundTransaction::reInit(int /*attempts*/) {
  attempts_ += 1;
  if (attempts_ <= limit_) return _reinit_rc = 1;
  giveUp();
  return _reinit_rc = 0;
}

namespace {

// A route failure of the answer (2539-859).
string routeFailed(const string& header, const char* what, const char* peer) {
  string text;
  dprintfToBuf(text, kRemoteMessage, 56, 34, "%s2539-859 The %s route from the %s failed. Will retry.\n",
               (header + ": ").c_str(), what, peer);
  return text;
}

}  // namespace

// ---- 141 --------------------------------------------------------------------------------------

void QueryMClusterCmdOutboundTransaction::do_command() {
  const char* op = "QueryMClusterCmdOutboundTransaction::do_command";
  dprintfx(D_CONVOY,
           "(CONVOY)QueryMClusterCmdOutboundTransaction::do_command: Sending query mcluster request to Schedd.\n");
  if (!open(op)) return;
  QvStream& s = *stream_;
  int count = -1;
  status_ = s.route(count);
  // The count has a record to itself, so the rest of it is skipped to bring the stream to the
  // records that follow.
  if (status_) status_ = s.skiprecord();
  if (!status_) {
    string text;
    dprintfToBuf(text, kRemoteMessage, 56, 30,
                 "%s2539-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will Retry.\n",
                 (header_ + ": ").c_str());
    failed(op, text);
    return;
  }
  auto* rd = new QMclusterReturnData(RETURN_VIA_SCHEDD);
  rd->get_ref(op);
  // A negative count is an answer, not a stream failure: the loop below does not run, status_ ends
  // as 1, and the origin gets -5 with the text and no records, without a retry.
  if (count < 0) {
    result_ = -5;
    string text;
    dprintfToBuf(text, kRemoteMessage, 56, 31,
                 "%s2539-856 A bad ack (<0) was received while reading the MCluster objects from the Schedd.\n",
                 (header_ + ": ").c_str());
    failed(op, text);
  }
  for (int i = 0; i < count; i++) {
    auto* m = new QvMClusterRecord();
    // Held while the record is decoded, so the failure path can drop it with a single rel_ref;
    // after the append the list keeps the record.
    m->get_ref(op);
    if (!m->routeFastPath(s)) {
      m->rel_ref(op);
      failed(op, routeFailed(header_, "QvMCluster", "Schedd"));
      rd->rel_ref(op);
      status_ = 0;
      return;
    }
    rd->records.append(m);
    m->rel_ref(op);
  }
  // The records' record ends the answer (an empty one for a count of 0): read to its end, so
  // nothing of this answer is left for the next exchange on the connection.
  s.skiprecord();
  status_ = 1;
  send(rd);
  rd->rel_ref(op);
}

void QueryMClusterCmdOutboundTransaction::giveUp() {
  // open() resets result_ on each attempt, so a 0 here means the last one failed without setting a
  // code. It is replaced because the origin would otherwise read rc 0 beside an error text.
  if (result_ == 0) result_ = -9;
  errorText_ += gaveUpText("QueryMClusterCmdOutboundTransaction::reInit");
  auto* rd = new QMclusterReturnData(RETURN_VIA_SCHEDD);
  rd->get_ref(QV_FUNC_NAME);
  send(rd);
  rd->rel_ref(QV_FUNC_NAME);
}

// Answers a multicluster query whose target host is unknown. There is no outbound transaction at
// this point, so the fields that send() would fill are set by hand from the routing data, with rc
// -3 and an empty record list.
void answerUnknownScheddHost(const RemoteCmdParms& r) {
  const char* op = "ScheddRemoteCmdInboundTransaction::do_command";
  string text;
  text.sprintf("%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host %s could not be found in cluster %s.\n",
               makeQueryDebugHeader(r).c_str(), r.targetHost.c_str(), r.remoteCluster.c_str());
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", op, text.c_str());
  auto* rd = new QMclusterReturnData(RETURN_VIA_SCHEDD);
  rd->get_ref(op);
  rd->flags = 1;
  rd->rc = -3;
  rd->addMessage(text);
  rd->desthostname = r.origHostName;
  rd->socketport = r.socketPort;
  remoteDataAnswer(rd, r.origClusterName, r.localOutboundSchedd);
  rd->rel_ref(op);
}

// ---- 18 and 32 ----------------------------------------------------------------------------------

ReturnData* QueryRecordsCmdOutboundTransaction::emptyAnswer() const {
  if (number() == tx::QueryClusters) return new QclusterReturnData(RETURN_VIA_SCHEDD);
  return new QmachineReturnData(RETURN_VIA_SCHEDD);
}

void QueryRecordsCmdOutboundTransaction::do_command() {
  const bool clusters = number() == tx::QueryClusters;
  const char* op =
      clusters ? "QueryClustersCmdOutboundTransaction::do_command" : "QueryMachinesCmdOutboundTransaction::do_command";
  if (!clusters)
    dprintfx(D_CONVOY,
             "(CONVOY)QueryMachinesCmdOutboundTransaction::do_command: Sending query machines request to CM.\n");
  if (!open(op)) return;
  QvStream& s = *stream_;
  ReturnData* rd = emptyAnswer();
  rd->get_ref(op);
  // These static casts rely on emptyAnswer() choosing the type by the same test of the number; the
  // two have to change together.
  RefList<Context>& records =
      clusters ? static_cast<QclusterReturnData*>(rd)->records : static_cast<QmachineReturnData*>(rd)->records;
  // No count comes ahead of the records: elements are read until an integer arrives, so cluster,
  // cluster, integer yields two. A failed decode drops the whole list, and the next attempt starts
  // with an empty one, so a retry brings no duplicates.
  for (;;) {
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) {
      failed(op, routeFailed(header_, clusters ? "Cluster" : "Machine", "central manager"));
      result_ = -5;
      rd->rel_ref(op);
      status_ = 0;
      return;
    }
    if (e->type() == QV_INTEGER) break;  // the end of the records
    auto* c = dynamic_cast<Context*>(e.get());
    if (c == nullptr) continue;  // no record of either kind: not kept
    // The smart pointer gives up the element before the counted reference is taken; otherwise it
    // would delete a record that the list still holds.
    e.release();
    c->get_ref(op);
    records.append(c);
    c->rel_ref(op);
  }
  s.skiprecord();
  // The result of skiprecord is not kept: the records are complete by now, and a failure status
  // would have the query repeated after its answer was sent.
  status_ = 1;
  send(rd);
  rd->rel_ref(op);
}

void QueryRecordsCmdOutboundTransaction::giveUp() {
  // After a failed decode in the last attempt this is already -5 and stays; -9 stands in when the
  // attempt failed while sending.
  if (result_ == 0) result_ = -9;
  errorText_ += gaveUpText(number() == tx::QueryClusters ? "QueryClustersCmdOutboundTransaction::reInit"
                                                         : "QueryMachinesCmdOutboundTransaction::reInit");
  ReturnData* rd = emptyAnswer();
  rd->get_ref(QV_FUNC_NAME);
  send(rd);
  rd->rel_ref(QV_FUNC_NAME);
}

// ---- 119 ----------------------------------------------------------------------------------------

void QueryClassesCmdOutboundTransaction::do_command() {
  const char* op = "QueryClassesCmdOutboundTransaction::do_command";
  dprintfx(D_CONVOY, "(CONVOY)QueryClassesCmdOutboundTransaction::do_command: Sending query classes request to CM.\n");
  if (!open(op)) return;
  QvStream& s = *stream_;
  Vector<string> names;
  Vector<int> maxSlots, freeSlots, constraints;
  // Each vector is read only if the one before it came through, so the first entry that is not ok
  // names the culprit. If classNames and maximumSlots arrive and freeSlots fails, the loop reports
  // freeSlots and leaves, though classConstraints is false as well.
  struct {
    const char* word;
    bool ok;
  } reads[] = {{"classNames", false}, {"maximumSlots", false}, {"freeSlots", false}, {"classConstraints", false}};
  reads[0].ok = s.route(names);
  reads[1].ok = reads[0].ok && s.route(maxSlots);
  reads[2].ok = reads[1].ok && s.route(freeSlots);
  reads[3].ok = reads[2].ok && s.route(constraints);
  for (auto& r : reads) {
    if (r.ok) continue;
    failed(op, routeFailed(header_, r.word, "central manager"));
    result_ = -5;
    status_ = 0;
    return;
  }
  s.skiprecord();
  status_ = 1;
  const RemoteCmdParms& route = routing();
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  // A missing configuration is a local matter that the stream had no part in: status_ stays 1, so
  // there is no retry, and the origin gets a command outcome of -9 with the text in place of class
  // data.
  if (cfg == nullptr) {
    string text;
    dprintfToBuf(text, kRemoteMessage, 56, 32,
                 "%s2539-857 The remote Schedd failed to find the configuration in cluster %s.\n",
                 (header_ + ": ").c_str(), route.remoteCluster.c_str());
    failed(op, text);
    remoteCmdAnswer(route, RETURN_VIA_SCHEDD, RETURN_OUTCOME, tx::RemoteCmd, -9, errorText_);
    return;
  }
  // The names are held in a vector of their own, so the configuration can be released before they
  // go into the answer.
  std::vector<string> local = cfg->select_tree(STANZA_CLASS);
  cfg->rel_ref(op);
  auto* rd = new QclassReturnData(RETURN_VIA_SCHEDD);
  rd->get_ref(op);
  for (int i = 0; i < names.size(); i++) rd->classNames.push_back(names[i]);
  for (int i = 0; i < maxSlots.size(); i++) rd->maxSlots.push_back(maxSlots[i]);
  for (int i = 0; i < freeSlots.size(); i++) rd->freeSlots.push_back(freeSlots[i]);
  for (int i = 0; i < constraints.size(); i++) rd->constraints.push_back(constraints[i]);
  rd->localClassNames = local;
  send(rd);
  rd->rel_ref(op);
}

// Answers with a command outcome and text, as the missing configuration does, rather than with
// empty class return data.
void QueryClassesCmdOutboundTransaction::giveUp() {
  errorText_ += gaveUpText("QueryClassesCmdOutboundTransaction::reInit");
  remoteCmdAnswer(routing(), RETURN_VIA_SCHEDD, RETURN_OUTCOME, tx::RemoteCmd, result_, errorText_);
}

// ---- 150 ----------------------------------------------------------------------------------------

void QueryGfCmdOutboundTransaction::do_command() {
  const char* op = "QueryGfCmdOutboundTransaction::do_command";
  dprintfx(D_CONVOY, "(CONVOY)%s: Sending query Gridframe request to CM.\n", op);
  if (!open(op)) return;
  QvStream& s = *stream_;
  int count = -1;
  status_ = s.route(count);
  if (status_) status_ = s.skiprecord();
  // The central manager sends 1 with the machine or 0 without one; anything else is no count.
  if (!status_ || (count != 0 && count != 1)) {
    failed(op, routeFailed(header_, "GFK machine count", "central manager"));
    result_ = -5;
    status_ = 0;
    return;
  }
  auto* rd = new QgfReturnData(RETURN_VIA_SCHEDD);
  rd->get_ref(op);
  if (count == 1) {
    auto* m = new GfMachine();
    m->get_ref(op);
    // Appended before it is decoded, unlike the multicluster records: the list then holds the
    // machine, and the failure path has just rd to release.
    rd->records.append(m);
    m->rel_ref(op);
    if (!m->routeFastPath(s)) {
      failed(op, routeFailed(header_, "GFK", "central manager"));
      result_ = -5;
      rd->rel_ref(op);
      status_ = 0;
      return;
    }
  }
  // The machine's record, or the empty one after a 0: read to its end, so nothing of this
  // answer is left for the next exchange on the connection.
  s.skiprecord();
  status_ = 1;
  send(rd);
  rd->rel_ref(op);
}

void QueryGfCmdOutboundTransaction::giveUp() {
  if (result_ == 0) result_ = -9;
  errorText_ += gaveUpText("QueryGfCmdOutboundTransaction::reInit");
  auto* rd = new QgfReturnData(RETURN_VIA_SCHEDD);
  rd->get_ref(QV_FUNC_NAME);
  send(rd);
  rd->rel_ref(QV_FUNC_NAME);
}

// ---- 31 -----------------------------------------------------------------------------------------

void QueryRemoteJobOutboundTransaction::do_command() {
  const char* op = "QueryRemoteJobOutboundTransaction::do_command";
  // Sends the parameters itself instead of through open(). Failures set -5 and are logged but not
  // added to errorText_, so a give-up answer carries the giving-up text alone.
  result_ = 0;
  dprintfx(D_CONVOY, "(CONVOY) %s: Sending remote query job request to CM or Schedd.\n", op);
  QvStream& s = *stream_;
  s.encode();
  {
    RouteWordScope scope(s, routeFlag());
    Element* e = parms_;
    status_ = s.route(e);
  }
  if (status_) status_ = s.endofrecord(1);
  if (!status_) {
    result_ = -5;
    dprintfx(D_ALWAYS, "(CONVOY) %s: Cannot send cmdparm to CM or Schedd.\n", op);
    return;
  }
  s.decode();
  auto* rd = new QJobReturnData(RETURN_VIA_SCHEDD);
  rd->get_ref(op);
  for (;;) {
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) {
      result_ = -5;
      dprintfx(D_ALWAYS, "(CONVOY) %s: Cannot receive data from CM or Schedd.\n", op);
      rd->rel_ref(op);
      status_ = 0;
      return;
    }
    if (e->type() == QV_INTEGER) break;
    auto* job = dynamic_cast<Job*>(e.get());
    if (job == nullptr) continue;  // not a job: not kept
    e.release();
    job->get_ref(op);
    dprintfx(D_CONVOY, "(CONVOY) %s: Received Job %s.\n", op, job->id().c_str());
    rd->records.append(job);
    job->rel_ref(op);
  }
  s.skiprecord();
  status_ = 1;
  rd->cmd = routing().queryNumber;
  send(rd);
  rd->rel_ref(op);
}

void QueryRemoteJobOutboundTransaction::giveUp() {
  auto* rd = new QJobReturnData(RETURN_VIA_SCHEDD);
  rd->get_ref(QV_FUNC_NAME);
  errorText_ += gaveUpText("QueryRemoteJobOutboundTransaction::reInit");
  // No fallback to -9 is needed after a failed attempt: both failing exits of do_command leave -5
  // in result_.
  send(rd);
  rd->rel_ref(QV_FUNC_NAME);
}

// ---- the 141 handler ------------------------------------------------------------------------------

string QueryMClusterCmdInboundTransaction::refusal(const Identity* peer, bool multiclusterOn, const string& offReason) {
  if (peer == nullptr || !peer->authenticated()) return "the connection is not authenticated";
  if (!peer->remoteCluster().empty()) {
    if (peerIsRemoteSchedd(*peer, peer->remoteCluster()) != kFilterAccept)
      return "another cluster asks only over its authenticated TLS link";
    if (!multiclusterOn) return offReason;
  }
  return "";
}

int QueryMClusterCmdInboundTransaction::commandFilter() {
  QmDaemon* d = QmDaemon::receiving(*this);
  // Without a daemon, multicluster counts as off: a peer from another cluster is refused with "no
  // schedd", while an authenticated local one is still accepted. The filter returns 0 to let the
  // command run and 1 to refuse it.
  const bool on = d != nullptr && d->gateway().on();
  const string why = refusal(identity(), on, d != nullptr ? d->gateway().offReason() : string("no schedd"));
  if (why.length() == 0) return 0;
  const Identity* peer = identity();
  dprintfx(D_ALWAYS, "(CONVOY) QueryMClusterCmdInboundTransaction: QueryMClusterCmd from %s is refused: %s\n",
           peer != nullptr ? peer->getIdentity().c_str() : "an unauthenticated peer", why.c_str());
  return 1;
}

void QueryMClusterCmdInboundTransaction::do_command() {
  // The request's record is read whole first (its content selects nothing).
  QvStream& s = *stream_;
  s.decode();
  s.skiprecord();
  auto* ns = dynamic_cast<NetRecordStream*>(stream_);
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  QvMCluster* mc = nullptr;
  // mc stays null when there is no configuration or multicluster is off. The description is
  // written even then, so writeDescription has to accept null for either argument.
  if (cfg != nullptr && cfg->cluster().multicluster()) mc = cfg->cluster().getMCluster();
  status_ = ns != nullptr ? QvMClusterRecord::writeDescription(*ns, mc, cfg) : 0;
  if (!status_) dprintfx(D_ALWAYS, "RES: QmDaemon::queryMCLusterCommand: Error sending ack\n");
  // Both references are held until the description is written, since it is made from these
  // objects; each is released only if it was obtained.
  if (mc != nullptr) mc->rel_ref(QV_FUNC_NAME);
  if (cfg != nullptr) cfg->rel_ref(QV_FUNC_NAME);
}

/*
 * Carries a communique down a tree of masters, one hop per transaction, and reports a hop that
 * fails. sendCommunique queues a HierarchicalMessageOut; at the receiving master
 * HierarchicalMessageIn acknowledges it, hands the data to the local startd and lets
 * forwardCommunique cut the remaining destinations into parts, which go through sendCommunique
 * again. When reInit runs out of attempts, gaveUp sends a HierarchicalFailureOut to the
 * originator's master, where HierarchicalFailureIn passes a matrix's identifier to the negotiator.
 * HierarchicalMessageOut and HierarchicalFailureOut hold a reference on the communique from
 * constructor to destructor.
 */
#include "qvapi/transaction/lib/Hierarchical.h"

#include <algorithm>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/GangMatrix.h"

namespace {

int fanoutOf(HierarchicalCommunique& c) {
  int f = 1;
  Element* e = c.fetch(QV_SPEC_HC_FANOUT);
  if (e != nullptr) {
    e->to_int(f);
    e->deallocate();
  }
  // A fanout of 0 would make forwardCommunique build no parts and forward nothing, and a negative
  // one would become a huge size_t there, so both count as 1, a plain chain.
  return f < 1 ? 1 : f;
}

// Reads one routed communique from s into a new record (referenced once), or null.
HierarchicalCommunique* readCommunique(QvStream& s) {
  auto* c = new HierarchicalCommunique;
  c->get_ref(__PRETTY_FUNCTION__);
  HierarchicalCommunique* into = c;
  if (!s.route(into)) {
    c->rel_ref(__PRETTY_FUNCTION__);
    return nullptr;
  }
  return c;
}

// Queues tx to the master of node; enQueue's answer.
int queueToMaster(const string& node, OutboundTransAction* tx) {
  Machine* m = Machine::get_machine(node.c_str());
  int rc = queueStreamMaster(m, tx);
  if (m != nullptr) m->rel_ref(__PRETTY_FUNCTION__);
  return rc;
}

}  // namespace

// ---- OneShotMessageOut --------------------------------------------------------------------

OneShotMessageOut::OneShotMessageOut(int number, int* status, Semaphore* done)
    : OutboundTransAction(number, SOCKET_STREAM), statusOut_(status), done_(done) {}

OneShotMessageOut::~OneShotMessageOut() {
  if (statusOut_ != nullptr)
    dprintfx(D_HIERARCHICAL, "%s: Transaction is complete. Final status is %d\n", __PRETTY_FUNCTION__, *statusOut_);
  else
    dprintfx(D_HIERARCHICAL, "%s: Transaction is deleted.\n", __PRETTY_FUNCTION__);
  // Posted after the status is read, since the builder may reuse its int once it wakes. A derived
  // destructor has run by then, so its communique reference is already released.
  if (done_ != nullptr) done_->post();
}

int OneShotMessageOut::reInit(int /*attempts*/) {
  // Counts down from 3: successive calls see n = 3, 2 and 1 and answer 1, 1 and 0, so gaveUp runs
  // on the third failure. This count decides, not the caller's argument.
  const int n = retries_--;
  if (n <= 1) {
    dprintfx(D_HIERARCHICAL, "%s: Transaction failed! Setting status to zero\n", __PRETTY_FUNCTION__);
    if (statusOut_ != nullptr) *statusOut_ = 0;
    _reinit_rc = 0;
    gaveUp();
  } else {
    dprintfx(D_HIERARCHICAL, "%s: Transmission failed! %d retries left\n", __PRETTY_FUNCTION__, n - 1);
    _reinit_rc = 1;
  }
  return _reinit_rc;
}

// ---- HierarchicalMessageOut ---------------------------------------------------------------

HierarchicalMessageOut::HierarchicalMessageOut(HierarchicalCommunique* c, int* status, Semaphore* done)
    : OneShotMessageOut(tx::HierarchicalMessage, status, done), c_(c) {
  if (c_ != nullptr) c_->get_ref(__PRETTY_FUNCTION__);
  setRouteNibbles(kOriginNegotiator, kOriginMaster);
}

HierarchicalMessageOut::~HierarchicalMessageOut() {
  if (c_ != nullptr) c_->rel_ref(__PRETTY_FUNCTION__);
}

void HierarchicalMessageOut::do_command() {
  if (c_ == nullptr) {
    status_ = 0;
    return;
  }
  status_ = send_object_recv_ack(*stream_, c_);
}

void HierarchicalMessageOut::gaveUp() {
  if (c_ == nullptr) return;
  const string failed = c_->destinations().empty() ? string("") : c_->destinations()[0];
  dprintfx(D_ALWAYS, "%s: hierarchical message for %s could not be delivered\n", __PRETTY_FUNCTION__, failed.c_str());
  if (c_->originator().empty()) return;
  // The report takes its own reference on c_, which keeps the communique alive after this
  // transaction is deleted. HierarchicalFailureOut has no gaveUp of its own, so a report that
  // fails is not reported in turn.
  queueToMaster(c_->originator(), new HierarchicalFailureOut(failed, c_));
}

// ---- HierarchicalFailureOut ---------------------------------------------------------------

HierarchicalFailureOut::HierarchicalFailureOut(const string& failedNode, HierarchicalCommunique* c)
    : OneShotMessageOut(tx::HierarchicalFailure), failedNode_(failedNode), c_(c) {
  if (c_ != nullptr) c_->get_ref(__PRETTY_FUNCTION__);
}

HierarchicalFailureOut::~HierarchicalFailureOut() {
  if (c_ != nullptr) c_->rel_ref(__PRETTY_FUNCTION__);
}

void HierarchicalFailureOut::do_command() {
  if (c_ == nullptr) {
    status_ = 0;
    return;
  }
  stream_->encode();
  string node = failedNode_;
  // Node, communique and end of record go out in the order HierarchicalFailureIn reads them. Each
  // step runs only if the one before it worked, so no answer is awaited for a record that was cut
  // short.
  status_ = stream_->route(node);
  if (status_) status_ = stream_->route(c_);
  if (status_) status_ = stream_->endofrecord(1);
  int ack = 0;
  if (status_) status_ = recv_ack(*stream_, ack);
}

// ---- inbound ------------------------------------------------------------------------------

int HierarchicalMessageIn::commandFilter() { return gangDaemonsOnly(identity(), "HierarchicalMessage"); }

void HierarchicalMessageIn::do_command() {
  stream_->decode();
  HierarchicalCommunique* c = readCommunique(*stream_);
  status_ = c != nullptr ? stream_->skiprecord() : 0;
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: cannot receive the hierarchical message\n", dprintf_command());
    if (c != nullptr) c->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  // The answer goes out before delivery and forwarding, so the sender waits for receipt on this
  // hop only and not for the subtree. status_ therefore says nothing about how deliver or
  // forwardCommunique went.
  status_ = send_ack(*stream_, 1) > 0;
  deliver(*c);
  forwardCommunique(*c);
  c->rel_ref(__PRETTY_FUNCTION__);
}

int HierarchicalMessageIn::deliver(HierarchicalCommunique& c) {
  OutboundTransAction* tx = nullptr;
  // The dynamic type of the data picks the command. Null data fails both casts and ends in the -1
  // branch, where no transaction has been built.
  if (auto* m = dynamic_cast<GangSchedulingMatrix*>(c.data())) {
    tx = new DeliverGangSchedulingMatrixOut(m);
  } else if (auto* k = dynamic_cast<GangSchedulingMatrixCancellation*>(c.data())) {
    tx = new CancelGangSchedulingMatrixOut(k);
  } else {
    dprintfx(D_ALWAYS, "%s: hierarchical message without deliverable data\n", dprintf_command());
    return -1;
  }
  Machine* local = Machine::get_machine(destinationSettings().localMachine.c_str());
  int rc = queueStartd(local, tx);
  if (local != nullptr) local->rel_ref(__PRETTY_FUNCTION__);
  return rc < 0 ? -1 : 0;
}

int HierarchicalFailureIn::commandFilter() { return gangDaemonsOnly(identity(), "HierarchicalFailure"); }

void HierarchicalFailureIn::do_command() {
  stream_->decode();
  string node;
  status_ = stream_->route(node);
  HierarchicalCommunique* c = status_ ? readCommunique(*stream_) : nullptr;
  status_ = c != nullptr ? stream_->skiprecord() : 0;
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: cannot receive the hierarchical failure report\n", dprintf_command());
    if (c != nullptr) c->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  status_ = send_ack(*stream_, 1) > 0;
  reportFailure(node, *c);
  c->rel_ref(__PRETTY_FUNCTION__);
}

int HierarchicalFailureIn::reportFailure(const string& failedNode, HierarchicalCommunique& c) {
  auto* m = dynamic_cast<GangSchedulingMatrix*>(c.data());
  dprintfx(D_HIERARCHICAL, "%s: hierarchical message could not reach %s\n", dprintf_command(), failedNode.c_str());
  if (m == nullptr) return 1;
  return queueNegotiator(new CannotSendGangSchedulingMatrixOut(m->id(), static_cast<int64_t>(qv_time()))) < 0 ? -1 : 0;
}

// ---- the tree -----------------------------------------------------------------------------

int forwardCommunique(HierarchicalCommunique& c) {
  const std::vector<string>& d = c.destinations();
  // D[0] is this node, so a list of one ends the branch; returning here also keeps size() - 1 from
  // wrapping on an empty list.
  if (d.size() < 2) return 0;
  const size_t rest = d.size() - 1;
  // No more parts than nodes, so no part is empty. With 8 destinations and a fanout of 3, rest is
  // 7 and the sizes come out as 3, 2 and 2: D[1..3], D[4..5] and D[6..7].
  const size_t parts = std::min(rest, static_cast<size_t>(fanoutOf(c)));
  size_t begin = 1;
  int queued = 0;
  for (size_t p = 0; p < parts; p++) {
    // Parts differ in size by at most one; the earlier ones take the remainder.
    const size_t size = rest / parts + (p < rest % parts ? 1 : 0);
    std::vector<string> part(d.begin() + static_cast<long>(begin), d.begin() + static_cast<long>(begin + size));
    begin += size;
    auto* sub = new HierarchicalCommunique;
    sub->get_ref(__PRETTY_FUNCTION__);
    sub->assignFrom(c);
    sub->setDestinations(part);
    if (sendCommunique(*sub) >= 0) queued++;
    // HierarchicalMessageOut took its own reference, so this drops just the one taken above.
    sub->rel_ref(__PRETTY_FUNCTION__);
  }
  return queued;
}

int sendCommunique(HierarchicalCommunique& c) {
  if (c.destinations().empty()) {
    dprintfx(D_ALWAYS, "%s: hierarchical message without destinations\n", __PRETTY_FUNCTION__);
    return -1;
  }
  return queueToMaster(c.destinations()[0], new HierarchicalMessageOut(&c));
}

void installHierarchicalTransport() {
  HierarchicalCommunique::setSender([](HierarchicalCommunique& c) { return sendCommunique(c); });
}

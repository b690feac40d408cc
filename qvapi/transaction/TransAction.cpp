/*
 * Implements what inbound and outbound transactions share: the reference count, the peer lookup
 * and the run of a body. reExecute puts the transaction on the calling thread, and the filter hook
 * installed here reads it back from that thread when the body routes elements. Outside a run, the
 * hook sees whatever transaction the thread had before.
 */
#include "qvapi/transaction/TransAction.h"

#include <algorithm>
#include <cstdint>

#include "qvapi/base/TransactionNames.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Thread.h"

namespace {

// The routings a transaction body makes are filtered by that transaction.
RouteFilter* runningTransaction() { return Thread::current()->transaction(); }

int machineVersion(Machine* m) { return m->getLastKnownVersion(); }

// The initializer is run for its side effect, installing both hooks; the bool only gives it a
// variable to initialize.
const bool g_hooksInstalled = [] {
  route_hooks::setFilterHook(&runningTransaction);
  route_hooks::setPeerVersionHook(&machineVersion);
  return true;
}();

}  // namespace

Machine* failedValidationMachine() { return reinterpret_cast<Machine*>(intptr_t{-1}); }

// Null converts to 0 and so does not count as failed; it means an unknown machine.
bool isFailedValidation(const Machine* m) { return reinterpret_cast<intptr_t>(m) < 0; }

TransAction::TransAction(QvStream* stream, Machine* machine) : stream_(stream), machine_(machine) {
  (void)g_hooksInstalled;
}

TransAction::~TransAction() = default;

int TransAction::enableRoute(Element* /*e*/) const { return 1; }

int TransAction::remoteVersion() {
  Machine* m = machine();
  if (m != nullptr) return m->getLastKnownVersion();
  return stream_ != nullptr ? stream_->peerVersion() : QvStream::kProtocolVersion;
}

int TransAction::set_thread_control() { return Thread::gainControl(); }

bool TransAction::allowsSpecification(int spec) const {
  const std::vector<int>* specs = specificationVector();
  return specs == nullptr || std::find(specs->begin(), specs->end(), spec) != specs->end();
}

int TransAction::get_ref(const char* /*label*/) {
  ExclusiveHold h(refLock_);
  return ++count_;
}

int TransAction::rel_ref(const char* /*label*/) {
  int n;
  {
    // The inner scope releases refLock_ before the delete below, since the lock is a member and
    // would be destroyed while held.
    ExclusiveHold h(refLock_);
    n = --count_;
  }
  if (n < 0) qvexcept("TransAction reference count below zero", __FILE__, __LINE__);
  if (n == 0) delete this;
  return n;
}

Machine* TransAction::machine() const { return isFailedValidation(machine_) ? nullptr : machine_; }

void TransAction::log_trans_start() {
  int n = transactionNumber();
  dprintfx(D_FULLDEBUG, "%s: starting transaction %s (%d)\n", dprintf_command(), transaction_name(n), n);
}

void TransAction::log_trans_end() {
  int n = transactionNumber();
  dprintfx(D_FULLDEBUG, "%s: transaction %s (%d) ended with status %d\n", dprintf_command(), transaction_name(n), n,
           status_);
}

int TransAction::reExecute() {
  set_thread_control();
  Thread* self = Thread::current();
  // Saved and put back after the body, so a transaction run inside another's body leaves the outer
  // one in place.
  TransAction* outer = self->transaction();
  Machine* outerPeer = self->peerMachine();
  self->setTransaction(this);
  self->setPeerMachine(machine());
  // Cleared before each run, so a request from an earlier run does not carry over.
  again_ = false;
  log_trans_start();
  do_command();
  log_trans_end();
  self->setTransaction(outer);
  self->setPeerMachine(outerPeer);
  // Nothing loops here: on 0 the caller has to call again.
  return again_ ? 0 : 1;
}

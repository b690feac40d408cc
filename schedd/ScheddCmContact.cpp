// The schedd's contact with the central manager: reports, the restart notice, the job list
// and the gate that holds transactions back while the central manager collects that list.
#include <stdlib.h>

#include "qvapi/base/hostname.h"
#include "qvapi/config/param.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/process/CmSilence.h"
#include "qvapi/process/NetProcess.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/lib/CMtimeout.h"
#include "schedd/CmNoticeOutbound.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/SendQvMachineOutboundTransaction.h"

namespace {

int masterStreamPort() { return paramPort("MASTER_STREAM_PORT"); }

}  // namespace

int QmDaemon::sendEndingInteger(QvStream& s) {
  s.encode();
  Element* e = Element::allocate_int(9);
  int rc = s.route(e);
  e->deallocate();
  if (!rc) {
    dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
    return 0;
  }
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
    return 0;
  }
  return 1;
}

int QmDaemon::send_ack(QvStream& s, int value) { return ::send_ack(s, value); }

void QmDaemon::resetCM() {
  dprintfx(D_SCHEDD, "%s: Queueing ScheddReset to the central manager.\n", __PRETTY_FUNCTION__);
  queueNegotiator(new ResetCMOutboundTransaction);
}

void QmDaemon::updateQvMachine() {
  QvMachine* m = localMachine();
  if (m == nullptr) return;
  int total = stepCount();
  const char* fn = "QmDaemon::updateQvMachine";
  dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", fn, count_lock.value());
  count_lock.p();
  dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", fn, count_lock.value());
  int idle = counts_[STATE_IDLE];
  int running = counts_[STATE_RUNNING] + counts_[STATE_PENDING] + counts_[STATE_STARTING];
  int held = held_;
  const int pending = counts_[STATE_PENDING], starting = counts_[STATE_STARTING];
  const int unexpanded = counts_[STATE_UNEXPANDED], removed = counts_[STATE_REMOVED];
  const int removePending = counts_[STATE_REMOVE_PENDING], completed = counts_[STATE_COMPLETED];
  dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", fn, count_lock.value());
  count_lock.v();
  m->set_schedd_counts(total, running, idle, held);
  m->set_schedd_state_counts(pending, starting, unexpanded, removed, removePending, completed);
  m->set_schedd_state(daemonState());
  m->set_startd_runs_here(paramBool("STARTD_RUNS_HERE", true) ? 1 : 0);
  if (total != 0) {
    dprintfx(D_FULLDEBUG, "updateQvMachine: Total job steps in ScheddTree: %d\n", total);
    displayScheddStepTree("updateQvMachine");
  }
}

void QmDaemon::updateCentralManager() {
  updateQvMachine();
  QvMachine* m = localMachine();
  if (m == nullptr) return;
  queueCollector(new SendQvMachineOutboundTransaction(m));
}

int QmDaemon::sendAllJobs(QvStream& s) {
  // Collected under the tree lock, sent without it: a slow central manager must not stall
  // every other transaction of the schedd.
  std::vector<ScheddJob*> jobs;
  treeLockShared(QV_FUNC_NAME);
  trees_.forEachJob([&jobs, fn = QV_FUNC](ScheddJob* j) {
    j->get_ref(fn);
    jobs.push_back(j);
  });
  treeUnlock(QV_FUNC_NAME);
  int sent = 0;
  s.encode();
  for (ScheddJob* j : jobs) {
    {
      RouteWordScope scope(s, routeWord(kOriginSchedd, kOriginNegotiator, tx::SendAllJobs));
      j->job->lock();
      Element* e = j->job;
      if (s.route(e)) sent++;
      j->job->unlock();
    }
    string id = j->job->id();
    int n = j->rel_ref(QV_FUNC);
    ScheddJob::traceRelease(QV_FUNC, id, n);
  }
  return sent;
}

int QmDaemon::queueNegotiator(OutboundTransAction* tx) {
  if (tx == nullptr) return -1;
  {
    MutexLock g(negotiatorGateMu_);
    if (negotiatorBlocked_ || securityPending_) {
      tx->get_ref(__PRETTY_FUNCTION__);
      heldForCm_.push_back(tx);
      return 0;
    }
  }
  return QvNetProcess::queueNegotiator(tx);
}

void QmDaemon::blockNegotiatorQueue() {
  MutexLock g(negotiatorGateMu_);
  negotiatorBlocked_ = true;
}

void QmDaemon::unblockNegotiatorQueue() {
  // Handed on in order under the gate's lock, so nothing queued meanwhile overtakes them.
  MutexLock g(negotiatorGateMu_);
  negotiatorBlocked_ = false;
  if (securityPending_) return;  // handed on once the security set-up is done
  for (OutboundTransAction* tx : heldForCm_) {
    QvNetProcess::queueNegotiator(tx);
    tx->rel_ref(__PRETTY_FUNCTION__);
  }
  heldForCm_.clear();
}

void QmDaemon::holdOutboundUntilSecure() {
  MutexLock g(negotiatorGateMu_);
  securityPending_ = true;
}

namespace {
// Set while releaseOutboundHeld hands the held orders on under the gate's lock: its own
// queueStartd calls pass the gate (and do not take its lock again).
thread_local bool t_handingOn = false;
}  // namespace

bool QmDaemon::holdForSecurity(Machine* m, OutboundTransAction* tx) {
  if (t_handingOn) return false;
  MutexLock g(negotiatorGateMu_);
  if (!securityPending_ || tx == nullptr) return false;
  tx->get_ref(__PRETTY_FUNCTION__);
  if (m != nullptr) m->get_ref(__PRETTY_FUNCTION__);
  heldForStartds_.emplace_back(m, tx);
  return true;
}

void QmDaemon::releaseOutboundHeld() {
  std::vector<std::pair<Machine*, OutboundTransAction*>> startds;
  {
    // Under the gate's lock, so that nothing queued meanwhile overtakes what was held.
    MutexLock g(negotiatorGateMu_);
    if (!securityPending_) return;
    if (!heldForStartds_.empty() || !heldForCm_.empty())
      dprintfx(D_SCHEDD, "%s: security is set up; handing on %d startd and %d central manager transactions.\n",
               __PRETTY_FUNCTION__, static_cast<int>(heldForStartds_.size()), static_cast<int>(heldForCm_.size()));
    if (!negotiatorBlocked_) {
      for (OutboundTransAction* tx : heldForCm_) {
        QvNetProcess::queueNegotiator(tx);
        tx->rel_ref(__PRETTY_FUNCTION__);
      }
      heldForCm_.clear();
    }
    startds.swap(heldForStartds_);
    // Other threads wait at the gate meanwhile, so the orders reach their queues first and
    // in the order they came.
    t_handingOn = true;
    for (auto& [m, tx] : startds) queueStartd(m, tx);
    t_handingOn = false;
    securityPending_ = false;
  }
  for (auto& [m, tx] : startds) {
    tx->rel_ref(__PRETTY_FUNCTION__);
    if (m != nullptr) m->rel_ref(__PRETTY_FUNCTION__);
  }
}

void QmDaemon::dropOutboundHeld() {
  std::vector<std::pair<Machine*, OutboundTransAction*>> startds;
  std::vector<OutboundTransAction*> cm;
  {
    MutexLock g(negotiatorGateMu_);
    if (!securityPending_) return;
    startds.swap(heldForStartds_);
    cm.swap(heldForCm_);
  }
  if (!startds.empty() || !cm.empty())
    dprintfx(D_ALWAYS, "%s: %d startd and %d central manager transactions were never sent (no security set-up).\n",
             __PRETTY_FUNCTION__, static_cast<int>(startds.size()), static_cast<int>(cm.size()));
  for (auto& [m, tx] : startds) {
    tx->rel_ref(__PRETTY_FUNCTION__);
    if (m != nullptr) m->rel_ref(__PRETTY_FUNCTION__);
  }
  for (OutboundTransAction* tx : cm) tx->rel_ref(__PRETTY_FUNCTION__);
}

int QmDaemon::heldOutboundCount() {
  MutexLock g(negotiatorGateMu_);
  return securityPending_ ? static_cast<int>(heldForStartds_.size() + heldForCm_.size()) : 0;
}

bool QmDaemon::negotiatorQueueBlocked() {
  MutexLock g(negotiatorGateMu_);
  return negotiatorBlocked_;
}

void QmDaemon::cmRecovery(string name, int seconds) {
  QvMachine* m = cmTimedOut(*this, name, seconds);
  if (m == nullptr) return;
  // The machine's shared queue to its master: a queue of our own, deleted at once, would be
  // stopped before its sending thread took the transaction, and the master never heard of it.
  MachineQueue* q = MachineQueues::of(m)->queue(masterName, masterStreamPort(), SOCKET_STREAM, kOriginMaster);
  q->enQueue(new CMtimeoutOutboundTransaction(name), m);
  q->rel_ref(QV_FUNC);
}

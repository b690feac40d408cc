/*
 * Moves fair-share usage between the schedd's table, its stored copy and the central manager. A
 * completed step's usage is added to the table under the write lock, written to the queue and sent
 * as a private copy, while a whole-table send reads the live table when its transaction goes out.
 * Each send attempt leaves its result in returnCode_, and the destructor acts on the last one.
 * Orders from the central manager take the other direction: they replace or empty the table and
 * its stored copy under the same lock.
 */
#include "schedd/ScheddFairShare.h"

#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/element/Spec.h"
#include "qvapi/files/FairShareQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/FairShare.h"
#include "qvapi/model/FairShareData.h"
#include "qvapi/model/FairShareHashtable.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/stream/route.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/CmNoticeOutbound.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddStep.h"

namespace {

const char* orderName(int order) {
  switch (order) {
    case FairShareOrderInboundTransaction::RESET: return "RESET";
    case FairShareOrderInboundTransaction::RESTORE: return "RESTORE";
    default: return "UNKNOWN";
  }
}

// Empties a table the caller owns and frees it, as its destructor's caller text says.
void discardTable(FairShareHashtable* t) {
  if (t == nullptr) return;
  const string label = t->name() + " Destructor";
  t->clear(label.c_str());
  delete t;
}

}  // namespace

// ---- 153 out -------------------------------------------------------------------------------

std::atomic<int> SendFairShareDataOutboundTransaction::cur_total_transactions{0};
std::atomic<bool> SendFairShareDataOutboundTransaction::ownTableQueued{false};

// With the default returnCode of -1, a transaction that goes away without having run counts as a
// failed send.
SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(FairShareHashtable* table, bool ownTable,
                                                                           int returnCode)
    : OutboundTransAction(tx::sendFairShareData, SOCKET_STREAM),
      table_(table),
      ownTable_(ownTable),
      returnCode_(returnCode) {
  const int n = ++cur_total_transactions;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n", n);
}

// Example: with fair_share_interval at 300, an answer of 600 logs the change and stores 600, and
// an answer of 300 changes nothing. A negative result leaves the interval, isOn and the table's
// wait_to_be_sent mark as they were, so a marked table goes out again with a later report.
SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction() {
  const int n = --cur_total_transactions;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n", n);
  // This points into the table's own string, so the table may be discarded only after the last
  // message that uses it.
  const char* name = table_ != nullptr ? table_->name().c_str() : "no table";
  if (returnCode_ > 0) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", name);
    const int old = FairShare::fair_share_interval.load();
    if (returnCode_ != old) {
      dprintfx(D_ALWAYS,
               "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent with the CM.\n",
               old, returnCode_);
      FairShare::fair_share_interval.store(returnCode_);
    }
  } else if (returnCode_ < 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", name);
  } else {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share Scheduling is turned off "
             "in the CM. Turn off Fair Share Scheduling on this Schedd.\n",
             name);
    FairShare::isOn.store(0);
  }
  if (table_ == nullptr) return;
  if (ownTable_) {
    // Cleared whatever the answer was: while it is set, sendFairShareTable queues no further
    // whole-table send.
    ownTableQueued.store(false);
    if (returnCode_ > 0 && table_->wait_to_be_sent()) {
      dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false", name);
      table_->set_wait_to_be_sent(false);
    }
    return;
  }
  discardTable(table_);
}

int SendFairShareDataOutboundTransaction::reInit(int) { return _reinit_rc = stopRetryingAtShutdown() ? 0 : 1; }

// Unchecked by the thread-safety analysis: the table is read under its lock only when it is
// the schedd's own (ownTable_), a conditional hold the analysis cannot follow.
void SendFairShareDataOutboundTransaction::do_command() NO_THREAD_SAFETY_ANALYSIS {
  static const char* const fn = "virtual void SendFairShareDataOutboundTransaction::do_command()";
  // Reset for each attempt, so every early return below leaves a failure behind, even if an
  // earlier attempt had an answer. Only a received acknowledgement replaces it.
  returnCode_ = -1;
  if (table_ == nullptr) {
    status_ = 0;
    return;
  }
  QvStream& s = *stream_;
  s.encode();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", fn, table_->name().c_str());
  // The schedd's own table changes under its lock while a step completes: it is read under it.
  if (ownTable_) table_->readLock(fn);
  string name = table_->name();
  // Name and records go out under one hold of the lock, so the receiver gets the table as it was
  // at one moment. The lock is released before the success check, which covers both outcomes, and
  // before the wait for the answer, so that wait does not hold up writers.
  const bool sent = route_field(s, name, QV_SPEC_FAIRSHARE_TABLE_NAME, fn) && table_->routeFastPath(s, nullptr);
  if (ownTable_) table_->unlock(fn);
  if (!sent) {
    status_ = 0;
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", fn,
             table_->name().c_str());
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send endofrecord\n", fn);
  if (!(status_ = s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", fn);
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receive acknowledgement from CM\n", fn);
  int rc = -1;
  if (!(status_ = recv_ack(s, rc))) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", fn);
    return;
  }
  returnCode_ = rc;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: return_code from CM = %d\n", fn, returnCode_);
}

// ---- 155 in --------------------------------------------------------------------------------

void FairShareOrderInboundTransaction::do_command() {
  static const char* const fn = "virtual void FairShareOrderInboundTransaction::do_command()";
  QmDaemon& d = *QmDaemon::theQmDaemon;
  QvStream& s = *stream_;
  s.decode();
  int order = -1;
  if (!s.route(order)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n", fn);
    status_ = send_ack(s, -1);
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received order %s from the CM.\n", fn, orderName(order));
  int answer = 0;
  if (order == RESTORE) {
    string name;
    const int named = route_field(s, name, QV_SPEC_FAIRSHARE_TABLE_NAME, fn) ? 1 : 0;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", fn, name.c_str(),
             named);
    // The records are read into a separate table, and the schedd's own is touched only once the
    // name and all records have arrived. A stream that breaks off halfway therefore costs nothing
    // but this temporary table.
    auto* restored = new FairShareHashtable(name.c_str());
    if (named && restored->routeFastPath(s, fn)) {
      s.skiprecord();
      d.replaceFairShareTable(restored, fn);
    } else {
      dprintfx(D_ALWAYS,
               "FAIRSHARE_WARNING: %s: The table of the RESTORE order did not arrive whole; nothing is changed.\n", fn);
      answer = -1;
    }
    discardTable(restored);
  } else {
    // The rest of the record is consumed for an unknown order too, before the answer is sent. For
    // RESET, the null table means empty it and add nothing.
    s.skiprecord();
    if (order == RESET) d.replaceFairShareTable(nullptr, fn);
  }
  if (!(status_ = send_ack(s, answer)))
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", fn, answer);
}

// ---- the schedd's table --------------------------------------------------------------------

void QmDaemon::storeFairShareTable(const char* caller) {
  // Both callers hold the table's write lock here. Without a queue the table lives in memory only,
  // and that is not counted as a failure.
  if (fairShareQueue_ == nullptr) return;
  int failed = 0;
  fairShareTable_->forEach([&](const string& key, FairShareData* data) {
    if (fairShareQueue_->store(key.c_str(), data, 0) < 0) failed++;
  });
  // A failed store does not stop the loop, and a failed sync adds one to the same count: two
  // failed entries and a failed sync are logged as 3.
  if (fairShareQueue_->sync() < 0) failed++;
  if (failed > 0)
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: %d entries of %s could not be stored in the fair-share queue.\n", caller,
             failed, fairShareTable_->name().c_str());
}

// The lock is held from the clearing to the storing, so a whole-table send, which takes the read
// lock, sees either the old table or the finished new one.
void QmDaemon::replaceFairShareTable(FairShareHashtable* with, const char* caller) {
  fairShareTable_->writeLock(caller);
  // A reset stores nothing afterwards, so this call alone has to empty the stored copy as well.
  fairShareTable_->do_clear_db(caller);
  if (with != nullptr) {
    std::vector<FairShareData*> records;
    with->forEach([&](const string&, FairShareData* data) { records.push_back(data); });
    for (FairShareData* r : records) fairShareTable_->do_add(r, caller);
    storeFairShareTable(caller);
  }
  fairShareTable_->unlock(caller);
}

// Takes over stepData and frees it, so the caller must not use it afterwards; null means there is
// nothing to report.
void QmDaemon::sendStepFairShare(FairShareHashtable* stepData) {
  static const char* const label = "QmDaemon::completeStep";
  if (stepData == nullptr) return;
  const char* fn = "void QmDaemon::completeStep(ScheddStep*, int)";
  std::vector<FairShareData*> records;
  stepData->forEach([&](const string&, FairShareData* data) { records.push_back(data); });
  fairShareTable_->writeLock(fn);
  // The table's entries are decayed to now before the step's usage joins them.
  fairShareTable_->update_all(label, 0);
  for (FairShareData* r : records) {
    // This reference keeps the record alive until its copy has been made below, whatever do_add
    // does with it.
    r->get_ref(label);
    fairShareTable_->do_add(r, label);
    // The central manager keeps one contribution per schedd and replaces it with each
    // report: what is sent is this schedd's whole usage of the step's user and group.
    if (FairShareData* sum = fairShareTable_->do_find(r->key()); sum != nullptr && sum != r) {
      // Example, leaving decay aside: with 40.0 in the table for USER_ann and 2.5 from the step,
      // the record sent says 42.5. If do_add took r itself as the entry, sum equals r and already
      // holds the total.
      r->setCpu(sum->cpu());
      r->setTimeStamp(sum->timeStamp());
    }
  }
  storeFairShareTable(fn);
  fairShareTable_->unlock(fn);
  // A record the table took as its own entry is shared with it: the transaction gets copies.
  auto* sent = new FairShareHashtable(stepData->name().c_str());
  for (FairShareData* r : records) {
    auto* copy = new FairShareData(*r);
    sent->do_insert(copy->key(), copy, label);
    r->rel_ref(label);
  }
  discardTable(stepData);
  // The false hands the copied table to the transaction, whose destructor frees it.
  queueNegotiator(new SendFairShareDataOutboundTransaction(sent, false));
}

// With onlyWaiting the table goes out only if it was marked earlier. Without it the table is sent
// at once, or marked if fair share is off, so that a later onlyWaiting call can send it.
void QmDaemon::sendFairShareTable(bool onlyWaiting) {
  if (FairShare::isOn.load() == 0) {
    if (!onlyWaiting && !fairShareTable_->wait_to_be_sent()) {
      dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true", fairShareTable_->name().c_str());
      fairShareTable_->set_wait_to_be_sent(true);
    }
    return;
  }
  if (onlyWaiting && !fairShareTable_->wait_to_be_sent()) return;
  // The one already queued reads the table when it goes out.
  if (SendFairShareDataOutboundTransaction::ownTableQueued.exchange(true)) return;
  // Only the caller that found the flag clear gets here, since exchange tests and sets it in one
  // step. The transaction's destructor clears it again.
  queueNegotiator(new SendFairShareDataOutboundTransaction(fairShareTable_, true));
}

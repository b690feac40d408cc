/*
 * Reads a queue key sent by an administrator and has the job queue store drop what it holds under
 * it, unless a job in the trees still uses that key. The sender is judged in commandFilter, while
 * the checks on the key sit in clearJobQueueKey, so direct callers get them too.
 */
#include "schedd/ClearJobQueueKeyInbound.h"

#include "qvapi/files/JobQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddJob.h"

// Answers 0 to let the request through and 1 to refuse it; a peer without an identity is refused.
int ClearJobQueueKeyInboundTransaction::commandFilter() {
  const Identity* id = identity();
  if (id != nullptr && peerIsAdministrator(*id) == kFilterAccept) return 0;
  dprintfx(D_ALWAYS, "ClearJobQueueKeyInboundTransaction: refused from %s: only an administrator may send it\n",
           id != nullptr ? id->getIdentity().c_str() : "an unauthenticated peer");
  return 1;
}

void ClearJobQueueKeyInboundTransaction::do_command() {
  const char* fn = "ClearJobQueueKeyInboundTransaction::do_command";
  QvStream& s = *stream_;
  s.decode();
  int key = 0;
  if (!s.route(key)) {
    dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n", fn);
    status_ = 0;
    return;
  }
  s.skiprecord();
  dprintfx(D_CONVOY, "%s: Clearing jobqueue_key %d.\n", fn, key);
  QmDaemon* d = QmDaemon::receiving(*this);
  if (d != nullptr) (void)clearJobQueueKey(*d, key);
}

int clearJobQueueKey(QmDaemon& d, int key) {
  JobQueue* store = d.jobQueue();
  if (store == nullptr || key <= 0) return key;
  bool queued = false;
  ScheddTrees& trees = d.trees();
  trees.lockShared("clearJobQueueKey");
  trees.forEachJob([&](ScheddJob* j) {
    if (j->job != nullptr && j->job->queueKey == key) queued = true;
  });
  trees.unlock("clearJobQueueKey");
  if (queued) {
    dprintfx(D_ALWAYS, "clearJobQueueKey: jobqueue_key %d belongs to a job of this schedd; it is not cleared.\n", key);
    return -1;
  }
  // For a key 9 left behind, a first call might answer 2 and a repeat 0, whereas -7 returns as -7
  // before the trees are locked.
  return store->clearJobQueueKey(key);
}

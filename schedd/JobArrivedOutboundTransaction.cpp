/*
 * Routes one new job to the central manager and waits for its acknowledgement. do_command makes a
 * single attempt and leaves zero in status_ at whichever step failed, while reInit decides from
 * the attempt count whether another may follow. Both read the job through the record that the
 * constructor pinned.
 */
#include "schedd/JobArrivedOutboundTransaction.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddJob.h"

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(ScheddJob* record)
    : OutboundTransAction(tx::JobNew, SOCKET_STREAM), record_(record) {
  record_->get_ref(__PRETTY_FUNCTION__);
  RetryLimit(kRetryLimit);
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
  // The id is copied first because rel_ref may drop the last reference, after which the record and
  // its job can no longer be read.
  string id = record_->job->id();
  int n = record_->rel_ref(__PRETTY_FUNCTION__);
  ScheddJob::traceRelease(__PRETTY_FUNCTION__, id, n);
}

void JobArrivedOutboundTransaction::do_command() {
  QmJob* job = record_->job;
  const string& id = job->id();
  dprintfx(D_SCHEDD, "JOB_NEW: Job %s queued to CM.\n", id.c_str());
  QvStream& s = *stream_;
  s.encode();
  {
    RouteWordScope scope(s, routeFlag());
    // The job lock covers only the routing, so it is not held during the wait for the
    // acknowledgement.
    job->lock();
    Element* e = job;
    status_ = s.route(e);
    job->unlock();
  }
  if (!status_) {
    dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", id.c_str());
    return;
  }
  if (!(status_ = QmDaemon::sendEndingInteger(s))) {
    dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", id.c_str());
    return;
  }
  int ack = 0;
  if (!(status_ = recv_ack(s, ack)))
    dprintfx(D_ALWAYS, "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will retry.\n",
             id.c_str());
}

// With kRetryLimit 5, attempts 5 still returns 1, while attempts 6 asks for the reset and returns
// 0.
int JobArrivedOutboundTransaction::reInit(int attempts) {
  setRetryCount(attempts);
  if (attempts <= kRetryLimit) return _reinit_rc = 1;
  dprintfx(D_ALWAYS, "JOB_NEW: Job %s tried to send to central manager %d times. Giving up.\n",
           record_->job->id().c_str(), attempts);
  // The central manager would otherwise never hear of an accepted job: have it collect all
  // jobs again.
  if (QmDaemon::theQmDaemon != nullptr) QmDaemon::theQmDaemon->resetCM();
  return _reinit_rc = 0;
}

#include "schedd/ScheddDaemonInfo.h"

#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/TransActionCounter.h"
#include "qvapi/model/PerfData.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/element/DiscardElement.h"
#include "schedd/QmDaemon.h"

DaemonInfoInboundTransaction::~DaemonInfoInboundTransaction() {
  if (parms_ != nullptr) parms_->rel_ref(__PRETTY_FUNCTION__);
}

void DaemonInfoInboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.decode();
  ElementPtr e = Element::route_decode(s);
  if (e == nullptr) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
    status_ = 0;
    return;
  }
  parms_ = element_cast<QueryParms>(e).release();
  if (parms_ == nullptr) {
    // Some other object (freed with e): no request kind to read.
    dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
    status_ = 0;  // nothing is answered: the connection ends rather than leave the peer waiting
    return;
  }
  parms_->get_ref(__PRETTY_FUNCTION__);
  s.skiprecord();
  if (parms_->flags & kPerformanceData) {
    status_ = QmDaemon::theQmDaemon->performanceDataRequest(s);
  } else {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
    status_ = 0;  // nothing is answered: the connection ends rather than leave the peer waiting
  }
}

void QmDaemon::fillPerformanceData(ScheddPerfData& data) {
  TransActionCounter total;
  Machine::get_transaction_data(&total);
  for (int i = 0; i < 6; i++) data.setValue(11 + i, total.getCount(ScheddPerfData::kCounterKinds[i]));
  const int steps = stepCount();  // the tree lock is never taken inside count_lock
  const char* label = "QmDaemon::performanceDataRequest";
  dprintfx(D_LOCKING, "%s: Attempting to get share of count_lock, value = %d\n", label, 1);
  count_lock.pr();
  data.setValue(1, counts_[STATE_IDLE] + counts_[STATE_UNEXPANDED]);
  data.setValue(2, counts_[STATE_PENDING]);
  data.setValue(3, counts_[STATE_STARTING]);
  data.setValue(4, counts_[STATE_RUNNING]);
  data.setValue(5, steps);
  data.setValue(6, totalSteps_);
  // The report counters, indexed as doTellCM counts them: 8, 9, 10, 11.
  data.setValue(7, reports_[0]);
  data.setValue(8, reports_[2]);
  data.setValue(9, reports_[3]);
  data.setValue(10, reports_[1]);
  count_lock.v();
}

int QmDaemon::performanceDataRequest(QvStream& s) {
  auto* data = new ScheddPerfData();
  data->get_ref(__PRETTY_FUNCTION__);
  fillPerformanceData(*data);
  s.encode();
  Element* out = data;
  int rc = s.route(out);
  if (rc) {
    rc = s.endofrecord(1);
  } else {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot send the performance data.\n");
  }
  data->rel_ref(__PRETTY_FUNCTION__);
  return rc;
}

// CkptUpdate (93): a report on a step's checkpoint travels up from the starter to the startd,
// the schedd and the central manager, and back to a waiting checkpoint command. Wire: the
// routed CkptUpdateData, one record. A request (event 0: the starter asks whether it may
// checkpoint) is answered with one int in a record of its own (1 granted, 0 refused); no
// other event is answered.
//
// CkptUpdateInboundTransaction is the base of the daemons' handlers: receiveData reads the
// report, sendAnswer answers a request. Its own body reads the report, hands it to
// updateReceived and answers a request with the report's answer; the daemons replace the
// body. It accepts every sender: a step's own client may report to its starter, and each
// daemon's handler checks the report against the step it names.
//
// CkptUpdateOutboundTransaction carries one report (a reference). Its retry count and limit
// are the builder's (the startd gives limit -1, no limit; the starter and the schedd 3).
//
// Thread safety: each transaction object is owned by the thread running it; the report is
// the transaction's while it is queued.
#ifndef QV_TRANSACTION_LIB_CKPTUPDATE_H
#define QV_TRANSACTION_LIB_CKPTUPDATE_H

#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

class CkptUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;

  // Reads one report into data and skips the rest of its record. 0 received, -1 not (logged;
  // the status is then 0).
  int receiveData(CkptUpdateData& data);
  // Answers a request: one int, end of record. The write's result (> 0 sent).
  int sendAnswer(int answer);

  void do_command() override;
  // The record the body reads into (daemons make their own subclass). Referenced once.
  virtual CkptUpdateData* allocateData() { return new CkptUpdateData; }
  // What the body does with a report it read; the library's logs it. For a request, the
  // report's answer field is sent back afterwards.
  virtual void updateReceived(CkptUpdateData& data);
};

class CkptUpdateOutboundTransaction : public OutboundTransAction {
 public:
  CkptUpdateOutboundTransaction(CkptUpdateData* data, int retryCount, int retryLimit);
  ~CkptUpdateOutboundTransaction() override;
  void do_command() override;

  CkptUpdateData* data() const { return data_; }
  // The answer read for a request (also stored in the report); -1 before one came.
  int answer() const { return answer_; }

 private:
  CkptUpdateData* data_;  // one reference, released by the destructor
  int answer_ = -1;
};

#endif

// Hold (40) to the central manager: a hold the schedd itself asks for (a step rejected too
// often, a vacated step with a user hold request).
//   Wire: the routed QvHoldParms, end of record; one int answer (not used).
//   Retries: six attempts, then "SCHEDD_HOLD: Step %s tried to send to central manager %d
//   times. Giving up." The step named is the first of the parameters' step (or job) list.
// The order holds one reference on its parameters.
//
// Thread safety: owned by the queue's sending thread while queued.
#ifndef QV_SCHEDD_SCHEDDHOLDOUTBOUNDTRANSACTION_H
#define QV_SCHEDD_SCHEDDHOLDOUTBOUNDTRANSACTION_H

#include "lib/string.h"
#include "qvapi/transaction/OutboundTransAction.h"

class QvHoldParms;

class ScheddHoldOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kRetryLimit = 5;
  explicit ScheddHoldOutboundTransaction(QvHoldParms* parms);
  ~ScheddHoldOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;
  const QvHoldParms* parms() const { return parms_; }

 private:
  string named() const;
  QvHoldParms* parms_;
};

#endif

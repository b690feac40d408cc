// The schedd's side of fair share: its usage to the central manager and the central
// manager's orders on the schedd's table.
//
//   SendFairShareData (153, out, negotiator queue): the table's name (string), its records
//       (FairShareHashtable::routeFastPath), end of record; the central manager answers one
//       int: > 0 accepted (its FAIR_SHARE_INTERVAL), 0 fair share is off there, < 0 not
//       received. The answer is acted on when the transaction goes away (after its last
//       attempt): the interval is adopted, or fair share is turned off here.
//   FairShareOrderCmd (155, in, only from the current central manager): the order (int,
//       0 RESET, 1 RESTORE), for RESTORE also a table's name and records, end of record;
//       answered 0 (carried out, also an order this schedd does not know) or -1 (the order or
//       the restored table did not arrive whole: nothing changes).
//
// The schedd's table is kept in the fair-share queue: every change is stored, a reset or a
// restore clears the stored copy first.
//
// Thread safety: the schedd's table changes only under its write lock; a table a 153 owns
// is its transaction's alone.
#ifndef QV_SCHEDD_SCHEDDFAIRSHARE_H
#define QV_SCHEDD_SCHEDDFAIRSHARE_H

#include <atomic>

#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/InboundCmTransAction.h"

class FairShareHashtable;

class SendFairShareDataOutboundTransaction : public OutboundTransAction {
 public:
  // table: owned by the transaction unless ownTable (the schedd's own table, which stays).
  // Counts the transaction in cur_total_transactions (logged).
  SendFairShareDataOutboundTransaction(FairShareHashtable* table, bool ownTable, int returnCode = -1);
  ~SendFairShareDataOutboundTransaction() override;

  void do_command() override;
  // Sent again after each failed attempt, until the schedd shuts down.
  int reInit(int attempts) override;

  int returnCode() const { return returnCode_; }

  // How many of these transactions exist.
  static std::atomic<int> cur_total_transactions;
  // Whether one carrying the schedd's own table exists: a second would send the same table
  // again, and while the central manager cannot be reached each report would add one more.
  static std::atomic<bool> ownTableQueued;

 private:
  FairShareHashtable* table_;
  bool ownTable_;
  int returnCode_;
};

class FairShareOrderInboundTransaction : public InboundCmTransAction {
 public:
  enum Order { RESET = 0, RESTORE = 1 };
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

#endif

// The fair-share transactions of the negotiator:
//   153 SendFairShareData (schedd -> negotiator): a string (the sender's table name), then the
//       table in the library's fast-path form. Answer: one int, the fair-share interval when
//       fair share is on, 0 when off, -1 when the table could not be read or the sender is
//       not a cluster daemon (nothing merged then).
//   154 QueryFairShare (command -> negotiator): a QueryParms (flags 1 all, 8 users, 16 groups;
//       the user and group lists). Answer, one record under route word 0x3800009A: the
//       number of entries (negative: a refusal, and only the ending integer follows), the
//       time, the total shares, the interval, the names, types, allocated and used shares,
//       then the ending integer.
//   155 FairShareOrder (command -> negotiator): a QvFairShareParms (0 reset, with a file a
//       restore; 1 save). Answer: one int, a reply code below.
//   155 FairShareOrder (negotiator -> schedd): the order (0 RESET, 1 RESTORE); with RESTORE
//       the table's name and the table; the schedd answers one int, 0 done.
//
// Save and restore files are named by the request, but only inside the negotiator's own
// save directory ("FAIR_SHARE_SAVE_DIR"): a save opens with O_EXCL|O_NOFOLLOW (0600), a
// restore takes only a regular file opened O_NOFOLLOW.
//
// Thread safety: each object is owned by the thread running it; the table has its locks.
#ifndef QV_CM_CMFAIRSHARETX_H
#define QV_CM_CMFAIRSHARETX_H

#include <functional>
#include <vector>

#include "cm/core/CmCollector.h"
#include "cm/core/CmUserCmd.h"
#include "qvapi/transaction/OutboundTransAction.h"

class FairShareHashtable;
class cmMachine;

// Reply codes of 154 and 155.
enum FairShareReply {
  kFsDone = 0,
  kFsCantTransmit = -6,
  kFsScheddDown = -38,
  kFsNotSupported = -39,
  kFsNotEnabled = -40,
  kFsNoPermission = -41,
  kFsCantRead = -42,
  kFsCantWrite = -43,
};

class SendFairShareDataInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  ~SendFairShareDataInboundTransaction() override;
  void do_command() override;

 private:
  FairShareHashtable* received_ = nullptr;  // owned
};

class QueryFairShareInboundTransaction : public UserCommand {
 public:
  using UserCommand::UserCommand;
  void do_command() override;
};

class FairShareOrderInboundTransaction : public UserCommand {
 public:
  using UserCommand::UserCommand;
  void do_command() override;

 private:
  // The reply of a save to path, of a reset (restore from path when it is not empty).
  int save(const string& path);
  int reset(const string& path);
};

class FairShareOrderOutboundTransaction : public OutboundTransAction {
 public:
  enum Order { RESET = 0, RESTORE = 1 };
  // table: handed over with RESTORE (owned by the transaction), null with RESET.
  FairShareOrderOutboundTransaction(cmMachine* schedd, int order, FairShareHashtable* table);
  ~FairShareOrderOutboundTransaction() override;
  void do_command() override;

 private:
  cmMachine* schedd_;  // lives as long as the machine table
  int order_;
  FairShareHashtable* table_;
};

// ---- for testing ----------------------------------------------------------------------------
// Receives the orders to schedds (schedd name, order, the table or null) instead of their
// queues while set; the table is the callee's then.
using FairShareOrderSink = std::function<void(const string& schedd, int order, FairShareHashtable* table)>;
void TEST_setFairShareOrderSink(FairShareOrderSink sink);

#endif

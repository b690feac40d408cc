// RemoteCkptUpdate (146): the end of a checkpoint that a command of another cluster asked for,
// from the schedd that owns the step to the inbound schedd of this cluster that delivered the
// order (the remote inbound schedd the order's routing data names), which hands it back to
// the waiting command through its cluster's local outbound schedd (RemoteReturn, 136).
// Wire: the routed CkptUpdateData (carrying the routing data), one record; the receiver
// answers one int, 1, in a record of its own once it was read; nothing for a record it cannot
// read.
//
// RemoteCkptUpdateOutboundTransaction carries one report (a reference) and is made with retry
// count 0 and limit 3; any answer but 1, or none, fails the attempt.
// ScheddRemoteCkptUpdateInboundTransaction takes it only from a daemon of this cluster.
//
// Thread safety: each transaction object is owned by the thread running it; the queue hook is
// thread-safe.
#ifndef QV_SCHEDD_REMOTECKPTUPDATE_H
#define QV_SCHEDD_REMOTECKPTUPDATE_H

#include <functional>

#include "lib/string.h"
#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/transaction/lib/CkptUpdate.h"

class ReturnData;

class RemoteCkptUpdateOutboundTransaction : public OutboundTransAction {
 public:
  explicit RemoteCkptUpdateOutboundTransaction(CkptUpdateData* data);
  ~RemoteCkptUpdateOutboundTransaction() override;
  void do_command() override;
  CkptUpdateData* data() const { return data_; }

 private:
  CkptUpdateData* data_;  // one reference, released by the destructor
};

class ScheddRemoteCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
 public:
  using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
  int commandFilter() override;
  void do_command() override;
  // Hands the report back to the waiting command of the report's routing data, through the
  // origin cluster's local outbound schedd. 0 when queued, -1 when the report has no routing
  // data or the configuration names no such schedd (logged).
  static int sendCkptUpdateData(CkptUpdateData& report);

  // Where sendCkptUpdateData's answer goes (tests); an empty function restores sendReturnData.
  using ReturnSink = std::function<int(ReturnData* rd, const string& cluster, const string& host)>;
  static void TEST_setReturnSink(ReturnSink sink);
};

// Queues RemoteCkptUpdate with report (made for it, carrying its routing data; the transaction
// takes it over) to the schedd named host, the remote inbound schedd of the routing data.
// false when host names no machine (the report is then released).
bool queueRemoteCkptUpdate(CkptUpdateData* report, const string& host);
// Where queueRemoteCkptUpdate queues (tests); an empty function restores the schedd queue.
using RemoteCkptQueue = std::function<bool(const string& host, RemoteCkptUpdateOutboundTransaction* tx)>;
void TEST_setRemoteCkptQueue(RemoteCkptQueue queue);

#endif

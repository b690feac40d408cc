// The queries another cluster asks this one through ScheddRemoteCmd (142): the inbound schedd
// asks the daemon of its own cluster that holds the answer, gathers it into a typed answer and
// sends it back through the origin cluster's outbound schedd (sendReturnData), which relays it
// to the waiting command (136).
//
//   query                     transaction  asked                   answer               retries
//   multicluster description  141          a schedd (the named     QMclusterReturnData  5
//                                          one, else this one)
//   clusters                  18           the central manager     QclusterReturnData   5
//   machines                  32           the central manager     QmachineReturnData   5
//   classes                   119          the central manager     QclassReturnData     5
//   Gridframe machine         150          the central manager     QgfReturnData        5
//   jobs                      31           the job's schedd, else  QJobReturnData       3
//                                          the central manager
//
// Each attempt sends the query's parameters and reads the answer; a failed attempt is retried
// from the start (a limit of 5 makes six attempts, 3 makes four). Every failure text (catalogue
// set 56, 2539-853 to 2539-859) starts with the query's debug header and is appended to the
// transaction's error text, which the final answer carries whole. A give-up always answers:
// rc -9 for the multicluster, clusters, machines and Gridframe queries when nothing else was
// set, the result unchanged (-5 after a failed read) for jobs and classes.
//
// The Gridframe answer of the central manager is an int count in a record of its own (1 when
// the machine follows, 0 when it has none to give), then a record with the machine's fast path
// after a 1 and nothing after a 0. A 0 is answered with an empty QgfReturnData and rc 0 (the
// asking query then has nothing to report, as when it asks its own central manager); any
// other count is a failed read of the count.
//
// QueryMClusterCmd (141) is also answered here for any asker of this cluster and for a gateway
// of another cluster over TLS: an int count in a record of its own (0 without a multicluster
// set, else 1 + the remote members), then the records (QvMClusterRecord), then end of record.
//
// Thread safety: the outbound transactions run on the sending thread of their queue and own
// their parameters; the inbound one runs on the connection's thread and reads the
// configuration under its own reference.
#ifndef QV_SCHEDD_REMOTEQUERIES_H
#define QV_SCHEDD_REMOTEQUERIES_H

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

class Identity;
class QueryParms;
class RemoteCmdParms;
class ReturnData;

// "[origin host]->[origin cluster:outbound schedd]->[remote cluster:inbound schedd]", with
// "->[target host]" after it when the query names one.
string makeQueryDebugHeader(const RemoteCmdParms& r);

class RemoteQueryOutboundTransaction : public OutboundTransAction {
 public:
  // Takes over the caller's reference on parms, which carry routing data. peerWord names the
  // asked daemon in the texts ("Schedd", "central manager", "Schedd or CM").
  RemoteQueryOutboundTransaction(int number, QueryParms* parms, int retryLimit, const char* peerWord);
  ~RemoteQueryOutboundTransaction() override;

  // 1 while the attempt count, raised by one, does not exceed the limit; else the give-up
  // answer and 0.
  int reInit(int attempts) override;

  int attempts() const { return attempts_; }
  int result() const { return result_; }
  const string& errorText() const { return errorText_; }

 protected:
  const RemoteCmdParms& routing() const;
  // Result 0, the debug header; then the parameters and the end of their record. false (status
  // 0) with 2539-853 or 2539-854 recorded when either fails.
  bool open(const char* op);
  // A failure text of this query: formatted by the caller with header_ + ": " first, logged
  // under op and appended to the error text.
  void failed(const char* op, const string& text);
  // Fills rd (rc the result, flags 1, the waiting command's host and port, the error text
  // appended) and sends it to the origin cluster's outbound schedd.
  void send(ReturnData* rd);
  // The give-up answer of the class.
  virtual void giveUp() = 0;
  // 2539-858 with the peer word and the attempt count, logged and appended.
  string gaveUpText(const char* op);

  QueryParms* parms_;  // one reference
  int attempts_ = 0;
  const int limit_;
  int result_ = 0;
  string errorText_;
  string header_;
  const char* peerWord_;
};

class QueryMClusterCmdOutboundTransaction : public RemoteQueryOutboundTransaction {
 public:
  explicit QueryMClusterCmdOutboundTransaction(QueryParms* p)
      : RemoteQueryOutboundTransaction(tx::QueryMClusterCmd, p, 5, "Schedd") {}
  void do_command() override;

 protected:
  void giveUp() override;
};

// Clusters (18) and machines (32): records up to the integer element that ends the answer.
class QueryRecordsCmdOutboundTransaction : public RemoteQueryOutboundTransaction {
 public:
  // number 18 or 32.
  QueryRecordsCmdOutboundTransaction(int number, QueryParms* p)
      : RemoteQueryOutboundTransaction(number, p, 5, "central manager") {}
  void do_command() override;

 protected:
  void giveUp() override;
  ReturnData* emptyAnswer() const;
};

class QueryClassesCmdOutboundTransaction : public RemoteQueryOutboundTransaction {
 public:
  explicit QueryClassesCmdOutboundTransaction(QueryParms* p)
      : RemoteQueryOutboundTransaction(tx::QueryClasses, p, 5, "central manager") {}
  void do_command() override;

 protected:
  void giveUp() override;
};

class QueryGfCmdOutboundTransaction : public RemoteQueryOutboundTransaction {
 public:
  explicit QueryGfCmdOutboundTransaction(QueryParms* p)
      : RemoteQueryOutboundTransaction(tx::QueryGridframe, p, 5, "central manager") {}
  void do_command() override;

 protected:
  void giveUp() override;
};

class QueryRemoteJobOutboundTransaction : public RemoteQueryOutboundTransaction {
 public:
  explicit QueryRemoteJobOutboundTransaction(QueryParms* p)
      : RemoteQueryOutboundTransaction(tx::QueryJobs, p, 3, "Schedd or CM") {}
  void do_command() override;

 protected:
  void giveUp() override;
};

// The answer to a multicluster query whose target host is no machine of this cluster: an
// empty QMclusterReturnData with rc -3 and the "could not be found" text, at once.
void answerUnknownScheddHost(const RemoteCmdParms& r);

class QueryMClusterCmdInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;

  // Why peer may not ask ("" when it may): anyone authenticated of this cluster, or a gateway
  // of another cluster over TLS while multicluster work is on.
  static string refusal(const Identity* peer, bool multiclusterOn, const string& offReason);
};

#endif

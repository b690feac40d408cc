// Query objects of the public interface: a command builds one, adds its selections with
// setRequest(), asks one daemon with getObjs() and walks the answer with nextObj().
//
//   QvQueryJobs      jobs (QueryJobs 31, or the schedd-location query 147) from the central
//                    manager, a schedd or a startd; the answer is Job records, each holding
//                    the steps the daemon selected.
//   QvQueryMachines  machines (QueryMachines 32) from the central manager: QvMachine records.
//   QvQueryWlmStat   a step's workload statistics (97) from the startd of one machine.
//
// The request is a QueryParms: the flags of every setRequest() or'ed together, each list
// appended to the list its flag names, and a data filter — the specification numbers the
// answer may carry (specificationVector()); an empty filter asks for every public attribute.
// The user name and uid in the request are this process's; the daemons go by the
// authenticated identity of the connection and decide what the caller may see.
//
// getObjs() answers the first object (or null) and sets *count and *err:
//    0 objects came back;
//   -6 the daemon had nothing to report (no failure);
//   QUERY_* below for failures (nothing was received).
//
// Another cluster's answer: while QV_CLUSTER_LIST names a cluster of the multicluster other
// than this one, a query for the central manager or a schedd goes instead to this cluster's
// schedd that sends to that cluster (RemoteCmd 135 with the query's number and, for a schedd,
// the host to ask there); that cluster's inbound schedd asks its own daemon and the answer
// comes back on a port of the query's own. Its records become the objects; a negative result
// of the other side is QUERY_REMOTE_FAILED, with remoteResult() and remoteText() saying what it
// was. Only the clusters (18), jobs (31), machines (32), classes (119), multicluster (141) and
// Gridframe (150) queries travel.
// A later getObjs() replaces the previous answer. Objects stay the query's until freeObjs()
// or the query's destruction; a caller that keeps one longer takes its own reference.
//
// Thread safety: owned by one thread (a command's main thread); distinct queries may run on
// distinct threads. getObjs decodes a large answer on worker threads of its own
// (AnswerDecoder.h), all ended before it returns.
#ifndef QV_API_QUERY_H
#define QV_API_QUERY_H

#include <vector>

#include "lib/string.h"

class Context;
class Element;
class NetRecordStream;
class QueryParms;
class ReturnData;
class WlmStat;

// The daemon a query asks (its QV_Daemon number).
enum QueryDaemon { QUERY_STARTD = 0, QUERY_SCHEDD = 1, QUERY_CM = 2 };

// Results of getObjs besides 0.
enum QueryResult {
  QUERY_BAD_REQUEST = -1,    // no selection was set, or the daemon kind is not served
  QUERY_NO_CONNECTION = -2,  // the daemon could not be reached or authenticated to
  QUERY_SEND_FAILED = -3,    // the request could not be sent
  QUERY_BAD_ANSWER = -4,     // the answer was cut short or malformed; nothing is kept
  QUERY_NO_HOST = -5,        // no host was given and none is configured for that daemon
  QUERY_NOTHING = -6,        // nothing to report
  QUERY_REMOTE_FAILED = -7,  // another cluster's answer was a failure, or it was not asked
};

// Query flags of setRequest (bits; combinable).
enum QueryFlag {
  QUERY_ALL = 0x1,
  QUERY_JOBID = 0x2,
  QUERY_STEPID = 0x4,
  QUERY_USER = 0x8,
  QUERY_GROUP = 0x10,
  QUERY_CLASS = 0x20,
  QUERY_HOST = 0x40,
  QUERY_PROCID = 0x400,
  QUERY_RESERVATION_ID = 0x800,
  QUERY_REMOTE_ANALYSIS = 0x1000,
  QUERY_GRIDFRAME = 0x2000,
};

class QvQuery {
 public:
  virtual ~QvQuery();
  QvQuery(const QvQuery&) = delete;
  QvQuery& operator=(const QvQuery&) = delete;

  // Adds one selection: flags (QueryFlag bits) and, for the flags that select by names, the
  // null-terminated list of names (null = none). filter is the query kind's data filter
  // (0 = everything); cmdType is the CmdType of the request. 0, or -1 for flags the query
  // does not know, a list for flags that take none, or an unknown filter (nothing changes).
  virtual int setRequest(int flags, char** list, int filter, int cmdType);

  // Sends the request to the daemon (QueryDaemon) on host (null or "": the configured one)
  // and reads the whole answer. See the header comment for the results. While QV_CLUSTER_LIST
  // names another cluster a central-manager or schedd query goes to that cluster through this
  // cluster's schedd (the header comment says how); a central manager's host is not passed on.
  Element* getObjs(int daemon, const char* host, int* count, int* err);
  // The next object of the answer, null after the last.
  Element* nextObj();
  // Releases the answer (the query and its request stay).
  void freeObjs();

  // The transaction the request travels as.
  int transaction() const { return transaction_; }
  void setTransaction(int number) { transaction_ = number; }
  // The data filter sent with the request; callers may fill it directly.
  std::vector<int>& specificationVector();
  // The attributes kept of the answer's records, for a daemon that may send every attribute
  // whatever the data filter says (a schedd of an earlier release): the numbers given and
  // every key row, at every level, as that data filter would send them (ReceiveFilterScope).
  // The request is not changed. Empty (the default) keeps everything.
  void setReceiveFilter(std::vector<int> numbers);
  QueryParms& parms() { return *parms_; }
  // After a query for another cluster: its answer's result code (0 before any answer) and its
  // text, or why the request could not be sent ("" when nothing was said).
  int remoteResult() const { return remoteResult_; }
  const string& remoteText() const { return remoteText_; }
  // Non-zero when the central manager's answer counted the caller as an administrator.
  int administrator() const { return administrator_; }
  int count() const { return static_cast<int>(objs_.size()); }

 protected:
  explicit QvQuery(int transaction);
  // Which daemons this kind of query may ask.
  virtual bool servedBy(int daemon) const = 0;
  // Whether an element of the answer is one of this query's objects.
  virtual bool isObject(Element* e) const = 0;
  // The flags setRequest accepts.
  virtual int knownFlags() const = 0;
  // Applies setRequest's filter argument. 0, or -1 for an unknown filter.
  virtual int applyFilter(int filter);
  // Reads the answer after the request went out; fills objs_. 0, or a QueryResult.
  virtual int readAnswer(NetRecordStream& s, int daemon);
  // Keeps e (a decoded record) in the answer, with a reference.
  void keep(Context* c);
  // Takes another cluster's successful answer: by default every record of a record answer
  // that isObject() accepts. 0, or a QueryResult.
  virtual int takeRemoteAnswer(ReturnData& rd);

 private:
  // Sends the request to cluster (another cluster's name) through this cluster's schedd, the
  // schedd to ask there being host (null: its central manager). 1 when cluster is this one
  // (nothing sent), else 0 or a QueryResult.
  int askCluster(const string& cluster, const char* host);

  QueryParms* parms_;  // one reference
  int transaction_;
  int administrator_ = 0;
  int remoteResult_ = 0;
  string remoteText_;
  bool requested_ = false;
  std::vector<int> receiveFilter_;  // sorted; empty keeps everything
  std::vector<Context*> objs_;      // one reference each
  size_t cursor_ = 0;
};

class QvQueryJobs : public QvQuery {
 public:
  // The transaction of the schedd-location query: from the central manager, for each named
  // job, where it lives.
  QvQueryJobs();
  // Bit 0 of the request's refresh option word: the central manager first rewrites the
  // class-at-maximum reason of each step it selects (from its class's running count), so the
  // answer's flag word shows whether the class is at its maximum now. Off by default.
  static constexpr int kRefreshClassAtMax = 0x1;
  void setRefreshClassAtMax(bool on);

 protected:
  bool servedBy(int daemon) const override;
  bool isObject(Element* e) const override;
  int knownFlags() const override;
  // 2: only the fields of the standard job listing.
  int applyFilter(int filter) override;
};

class QvQueryMachines : public QvQuery {
 public:
  QvQueryMachines();

 protected:
  bool servedBy(int daemon) const override { return daemon == QUERY_CM; }
  bool isObject(Element* e) const override;
  int knownFlags() const override { return QUERY_ALL | QUERY_HOST; }
  // 1: machines without their adapters and resources.
  int applyFilter(int filter) override;
};

// The workload statistics of one step on one machine. getObjs(QUERY_STARTD, host) sets *err
// to the startd's status: 0 the statistics are the answer (one WlmStat), 2 the step does not
// run there, 3 resources are not enforced there, -6 nothing to report, another negative
// value a failure.
class QvQueryWlmStat : public QvQuery {
 public:
  static constexpr int kStatsReturned = 0;
  static constexpr int kNotRunningHere = 2;
  static constexpr int kNotEnforced = 3;
  QvQueryWlmStat();

 protected:
  bool servedBy(int daemon) const override { return daemon == QUERY_STARTD; }
  bool isObject(Element* e) const override;
  int knownFlags() const override { return QUERY_STEPID; }
  int readAnswer(NetRecordStream& s, int daemon) override;

 private:
  int status_ = 0;
};

#endif

#include "qvapi/api/Query.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "qvapi/api/AnswerDecoder.h"
#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/RemoteCommand.h"
#include "qvapi/api/DataHandles.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/Context.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/PerfData.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// The route codes of the daemons in a control word, by QueryDaemon.
int daemonCode(int daemon) {
  switch (daemon) {
    case QUERY_STARTD: return kOriginStartd;
    case QUERY_SCHEDD: return kOriginSchedd;
    case QUERY_CM: return kOriginNegotiator;
  }
  return -1;
}

// The fields of the standard and Gridframe job listings, in the order the listing asks.
const std::vector<int>& listingFields() {
  static const std::vector<int> ids = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006, 40012, 23004,
                                       42003, 40051, 40052, 40010, 40002, 40048, 40082, 40084, 40085, 40086,
                                       40087, 40088, 40089, 40090, 42061, 42062, 42063, 42064, 42065};
  return ids;
}

// The list a selection flag fills, or -1 for a flag that takes no list.
int listOf(int flag) {
  switch (flag) {
    case QUERY_JOBID: return QueryParms::JOBS;
    case QUERY_STEPID: return QueryParms::STEPS;
    case QUERY_USER: return QueryParms::USERS;
    case QUERY_GROUP: return QueryParms::GROUPS;
    case QUERY_CLASS: return QueryParms::CLASSES;
    case QUERY_HOST: return QueryParms::HOSTS;
    case QUERY_RESERVATION_ID: return QueryParms::RESERVATIONS;
    case QUERY_PROCID: return QueryParms::NAMES;
  }
  return -1;
}

}  // namespace

QvQuery::QvQuery(int transaction) : parms_(new QueryParms(CMD_FROM_USER)), transaction_(transaction) {
  parms_->get_ref(__PRETTY_FUNCTION__);
  // Informational only: the daemon replaces both with the connection's identity.
  parms_->setUid(static_cast<int>(getuid()));
  parms_->setUserName(userNameOf(getuid()));
}

QvQuery::~QvQuery() {
  freeObjs();
  parms_->rel_ref(__PRETTY_FUNCTION__);
}

std::vector<int>& QvQuery::specificationVector() { return parms_->dataFilter; }

int QvQuery::applyFilter(int filter) { return filter == 0 ? 0 : -1; }

void QvQuery::setReceiveFilter(std::vector<int> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  receiveFilter_ = std::move(numbers);
}

int QvQuery::setRequest(int flags, char** list, int filter, int cmdType) {
  if (flags == 0 || (flags & ~knownFlags()) != 0) return -1;
  // A list belongs to exactly one list-taking flag; several such flags cannot share one.
  int listFlags = 0;
  for (int bit = 1; bit != 0 && bit <= flags; bit <<= 1)
    if ((flags & bit) != 0 && listOf(bit) >= 0) listFlags |= bit;
  if (list != nullptr && list[0] != nullptr && (listFlags == 0 || (listFlags & (listFlags - 1)) != 0)) return -1;
  std::vector<int> savedFilter = parms_->dataFilter;
  if (applyFilter(filter) != 0) {
    parms_->dataFilter = savedFilter;
    return -1;
  }
  parms_->flags |= flags;
  parms_->cmdType = cmdType;
  if (list != nullptr && listFlags != 0) {
    std::vector<string>* into = parms_->list(listOf(listFlags));
    for (char** w = list; *w != nullptr; w++) into->push_back(string(*w));
  }
  requested_ = true;
  return 0;
}

void QvQuery::keep(Context* c) {
  c->get_ref(__PRETTY_FUNCTION__);
  objs_.push_back(c);
  data_handles::add(c, this);
}

void QvQuery::freeObjs() {
  // The handles go first, so no reader of the interface reaches a released object.
  data_handles::forgetOwner(this);
  std::vector<Context*> old;
  old.swap(objs_);
  cursor_ = 0;
  for (Context* c : old) c->rel_ref(__PRETTY_FUNCTION__);
}

Element* QvQuery::nextObj() {
  if (cursor_ >= objs_.size()) return nullptr;
  return objs_[cursor_++];
}

Element* QvQuery::getObjs(int daemon, const char* host, int* count, int* err) {
  int dummyCount = 0, dummyErr = 0;
  if (count == nullptr) count = &dummyCount;
  if (err == nullptr) err = &dummyErr;
  freeObjs();
  administrator_ = 0;
  *count = 0;
  if (!requested_ || daemonCode(daemon) < 0 || !servedBy(daemon)) {
    *err = QUERY_BAD_REQUEST;
    return nullptr;
  }
  remoteResult_ = 0;
  remoteText_ = string();
  if (daemon != QUERY_STARTD) {
    // A command's -X round names the cluster in QV_CLUSTER_LIST; the host it passes for the
    // central manager is one of this cluster's, so only a schedd's name travels.
    const string cluster = firstClusterName(std::getenv("QV_CLUSTER_LIST"));
    const int rc = cluster.length() > 0 ? askCluster(cluster, daemon == QUERY_SCHEDD ? host : nullptr) : 1;
    if (rc != 1) {
      *count = static_cast<int>(objs_.size());
      *err = rc < 0 ? rc : objs_.empty() ? QUERY_NOTHING : 0;
      return rc < 0 ? nullptr : nextObj();
    }
  }
  ApiSettings settings = ApiSettings::current();
  string target = host != nullptr ? string(host) : string();
  if (target.length() == 0) target = daemon == QUERY_CM ? settings.cmHost : settings.localHost;
  if (target.length() == 0) {
    *err = QUERY_NO_HOST;
    return nullptr;
  }
  const int port = daemon == QUERY_CM       ? settings.cmPort
                   : daemon == QUERY_SCHEDD ? settings.scheddPort
                                            : settings.startdPort;
  string why;
  std::unique_ptr<ApiConnection> c = ApiConnection::open(settings, target.c_str(), port, why);
  if (!c) {
    dprintfx(D_ALWAYS, "query %d: %s\n", transaction_, why.c_str());
    *err = QUERY_NO_CONNECTION;
    return nullptr;
  }
  const unsigned word = ApiConnection::controlWord(ApiConnection::kCommandCode, daemonCode(daemon), transaction_);
  NetRecordStream& s = c->stream();
  int sent = c->begin(word);
  if (sent) {
    RouteWordScope scope(s, word);
    Element* e = parms_;
    sent = s.route(e) && s.endofrecord(1);
  }
  if (!sent) {
    *err = QUERY_SEND_FAILED;
    return nullptr;
  }
  int rc = 0;
  {
    ReceiveFilterScope keepOnly(receiveFilter_.empty() ? nullptr : &receiveFilter_);
    rc = readAnswer(s, daemon);
  }
  if (rc < 0) {
    freeObjs();
    *err = rc;
    return nullptr;
  }
  *count = static_cast<int>(objs_.size());
  *err = objs_.empty() && rc == 0 ? QUERY_NOTHING : rc;
  return nextObj();
}

int QvQuery::askCluster(const string& cluster, const char* host) {
  switch (transaction_) {
    case tx::QueryClusters:
    case tx::QueryJobs:
    case tx::QueryMachines:
    case tx::QueryClasses:
    case tx::QueryMClusterCmd:
    case tx::QueryGridframe: break;
    default:
      remoteText_.sprintf("The %s query is not answered by another cluster.\n", transaction_name(transaction_));
      dprintfx(D_ALWAYS, "query %d: %s", transaction_, remoteText_.c_str());
      return QUERY_BAD_REQUEST;
  }
  // The request carries its routing data and the remote command's number only on this trip.
  const int number = parms_->commandNumber;
  ReturnData* outcome = nullptr;
  string why;
  const int sent = sendRemoteRequest(parms_, "RemoteCmd", cluster.c_str(), {}, &outcome, why, transaction_,
                                     host != nullptr ? string(host) : string());
  parms_->commandNumber = number;
  parms_->setRemoteCmdParms(nullptr);
  if (sent == 1) return 1;
  if (sent < 0) {
    remoteText_ = why;
    dprintfx(D_ALWAYS, "query %d: %s", transaction_, why.c_str());
    return QUERY_REMOTE_FAILED;
  }
  remoteResult_ = outcome->rc;
  remoteText_ = outcome->messages;
  int rc = QUERY_REMOTE_FAILED;
  if (outcome->rc >= 0) {
    rc = takeRemoteAnswer(*outcome);
    if (rc < 0) freeObjs();
  } else {
    dprintfx(D_ALWAYS, "query %d: cluster %s answered %d: %s", transaction_, cluster.c_str(), outcome->rc,
             outcome->messages.c_str());
  }
  outcome->rel_ref(__PRETTY_FUNCTION__);
  return rc;
}

int QvQuery::takeRemoteAnswer(ReturnData& rd) {
  const RefList<Context>* records = rd.recordList();
  if (records == nullptr) return 0;
  for (Context* c : *records)
    if (c != nullptr && isObject(c)) keep(c);
  return 0;
}

// The answer of the record queries: the objects, then one integer element that ends it (from
// the central manager: 1 when the caller is an administrator). A listing of a whole queue is a
// hundred thousand records: they are decoded on worker threads while the answer is read.
int QvQuery::readAnswer(NetRecordStream& s, int daemon) {
  s.decode();
  std::vector<ElementPtr> elements;
  ElementPtr ending;
  {
    AnswerDecoder decoder(AnswerDecoder::defaultWorkers(), receiveFilter_.empty() ? nullptr : &receiveFilter_);
    if (!decoder.read(s, &elements, &ending)) return QUERY_BAD_ANSWER;
  }
  int v = 0;
  ending->to_int(v);
  if (daemon == QUERY_CM) administrator_ = v == 1;
  for (ElementPtr& e : elements) {
    if (!isObject(e.get())) {
      dprintfx(D_ALWAYS, "query %d: unexpected %s in the answer\n", transaction_, e->type_name());
      return QUERY_BAD_ANSWER;  // the rest go with elements
    }
    keep(static_cast<Context*>(e.release()));
  }
  s.skiprecord();
  return 0;
}

QvQueryJobs::QvQueryJobs() : QvQuery(tx::QueryJobs) {}

void QvQueryJobs::setRefreshClassAtMax(bool on) {
  if (on)
    parms().option |= kRefreshClassAtMax;
  else
    parms().option &= ~kRefreshClassAtMax;
}

bool QvQueryJobs::servedBy(int daemon) const {
  // The schedd-location query is the central manager's alone.
  return transaction() != tx::QueryJobSchedd || daemon == QUERY_CM;
}

bool QvQueryJobs::isObject(Element* e) const { return dynamic_cast<Job*>(e) != nullptr; }

int QvQueryJobs::knownFlags() const {
  return QUERY_ALL | QUERY_JOBID | QUERY_STEPID | QUERY_USER | QUERY_GROUP | QUERY_CLASS | QUERY_HOST | QUERY_PROCID |
         QUERY_RESERVATION_ID | QUERY_REMOTE_ANALYSIS | QUERY_GRIDFRAME;
}

int QvQueryJobs::applyFilter(int filter) {
  if (filter == 0) return 0;
  if (filter != 2) return -1;
  specificationVector() = listingFields();
  return 0;
}

QvQueryMachines::QvQueryMachines() : QvQuery(tx::QueryMachines) {}

bool QvQueryMachines::isObject(Element* e) const { return dynamic_cast<QvMachine*>(e) != nullptr; }

int QvQueryMachines::applyFilter(int filter) {
  if (filter == 0) return 0;
  if (filter != 1) return -1;
  std::vector<int>& f = specificationVector();
  f.clear();
  for (const SpecRow* row : QvMachine::attributeRows())
    if (row->number != QVM_ADAPTER_LIST) f.push_back(row->number);
  return 0;
}

QvQueryWlmStat::QvQueryWlmStat() : QvQuery(tx::QueryWlmStatCmd) {}

bool QvQueryWlmStat::isObject(Element* e) const { return dynamic_cast<WlmStat*>(e) != nullptr; }

// The startd answers its status as an int in a record of its own; status 0 is followed by
// the statistics record. Status 1 means the startd did not take the request.
int QvQueryWlmStat::readAnswer(NetRecordStream& s, int /*daemon*/) {
  s.decode();
  status_ = -1;
  if (!s.route(status_)) return QUERY_BAD_ANSWER;
  s.skiprecord();
  if (status_ == kNotRunningHere || status_ == kNotEnforced) return status_;
  if (status_ != kStatsReturned) return QUERY_BAD_REQUEST;
  ElementPtr e = Element::route_decode(s);
  if (e == nullptr) return QUERY_BAD_ANSWER;
  if (!isObject(e.get())) return QUERY_BAD_ANSWER;
  keep(static_cast<Context*>(e.release()));
  s.skiprecord();
  return 0;
}

/*
 * Fills the parameter records of the user commands and sends them to a daemon. A setter checks a
 * request and stores it in a record; a command object then opens a connection for that one call,
 * writes the route word and the record, and turns the stream round to read a single int. Requests
 * for another cluster go through sendRemoteRequest() and come back to the ordinary path when it
 * returns 1. The machine clean-up differs: it sends a bare array of host names and reads nothing
 * back.
 */
#include "qvapi/api/Commands.h"

#include <unistd.h>

#include <memory>

#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/Query.h"
#include "qvapi/api/RemoteCommand.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/element/Element.h"
#include "qvapi/element/QvType.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/model/parms/QvFavorjobParms.h"
#include "qvapi/model/parms/QvFavoruserParms.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/model/parms/QvPrioParms.h"
#include "qvapi/process/ApiProcess.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// These are the results of both send paths. kNotSent also covers a record that went out but got no
// reply, so 0 does not prove that the daemon did nothing.
constexpr int kAccepted = 1;
constexpr int kRefused = -1;
constexpr int kNotSent = 0;

// Only the first pointer is looked at, so a list holding one empty string still counts as naming
// something.
bool empty(char** list) { return list == nullptr || list[0] == nullptr; }

// A null list gives an empty vector, so a setter that assigns the result clears whatever the field
// held before.
std::vector<string> words(char** list) {
  std::vector<string> out;
  if (list != nullptr)
    for (char** w = list; *w != nullptr; w++) out.push_back(string(*w));
  return out;
}

// Stores jobs in the record's job list. A record class without one cannot carry whole jobs:
// a request naming jobs is then refused rather than sent without them.
template <class P>
int storeJobs(P& p, char** jobs) {
  // Decided for each record class at compile time; the other branch is discarded, which lets a
  // class without jobList compile.
  if constexpr (requires { p.jobList; }) {
    p.jobList = words(jobs);
    return 0;
  } else {
    return empty(jobs) ? 0 : -1;
  }
}

}  // namespace

QvCommand::QvCommand(const char* program, int transaction)
    : program_(program != nullptr ? program : ""), transaction_(transaction) {
  // Tests talk to scripted daemons through their own settings, without a configuration.
  if (!ApiSettings::TEST_overridden()) ApiProcess::create(1);
}

int QvCommand::verifyConfig() {
  // The same test as in the constructor: under overridden settings no process object was brought
  // up here, and no configuration has to exist.
  if (ApiSettings::TEST_overridden()) return 0;
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  if (cfg == nullptr) return -1;
  // Only the existence of a configuration matters, so the reference just acquired is given back at
  // once.
  cfg->rel_ref(__PRETTY_FUNCTION__);
  return 0;
}

int QvCommand::sendTransaction(CmdParms* parms, int daemon, const char* host) {
  if (parms == nullptr || !ownRecord(parms)) return kNotSent;
  // The code goes into the control word. QUERY_SCHEDD, for example, gives code 2, the schedd port
  // and, without a host, the local host; a daemon other than these two is turned away before any
  // connection is opened.
  int code = daemon == QUERY_CM ? 3 : daemon == QUERY_SCHEDD ? 2 : -1;
  if (code < 0) return kNotSent;
  ApiSettings settings = ApiSettings::current();
  string target = host != nullptr ? string(host) : string();
  // An empty host name is treated like a null one.
  if (target.length() == 0) target = daemon == QUERY_CM ? settings.cmHost : settings.localHost;
  const int port = daemon == QUERY_CM ? settings.cmPort : settings.scheddPort;
  string why;
  std::unique_ptr<ApiConnection> c = ApiConnection::open(settings, target.c_str(), port, why);
  if (!c) {
    dprintfx(D_ALWAYS, "%s: %s\n", program_.c_str(), why.c_str());
    return kNotSent;
  }
  // For the daemon's logs only; it replaces both with the connection's identity.
  parms->setUid(static_cast<int>(getuid()));
  parms->setUserName(userNameOf(getuid()));
  parms->commandNumber = transaction_;
  const unsigned word = ApiConnection::controlWord(ApiConnection::kCommandCode, code, transaction_);
  NetRecordStream& s = c->stream();
  if (!c->begin(word)) return kNotSent;
  {
    // The scope closes before the reply is read, so the word is in force for the outgoing record
    // alone.
    RouteWordScope scope(s, word);
    Element* e = parms;
    if (!s.route(e) || !s.endofrecord(1)) return kNotSent;
  }
  // From here the same route() call fills its argument from the stream instead of sending it.
  s.decode();
  int reply = 0;
  if (!s.route(reply)) {
    dprintfx(D_ALWAYS, "%s: no answer from %s\n", program_.c_str(), target.c_str());
    return kNotSent;
  }
  s.skiprecord();
  // Zero and positive replies both count as accepted; any negative one, not just -1, is a refusal.
  return reply >= 0 ? kAccepted : kRefused;
}

// Maps two layers of result: rc says whether an outcome was obtained at all, and the outcome's own
// code says how the request fared. With rc 0, code 1 gives kAccepted, -1 gives kRefused, and 2,
// say, gives kNotSent with the outcome's messages in *failure.
int QvCommand::sendRemoteCommand(CmdParms* parms, const char* cluster, string* failure) {
  if (parms == nullptr || !ownRecord(parms)) return kNotSent;
  ReturnData* outcome = nullptr;
  string why;
  const int rc = sendRemoteRequest(
      parms, "RemoteCmd", cluster,
      [](const ReturnData& info) {
        if (info.messages.length() > 0) dprintfx(D_ALWAYS | D_NOHEADER, "%s", info.messages.c_str());
      },
      &outcome, why);
  if (rc == 1) return sendTransaction(parms, QUERY_CM, nullptr);
  if (rc != 0) {
    if (failure != nullptr) *failure = why;
    return kNotSent;
  }
  const int code = outcome->rc;
  if (code != 0 && code != 1 && code != -1 && failure != nullptr) *failure = outcome->messages;
  // The code and messages have been taken out by now; the outcome may be gone after this release.
  outcome->rel_ref(__PRETTY_FUNCTION__);
  if (code == 0 || code == 1) return kAccepted;
  return code == -1 ? kRefused : kNotSent;
}

QvCancelCommand::QvCancelCommand(const char* program) : QvCommand(program, tx::Remove) {}
// The cast gives null for a record of another class, which makes both send paths return kNotSent
// before they connect. The other commands guard their records in the same way.
bool QvCancelCommand::ownRecord(CmdParms* p) const { return dynamic_cast<QvCancelParms*>(p) != nullptr; }

// The clean-up is the central manager's clean-machine command (21): one routed array of the
// host names and no answer. (Sent as a cancel, the hosts would select the jobs submitted
// from them instead of the machines that ran them.)
int QvCancelCommand::sendTransaction(const std::vector<string>& hosts) {
  if (hosts.empty()) return kNotSent;
  ApiSettings settings = ApiSettings::current();
  string why;
  std::unique_ptr<ApiConnection> c = ApiConnection::open(settings, settings.cmHost.c_str(), settings.cmPort, why);
  if (!c) {
    dprintfx(D_ALWAYS, "%s: %s\n", program().c_str(), why.c_str());
    return kNotSent;
  }
  const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, tx::CleanMachCmd);
  NetRecordStream& s = c->stream();
  if (!c->begin(word)) return kNotSent;
  Element* names = Element::allocate_array(QV_STRING, hosts);
  // Kept in a variable so that the array is deallocated whether or not the sending worked.
  bool sent;
  {
    RouteWordScope scope(s, word);
    sent = names->route(s) && s.endofrecord(1);
  }
  names->deallocate();
  // kAccepted means no more here than that the request was written out, since no answer is read.
  return sent ? kAccepted : kNotSent;
}

QvHoldCommand::QvHoldCommand(const char* program) : QvCommand(program, tx::Hold) {}
bool QvHoldCommand::ownRecord(CmdParms* p) const { return dynamic_cast<QvHoldParms*>(p) != nullptr; }

QvPrioCommand::QvPrioCommand(const char* program) : QvCommand(program, tx::Prio) {}
bool QvPrioCommand::ownRecord(CmdParms* p) const { return dynamic_cast<QvPrioParms*>(p) != nullptr; }

QvFavorjobCommand::QvFavorjobCommand(const char* program) : QvCommand(program, tx::OrderJob) {}
bool QvFavorjobCommand::ownRecord(CmdParms* p) const { return dynamic_cast<QvFavorjobParms*>(p) != nullptr; }

QvFavoruserCommand::QvFavoruserCommand(const char* program) : QvCommand(program, tx::OrderUser) {}
bool QvFavoruserCommand::ownRecord(CmdParms* p) const { return dynamic_cast<QvFavoruserParms*>(p) != nullptr; }

// A request that selects nothing would reach the central manager as a request of no known
// kind, which it drops without an answer; it is refused here instead.
int setQvCancelParms(QvCancelParms& p, char** users, char** hosts, char** steps, char** jobs) {
  if (empty(users) && empty(hosts) && empty(steps) && empty(jobs)) return -1;
  // All checks are done by now, so a refusal leaves the record as it was. From here each list is
  // replaced, an absent one by an empty vector.
  p.userList = words(users);
  p.hostNames = words(hosts);
  p.stepList = words(steps);
  p.jobList = words(jobs);
  return 0;
}

int setQvHoldParms(QvHoldParms& p, int holdType, char** users, char** hosts, char** steps, char** jobs) {
  if (!QvHoldParms::validHoldType(holdType)) return -1;
  if (empty(users) && empty(hosts) && empty(steps) && empty(jobs)) return -1;
  p.holdType = holdType;
  p.userList = words(users);
  p.hostNames = words(hosts);
  p.stepList = words(steps);
  p.jobList = words(jobs);
  return 0;
}

int setQvPrioParms(QvPrioParms& p, int prioType, int value, char** steps, char** jobs) {
  if (prioType != QvPrioParms::ABSOLUTE && prioType != QvPrioParms::RELATIVE) return -1;
  if (empty(steps) && empty(jobs)) return -1;
  // This is the last step that can fail, so it comes before the other fields are stored: on -2 the
  // type, value and steps are still the old ones.
  if (storeJobs(p, jobs) != 0) return -2;
  p.prioType = prioType;
  p.value = value;
  p.stepList = words(steps);
  return 0;
}

// The record says favour as 1 and unfavour as 0.
int setQvFavorjobParms(QvFavorjobParms& p, int favorType, char** steps, char** jobs) {
  if (favorType != 0 && favorType != 1) return -1;
  if (empty(steps) && empty(jobs)) return -1;
  if (storeJobs(p, jobs) != 0) return -2;
  // The request counts the other way round from the record: type 0 is stored as 1, type 1 as 0.
  // The range check above is needed because any other type would be stored as 0 too.
  p.favor = favorType == 0 ? 1 : 0;
  p.stepList = words(steps);
  return 0;
}

int setQvFavoruserParms(QvFavoruserParms& p, int favorType, char** users) {
  if (favorType != 0 && favorType != 1) return -1;
  if (empty(users)) return -1;
  p.favor = favorType == 0 ? 1 : 0;
  p.userList = words(users);
  return 0;
}

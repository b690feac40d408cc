/*
 * Turns the words of a control command into an operation code with lists, checks named classes and
 * machines against the configuration in force, and sends the result as one record to a master or
 * schedd. setCtlParms fills the CtlParms that verifyClasses and sendTransaction then take.
 * sendTransaction opens a connection for the one exchange, writes the record, and reads a single
 * integer back. A refusal is sorted into status_, which tells the caller more than the zero return
 * does.
 */
#include "qvapi/api/ControlCommand.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qvapi/api/AdminCheck.h"
#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/process/ApiProcess.h"
#include "qvapi/security/Identity.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// The configuration in force, referenced, or null.
struct ConfigRef {
  // The reference is held until checkClasses returns, so all its lookups use one set and every
  // return path releases it.
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  ~ConfigRef() {
    if (cfg != nullptr) cfg->rel_ref(__PRETTY_FUNCTION__);
  }
};

bool stanzaExists(ConfigSet* cfg, const char* name, int type) {
  QvConfig* c = cfg->findStanza(name, type);
  if (c == nullptr) return false;
  // findStanza hands back a counted reference; only existence matters here, so it is dropped at
  // once.
  c->rel_ref(__PRETTY_FUNCTION__);
  return true;
}

// The check of verifyClasses, with the reason of a failure in why.
int checkClasses(CtlParms* parms, char** hosts, string& why) {
  // This is tested before the configuration, so an empty list gives -1 even when no configuration
  // is in force.
  if (parms == nullptr || parms->classList.empty()) {
    why = "no class list was given";
    return -1;
  }
  ConfigRef ref;
  if (ref.cfg == nullptr) {
    why = "no configuration is in force";
    return -2;
  }
  // The first missing name ends the check, classes before machines: classes small, huge with
  // machine node9 report only huge.
  for (const string& c : parms->classList) {
    if (!stanzaExists(ref.cfg, c.c_str(), STANZA_CLASS)) {
      why = string("class ") + c + " is not configured";
      return 0;
    }
  }
  if (hosts != nullptr)
    for (char** h = hosts; *h != nullptr; h++)
      if (!stanzaExists(ref.cfg, *h, STANZA_MACHINE)) {
        why = string("machine ") + *h + " is not configured";
        return 0;
      }
  return 1;
}

}  // namespace

ControlCommand::ControlCommand(const char* program) : program_(program != nullptr ? program : "") {
  // Tests talk to scripted daemons through their own settings and install their own
  // configuration.
  if (!ApiSettings::TEST_overridden()) ApiProcess::create(1);
}

int ControlCommand::verifyConfig() { return verifyAdminConfig(); }

// The count is not used; the null entry ends the walk over hosts.
int ControlCommand::verifyClasses(CtlParms* parms, int /*count*/, char** hosts, string* why) {
  string reason;
  const int rc = checkClasses(parms, hosts, reason);
  // Covers 0, -1 and -2 alike; on success the caller's why is left untouched.
  if (rc <= 0) {
    dprintfx(D_ALWAYS, "%s: %s\n", program_.c_str(), reason.c_str());
    if (why != nullptr) *why = reason;
  }
  return rc;
}

int ControlCommand::sendTransaction(CtlParms* parms, int daemon, const char* host) {
  if (parms == nullptr || (daemon != kMaster && daemon != kSchedd)) return 0;
  ApiSettings settings = ApiSettings::current();
  string target = host != nullptr ? string(host) : string();
  // A null and an empty host both mean the local host of the settings.
  if (target.length() == 0) target = settings.localHost;
  const int port = daemon == kMaster ? settings.masterPort : settings.scheddPort;
  string why;
  std::unique_ptr<ApiConnection> c = ApiConnection::open(settings, target.c_str(), port, why);
  if (!c) {
    dprintfx(D_ALWAYS, "%s: %s\n", program_.c_str(), why.c_str());
    return 0;
  }
  // For the daemon's logs only; it goes by the connection's identity.
  parms->setUid(static_cast<int>(getuid()));
  parms->setUserName(userNameOf(getuid()));
  parms->commandNumber = tx::Control;
  // The word must name the same daemon as the port chosen above.
  const unsigned word = daemon == kMaster ? routeWord(kOriginCommand, kOriginMaster, tx::Control)
                                          : routeWord(kOriginCommand, kOriginSchedd, tx::Control);
  NetRecordStream& s = c->stream();
  if (!c->begin(word)) return 0;
  {
    RouteWordScope scope(s, word);
    Element* e = parms;
    if (!s.route(e) || !s.endofrecord(1)) return 0;
  }
  // The stream turns to reading only after endofrecord has closed the outgoing record.
  s.decode();
  int reply = 0;
  if (!s.route(reply)) {
    dprintfx(D_ALWAYS, "%s: no answer from %s\n", program_.c_str(), target.c_str());
    return 0;
  }
  s.skiprecord();
  if (reply >= 0) return 1;
  // The daemons answer -1 to a sender that is not an administrator.
  status_ = reply == -1 || reply == kNotAdministrator ? kNotAdministrator : -1;
  return 0;
}

namespace {

struct Keyword {
  const char* first;
  const char* second;  // null: the keyword is one word
  int code;
};

// The fixed keyword forms, without the ones that take a list.
const Keyword kKeywords[] = {
    {"version", nullptr, 16}, {"start", nullptr, 0},    {"start", "drained", 18},     {"stop", nullptr, 1},
    {"recycle", nullptr, 2},  {"reconfig", nullptr, 3}, {"drain", nullptr, 4},        {"drain", "startd", 5},
    {"drain", "schedd", 6},   {"flush", nullptr, 8},    {"suspend", nullptr, 10},     {"resume", nullptr, 11},
    {"resume", "startd", 12}, {"resume", "schedd", 13}, {"purgeschedd", nullptr, 17},
};

}  // namespace

int setCtlParms(CtlParms& p, int argc, char** argv, int first) {
  if (argv == nullptr || first < 0 || first >= argc || argv[first] == nullptr) return -2;
  std::vector<string> words;
  // The words are copied before p is touched, and a null entry ends them even before argc.
  for (int i = first; i < argc && argv[i] != nullptr; i++) words.push_back(string(argv[i]));
  const string& kw = words[0];
  std::vector<string> rest(words.begin() + 1, words.end());

  // Each successful branch sets the operation and all three lists, so a reused p keeps nothing
  // from an earlier keyword; the failure returns come before any assignment.
  if (kw == "purge") {
    if (rest.empty()) return -1;
    p.operation = 9;
    p.hostNames = rest;
    // The schedd's purge reads the machines from the command's host list.
    p.hostList = rest;
    p.classList.clear();
    return 0;
  }
  if (kw == "capture") {
    if (rest.empty()) return -3;
    if (rest.size() > 1) return -2;
    p.operation = 15;
    p.classList = rest;
    p.hostNames.clear();
    p.hostList.clear();
    return 0;
  }
  // drain startd / resume startd with classes.
  if ((kw == "drain" || kw == "resume") && rest.size() >= 2 && rest[0] == "startd") {
    p.operation = kw == "drain" ? 7 : 14;
    p.classList.assign(rest.begin() + 1, rest.end());
    p.hostNames.clear();
    p.hostList.clear();
    return 0;
  }
  for (const Keyword& k : kKeywords) {
    if (kw != k.first) continue;
    const size_t want = k.second == nullptr ? 0 : 1;
    // A mismatch moves on to later entries with the same first word: "start drained" fails the
    // plain start entry, which wants no more words, then matches the next one for 18.
    if (rest.size() != want || (want == 1 && rest[0] != k.second)) continue;
    p.operation = k.code;
    p.classList.clear();
    p.hostNames.clear();
    p.hostList.clear();
    return 0;
  }
  return -2;
}

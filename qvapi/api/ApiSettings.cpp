/*
 * Builds a fresh settings value on each call, from the test override if there is one and otherwise
 * from the configuration in force. The local host name is settled first because the machine stanza
 * is looked up by it. Without a configuration the struct's defaults stand and the central
 * manager's name stays empty. The authenticator is the one shared part: it comes from a
 * process-wide list keyed by socket path.
 */
#include "qvapi/api/ApiSettings.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "qvapi/api/Calls.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/security/Munge.h"
#include "qvapi/base/Mutex.h"

namespace {
Mutex g_mu;
std::optional<ApiSettings> g_override GUARDED_BY(g_mu);
}  // namespace

void ApiSettings::TEST_override(const ApiSettings* s) {
  MutexLock g(g_mu);
  if (s == nullptr)
    g_override.reset();
  else
    g_override = *s;
}

bool ApiSettings::TEST_overridden() {
  MutexLock g(g_mu);
  return g_override.has_value();
}

string chooseCentralManager(const std::vector<string>& listed, const char* record) {
  if (record != nullptr)
    for (const string& c : listed)
      if (nameCompare(c.c_str(), record) == 0) return c;
  return listed.empty() ? string() : listed[0];
}

ApiSettings ApiSettings::current() {
  {
    // The lock covers only the copy of the override and is released before the configuration is
    // read.
    MutexLock g(g_mu);
    if (g_override) return *g_override;
  }
  ApiSettings out;
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  string mungeSocket;
  if (cfg != nullptr) {
    out.localHost = cfg->fileValue("LOCAL_MACHINE");
    mungeSocket = cfg->fileValue("MUNGE_SOCKET");
    out.scheddPort = cfg->fileInt("SCHEDD_STREAM_PORT");
    out.masterPort = cfg->fileInt("MASTER_STREAM_PORT");
    out.cmPort = cfg->fileInt("NEGOTIATOR_STREAM_PORT");
    out.startdPort = cfg->fileInt("STARTD_STREAM_PORT");
    // The configuration counts seconds and the settings milliseconds: 30 becomes 30000.
    out.connectTimeoutMs = cfg->fileInt("CONNECT_TIMEOUT") * 1000;
    // A wait of no time would give up on every answer before it could come.
    const int wait = cfg->fileInt("REMOTE_COMMAND_WAIT");
    if (wait > 0) out.remoteCommandWaitMs = wait * 1000;
  }
  if (out.localHost.length() == 0) out.localHost = OfficialHostname();
  out.masterHost = out.localHost;
  if (cfg != nullptr) {
    QvConfig* machine = cfg->findStanza(out.localHost.c_str(), STANZA_MACHINE);
    if (machine != nullptr) {
      out.localSchedd = machine->boolValue("schedd_host");
      // Gives back the reference that came with the stanza, once its value has been copied.
      machine->rel_ref(__PRETTY_FUNCTION__);
    }
    // The words of the list (blanks or commas between names), and the master's record of the
    // one active now in LOG.
    string cms = cfg->fileValue("CENTRAL_MANAGER_LIST");
    std::vector<string> list;
    // With "a, b", i=0 and j=1 yield "a"; the comma and blank are skipped, and i=3, j=4 yield "b".
    // Trailing separators leave j equal to i, so no empty name is added.
    for (int i = 0; i < cms.length();) {
      while (i < cms.length() && (cms[i] == ' ' || cms[i] == ',' || cms[i] == '\t')) i++;
      int j = i;
      while (j < cms.length() && cms[j] != ' ' && cms[j] != ',' && cms[j] != '\t') j++;
      if (j > i) list.push_back(cms.substr(i, j - i));
      i = j;
    }
    string logDir = cfg->fileValue("LOG");
    char* rec = logDir.length() > 0 ? read_cm_rec(logDir.c_str()) : nullptr;
    out.cmHost = chooseCentralManager(list, rec);
    free(rec);
    cfg->rel_ref(__PRETTY_FUNCTION__);
  }
  // One MUNGE client per socket path, kept for the life of the process: callers hold the
  // pointer across their calls.
  static Mutex authMu;
  static std::vector<std::unique_ptr<MungeAuthenticator>> auths;
  MutexLock g(authMu);
  for (auto& a : auths)
    if (a->socketPath() == mungeSocket) out.authenticator = a.get();
  if (out.authenticator == nullptr) {
    // The list holds pointers, so its growth moves those and not the clients; addresses already
    // handed out stay valid.
    auths.push_back(std::make_unique<MungeAuthenticator>(mungeSocket.c_str()));
    out.authenticator = auths.back().get();
  }
  return out;
}

// Where the public interface finds the daemons and how it authenticates to them.
//
// Normally taken from the configuration in force: this machine's name (LOCAL_MACHINE, else
// the official host name), whether its machine stanza says it runs a schedd (schedd_host),
// the central manager (the one the master recorded in LOG as active when it is one of
// CENTRAL_MANAGER_LIST, else the first of the list), the daemons' stream ports and the
// connect time-out, and MUNGE (MUNGE_SOCKET) for the credential of every connection.
//
// Thread safety: ApiSettings is a plain value; current() and TEST_override are thread-safe.
#ifndef QV_API_APISETTINGS_H
#define QV_API_APISETTINGS_H

#include <vector>

#include "lib/string.h"
#include "qvapi/config/Ports.h"

class Authenticator;

struct ApiSettings {
  Authenticator* authenticator = nullptr;  // not owned; outlives every call
  string localHost;
  bool localSchedd = false;  // this machine runs a schedd
  int scheddPort = Port::kScheddStream;
  string masterHost;  // the local master
  int masterPort = Port::kMasterStream;
  string cmHost;
  int cmPort = Port::kNegotiatorStream;
  int startdPort = Port::kStartdStream;
  int connectTimeoutMs = 30000;
  // How long a command waits for the outcome of a request that answers later (REMOTE_COMMAND_WAIT).
  int remoteCommandWaitMs = 600 * 1000;

  // The settings in force: the test override when one is installed, else the configuration's.
  static ApiSettings current();

  // Installs (s) or removes (null) settings that replace the configuration's; for tests.
  static void TEST_override(const ApiSettings* s);
  // Whether test settings are installed (then no process object is brought up for them).
  static bool TEST_overridden();
};

// The central manager a command talks to: the recorded name (the master's "Qorva_CM" record,
// null when there is none) when it names one of listed, that listed name; else the first of
// listed ("" when none). A record naming any other machine is not followed.
string chooseCentralManager(const std::vector<string>& listed, const char* record);

#endif

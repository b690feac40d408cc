/*
 * Reads settings from a ConfigSet and passes them to the setters of the lower layers. A problem
 * does not end the run: it is reported, the result becomes -1, and the next setting is still
 * applied.
 */
#include "qvapi/config/LibrarySettings.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "qvapi/base/UserDb.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/Printer.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"

namespace {

// The uid of a user name, or -1.
long uidOf(const char* user) {
  // A missing name and a failed look-up give the same -1, so the caller has one case to handle.
  UserAccount a;
  if (user == nullptr || UserDb::accountByName(user, &a) != 0) return -1;
  return static_cast<long>(a.uid);
}

void report(ConfigDiags* problems, const ConfigSet& set, const char* kw, const string& text) {
  if (problems == nullptr) return;
  const ConfigEntry* e = set.file().entry(kw);
  problems->push_back({e ? e->file : string(), e ? e->line : 0, string(kw) + ": " + text});
}

}  // namespace

int applyLibrarySettings(const ConfigSet& set, const char* daemon, ConfigDiags* problems) {
  int rc = 0;
  string local = set.fileValue("LOCAL_MACHINE");
  // One value serves both as official name and as bind address, so the two change together.
  setOfficialHostname(local);
  FileDesc::setBindHost(local);

  NetStream::setDefaultTimeoutSec(set.fileInt("STREAM_TIMEOUT"));

  string admin = set.fileValue("ADMIN_ACCOUNT");
  long uid = uidOf(admin);
  if (uid < 0) {
    // Safe side: nobody but root may pass descriptors until the account exists.
    UnixSocket::setAdministrativeUid(static_cast<uid_t>(-1));
    report(problems, set, "ADMIN_ACCOUNT", "\"" + admin + "\" is not a user of this system");
    rc = -1;
  } else {
    UnixSocket::setAdministrativeUid(static_cast<uid_t>(uid));
  }

  if (daemon != nullptr && *daemon != '\0') {
    string kw = string(daemon) + "_DEBUG";
    string flags = set.fileValue(kw);
    // The result counts the unknown names, so 0 means the whole text was understood.
    int unknown = Printer::set_debug_flags(flags);
    if (unknown > 0) {
      string text;
      text.sprintf("%d unknown debug flag name(s) in \"%s\" ignored", unknown, flags.c_str());
      report(problems, set, kw, text);
      rc = -1;
    }
  }
  return rc;
}

/*
 * Works out where the schedd keeps its small files, and settles an administrative child's account
 * and failure handling in the parent, before that child is started.
 */
#include "schedd/ScheddChildren.h"

#include <string.h>

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/QorvaProcess.h"
#include "qvapi/process/QvNetProcess.h"
#include "schedd/QmDaemon.h"

string scheddFileDirectory(QmDaemon& daemon) {
  string log;
  daemon.form_logfilename(log);
  if (log.length() == 0) return daemon.spool();
  const char* slash = strrchr(log.c_str(), '/');
  if (slash == nullptr) return string(".");
  // A slash at index 0 would give an empty name, so the root is returned whole. For
  // "/var/qv/log/SchedLog" the last slash is at 11, and the first 11 characters, "/var/qv/log",
  // are the result.
  if (slash == log.c_str()) return string("/");
  return string(log.c_str(), static_cast<int>(slash - log.c_str()));
}

int prepareAdminProcess(QorvaProcess& p, const string& dir) {
  int rc = p.prepare(TovlanUidName.c_str());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: cannot look up the administrative account %s (errno %d).\n", __PRETTY_FUNCTION__,
             TovlanUidName.c_str(), -rc);
    return rc;
  }
  // The debug setting is read here, in the parent: the child may not touch the printer.
  string record;
  if (dprintf_flag_is_set(D_THREAD)) record = dir + "/setpcred_failure";
  p.setCredentialFailure(true, record.length() > 0 ? record.c_str() : nullptr);
  return 0;
}

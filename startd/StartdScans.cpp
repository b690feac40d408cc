/*
 * Ties the scans of the execute directory to the startd: the scan functions find the entries, and
 * the hooks pass each one to the Startd method that deals with it.
 */
#include "startd/StartdScans.h"

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "startd/ExecuteDir.h"
#include "startd/Startd.h"

namespace {

ExecuteDirHooks hooksFor(Startd& s) {
  ExecuteDirHooks h;
  // This hook gets a bare name, the others a path.
  h.reconstructStep = [&s](const string& name) { s.deferRebuild(s.executeDirectory() + "/" + name); };
  h.removeDir = [&s](const string& path) { s.cleanup_dir(path, -1); };
  h.reconstructTerminated = [&s](const string& path) { s.reconstruct_terminated_step(path); };
  return h;
}

}  // namespace

int startupScan(Startd& s) { return cleanup_execute_dir(s.executeDirectory(), qv_time(), hooksFor(s)); }

void terminatedScan(Startd& s) {
  if (s.shuttingDownStartd()) return;
  check_terminated_dir(s.terminatedDir(), qv_time(), hooksFor(s));
}

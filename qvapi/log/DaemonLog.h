// A daemon's log file. When a write takes the file to its maximum size the file is closed and
// moved aside, and a fresh file is started: normally the previous generation is "<file>.old"
// (replacing the one before); with a save directory (SAVELOGS) it moves into that directory as
// "<base name>.<yyyymmddhhmmss>" so no generation is lost.
//
// A failed move into the save directory falls back to ".old" and calls the save-failure hook
// once per configuration (the daemon tells its master); setSaveDir() starts a new
// configuration.
//
// Thread safety: needs external locking (its QvPrinter's lock).
#ifndef QV_LOG_DAEMONLOG_H
#define QV_LOG_DAEMONLOG_H

#include <cstdint>
#include <functional>

#include "qvapi/log/PrinterObj.h"

class DaemonLog : public PrinterToFile {
 public:
  // maxSize <= 0: the file never rotates. flagsText: the debug names the daemon's
  // configuration gives for this log.
  DaemonLog(const char* file, const char* flagsText, long maxSize, bool truncate);

  const char* flagsText() const { return flags_.c_str(); }
  long maxSize() const { return maxSize_; }
  void setMaxSize(long maxSize) { maxSize_ = maxSize; }

  // The save directory, or null/"" for none; starts a new configuration for the failure hook.
  void setSaveDir(const char* dir);
  // Called with the saved file's intended path and errno when a move into the save directory
  // fails; at most once per configuration.
  void setSaveFailureHook(std::function<void(const char* path, int err)> hook) { onSaveFailure_ = std::move(hook); }

  // Rotates now whatever the size. Returns 0, or <0 when the file could not be reopened.
  int rotate();

 protected:
  int write(const char* text, int len) override;

 private:
  int saveOld();

  string flags_;
  long maxSize_;
  string saveDir_;
  bool saveFailureReported_ = false;
  std::function<void(const char*, int)> onSaveFailure_;
};

#endif

// Reading the configuration at start-up and re-reading it later.
//
// start(): a configuration with errors is not put in force; every error is logged and the
// caller refuses to start. reread(): a configuration with errors is not put in force either;
// the old one stays, the errors are logged and the administrators are told once (the notify
// hook, which programs point at their mailer). A good re-read is put in force with the next
// generation; holders of the old configuration keep it until they release it.
//
// Thread safety: a loader is owned by the thread that reconfigures; call start()/reread() with
// the process's configuration lock held exclusive (SemaphoreConfig), as reconfiguration does.
#ifndef QV_CONFIG_RECONFIG_H
#define QV_CONFIG_RECONFIG_H

#include <functional>

#include "lib/string.h"
#include "qvapi/config/ConfigDiag.h"
#include "qvapi/config/ConfigFile.h"

class ConfigSet;

// The installation's configuration directory; a build setting.
#ifndef QV_CONFIG_DIR
#define QV_CONFIG_DIR "/etc/qorvane"
#endif

class ConfigLoader {
 public:
  // Makes the (empty) object a program's configuration is read into: the program's own
  // ConfigSet subclass. Default: a plain ConfigSet.
  using Factory = std::function<ConfigSet*()>;
  // Told once per failed re-read, with the program name and its errors.
  using Notify = std::function<void(const char* program, const ConfigDiags& errors)>;

  explicit ConfigLoader(const char* program);

  // QORVA_CONFIG when set, else QV_CONFIG_DIR "/Qorva_config".
  static string configPath();

  void setPath(const char* path) { path_ = path; }
  void setPredefined(const PredefinedMacros& m) {
    macros_ = m;
    haveMacros_ = true;
  }
  void setFactory(Factory f) { factory_ = std::move(f); }
  void setNotify(Notify n) { notify_ = std::move(n); }

  // Returns 0 when a configuration was put in force, -1 otherwise.
  int start();
  int reread();

  // The problems of the last read (errors of a failed one, warnings of any).
  const ConfigDiags& lastErrors() const { return lastErrors_; }
  const ConfigDiags& lastWarnings() const { return lastWarnings_; }

 private:
  int readAndInstall(bool atStart);

  string program_;
  string path_;
  PredefinedMacros macros_;
  bool haveMacros_ = false;
  Factory factory_;
  Notify notify_;
  ConfigDiags lastErrors_;
  ConfigDiags lastWarnings_;
};

#endif

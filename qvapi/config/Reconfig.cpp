/*
 * Finds the configuration file, reads it into a new ConfigSet and puts that in force only if the
 * read succeeded. start() and reread() share readAndInstall() and differ only in what happens on
 * failure: both log, but only a failed re-read calls the notify hook.
 */
#include "qvapi/config/Reconfig.h"

#include <cstdlib>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/dprintf.h"

// The path is worked out once, here; a later change of the environment has no effect on this
// loader, but setPath() does.
ConfigLoader::ConfigLoader(const char* program) : program_(program), path_(configPath()) {}

string ConfigLoader::configPath() {
  // Nothing runs setuid, so the environment is the caller's own and may choose the file.
  const char* env = std::getenv("QORVA_CONFIG");
  if (env != nullptr && *env != '\0') return string(env);
  return string(QV_CONFIG_DIR "/Qorva_config");
}

int ConfigLoader::start() { return readAndInstall(true); }
int ConfigLoader::reread() { return readAndInstall(false); }

int ConfigLoader::readAndInstall(bool atStart) {
  ConfigSet* set = factory_ ? factory_() : new ConfigSet();
  set->get_ref(QV_FUNC_NAME);
  int rc = set->load(path_, haveMacros_ ? &macros_ : nullptr);
  // Copied out of the set so that they outlive it when a failed read releases it below.
  lastErrors_ = set->errors();
  lastWarnings_ = set->warnings();
  // Silent holds back the warnings only; errors are logged regardless.
  if (!QvConfig::Silent)
    for (const ConfigDiag& w : lastWarnings_) dprintfx(D_ALWAYS, "%s\n", w.warningLine(program_).c_str());
  for (const ConfigDiag& e : lastErrors_) dprintfx(D_ALWAYS, "%s\n", e.errorLine(program_).c_str());
  if (rc == 0) {
    ConfigSet::install(set);
  } else if (atStart) {
    dprintfx(D_ALWAYS, "%s: the configuration could not be read; not starting\n", program_.c_str());
  } else {
    dprintfx(D_ALWAYS, "%s: the configuration could not be read; the old configuration stays\n", program_.c_str());
    if (notify_) notify_(program_, lastErrors_);
  }
  // Drops the reference taken above on success and failure alike.
  set->rel_ref(QV_FUNC_NAME);
  return rc == 0 ? 0 : -1;
}

#include "qvapi/jcf/DefaultClass.h"

#include <strings.h>

#include <utility>
#include <vector>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/model/StepVars.h"

namespace {

// Whether the CLASS list text ("name(count) ...") names the class. A list that does not
// parse names none: the startd refuses it as well.
bool listNames(const string& text, const string& name) {
  std::vector<std::pair<string, int>> classes;
  string why;
  if (QvRunpolicy::parseClassList(text.c_str(), classes, why) < 0) return false;
  for (const auto& c : classes)
    if (c.first == name) return true;
  return false;
}

}  // namespace

string default_class_of(const char* user) {
  const char* name = user != nullptr && *user != '\0' ? user : "default";
  QvConfigRef stanza(QvConfig::get_stanza(name, STANZA_USER), __func__);
  if (!stanza) return kNoClassName;
  // The keyword holds a list; the first name is the default.
  std::vector<string> names = stanza->listValue("default_class");
  return names.empty() ? string(kNoClassName) : names[0];
}

bool assign_default_class(StepVars& v, const char* user) {
  if (v.jobClass.length() > 0) return false;
  v.jobClass = default_class_of(user);
  return true;
}

bool is_cluster_class(const ConfigSet& config, const string& name) {
  if (name.length() == 0 || strcasecmp(name.c_str(), "default") == 0) return false;
  if (QvConfigRef cls(config.findStanza(name.c_str(), STANZA_CLASS), __func__); cls) return true;
  const ConfigEntry* e = config.file().entry("CLASS");
  if (e != nullptr && listNames(e->value, name)) return true;
  // A machine stanza's own list (or its "default" stanza's) replaces the file's on that
  // machine, as the machine's run policy reads it.
  for (const string& machine : config.select_tree(STANZA_MACHINE)) {
    QvConfigRef m(config.findStanza(machine.c_str(), STANZA_MACHINE), __func__);
    if (m && m->origin("CLASS") != QvConfig::BUILT_IN && listNames(m->value("CLASS"), name)) return true;
  }
  return false;
}

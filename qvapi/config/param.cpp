#include "qvapi/config/param.h"

#include <strings.h>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/Keyword.h"

int param(const char* name, string& out) {
  QvConfigRef set(ConfigSet::acquireCurrent(), "param");
  if (set) {
    const string* v = static_cast<ConfigSet*>(set.get())->file().lookup(name);
    if (v != nullptr) {
      out = *v;
      return 1;
    }
  }
  const Keyword::Info* row = Keyword::find(name);
  out = row ? row->defaultValue : "";
  return row ? 0 : -1;
}

string param(const char* name) {
  string out;
  param(name, out);
  return out;
}

int param_has_value_ic(const char* name, const char* value) {
  string v;
  param(name, v);
  return strcasecmp(v, value ? value : "") == 0 ? 1 : 0;
}

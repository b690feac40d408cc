/*
 * Looks a keyword up in the configuration in force, then in the keyword table; the typed readers
 * convert the text found that way.
 */
#include "qvapi/config/param.h"

#include <strings.h>

#include <climits>
#include <cstdint>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/Keyword.h"

int param(const char* name, string& out) {
  // Keeps the set alive while v points into it; the text is copied to out before the reference
  // goes.
  QvConfigRef set(ConfigSet::acquireCurrent(), __func__);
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

// A null value counts as "", so it matches a keyword without a value.
int param_has_value_ic(const char* name, const char* value) {
  string v;
  param(name, v);
  return strcasecmp(v, value ? value : "") == 0 ? 1 : 0;
}

int paramInt(const char* name, int fallback) {
  string v = param(name);
  int64_t n = 0;
  // The range is tested before the cast: 99999999999 fits int64_t but not int.
  if (v.length() == 0 || !Keyword::intValue(v.c_str(), &n) || n < INT_MIN || n > INT_MAX) return fallback;
  return static_cast<int>(n);
}

bool paramBool(const char* name, bool fallback) {
  int b = Keyword::boolValue(param(name).c_str());
  return b < 0 ? fallback : b == 1;
}

int paramPort(const char* keyword) {
  int64_t n = 0;
  if (Keyword::intValue(param(keyword).c_str(), &n) && n > 0 && n <= 65535) return static_cast<int>(n);
  // Reached for a value such as 70000; the default must pass the same range test.
  if (Keyword::intValue(Keyword::defaultOf(keyword), &n) && n > 0 && n <= 65535) return static_cast<int>(n);
  return 0;
}

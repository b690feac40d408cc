#include "qvapi/base/version.h"

#include <sys/utsname.h>

#include <cstdio>
#include <mutex>

const char* qv_release() { return "1.0.0.0"; }
const char* qv_build_level() { return "qorvane-1.0"; }
const char* qv_build_date() { return __DATE__; }

const char* qv_os_text() {
  static char text[160];
  static std::once_flag once;
  std::call_once(once, [] {
    struct utsname u;
    if (uname(&u) == 0) {
      std::snprintf(text, sizeof text, "%.64s %.64s", u.sysname, u.machine);
    } else {
      std::snprintf(text, sizeof text, "Linux");
    }
  });
  return text;
}

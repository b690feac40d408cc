#include "qvapi/base/version.h"

#include <sys/utsname.h>

#include <cstdio>
#include <mutex>

const char* qv_release() { return "1.0.0.0"; }
const char* qv_build_level() { return "qorvane-1.0"; }
const char* qv_build_date() {
  // The compiler's date ("Dec 27 2026", a blank before a one-digit day) as year, month and day
  // joined by slashes ("2026/12/27"), the form version lines give.
  // Room for any int the compiler cannot rule out, though month and day have two digits.
  static char text[32];
  static std::once_flag once;
  std::call_once(once, [] {
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* d = __DATE__;
    int month = 0;
    for (int m = 0; m < 12; m++)
      if (d[0] == kMonths[3 * m] && d[1] == kMonths[3 * m + 1] && d[2] == kMonths[3 * m + 2]) month = m + 1;
    int day = (d[4] == ' ' ? 0 : d[4] - '0') * 10 + (d[5] - '0');
    std::snprintf(text, sizeof text, "%.4s/%02d/%02d", d + 7, month, day);
  });
  return text;
}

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

/*
 * Converts between epoch seconds, durations and text. The writers go through localtime_r and
 * strftime and fall back to a fixed word or the bare number. The date readers walk the text with a
 * cursor that digits advances, then pass the fields to makeLocal, which refuses impossible dates.
 * get_start_date checks only the shape of a word, so a caller still needs time_cvt to learn
 * whether the date exists.
 */
#include "qvapi/base/timetext.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvapi/base/Clock.h"

char* NLS_Time_r(char* buf, time_t t) {
  if (!buf) return buf;
  if (t == 0) {
    std::snprintf(buf, QV_TIME_TEXT_MAX, "UNKNOWN");
    return buf;
  }
  struct tm tm;
  // strftime returns 0 when the text does not fit and leaves the buffer contents unspecified, so
  // the buffer is written afresh.
  if (!localtime_r(&t, &tm) || std::strftime(buf, QV_TIME_TEXT_MAX, "%c", &tm) == 0) {
    std::snprintf(buf, QV_TIME_TEXT_MAX, "UNKNOWN");
  }
  return buf;
}

string dateTimeText(int64_t t) {
  if (t == 0) return "UNKNOWN";
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  char buf[64];
  if (!localtime_r(&tt, &tm) || std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm) == 0)
    return string(static_cast<long>(t));
  return buf;
}

string writtenDateTime(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  char buf[64];
  if (!localtime_r(&tt, &tm) || std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &tm) == 0)
    return string(static_cast<long>(t));
  return buf;
}

string format_time(double seconds) {
  // The cast drops the fraction, so 61.9 becomes 61 and prints as 00:01:01.
  long long s = seconds > 0 ? static_cast<long long>(seconds) : 0;
  string out;
  out.sprintf("%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  return out;
}

string AbbreviatedTimeFormat(long long seconds) {
  long long s = seconds > 0 ? seconds : 0;
  long long days = s / 86400;
  string out;
  if (days > 0) {
    // For 90061 seconds: 1 day, 25 % 24 = 1 hour, 1501 % 60 = 1 minute and 1 second, giving
    // 1+01:01:01.
    out.sprintf("%lld+%02lld:%02lld:%02lld", days, (s / 3600) % 24, (s / 60) % 60, s % 60);
  } else {
    out.sprintf("%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  }
  return out;
}

namespace {
// Reads 1..maxDigits digits at p; returns the value or -1.
int digits(const char*& p, int maxDigits, int* count = nullptr) {
  int v = 0, n = 0;
  while (n < maxDigits && std::isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + (*p++ - '0');
    ++n;
  }
  if (count) *count = n;
  return n ? v : -1;
}

// mktime of a local date and time; -1 unless every field survived (no 02/30, no 25:00).
time_t makeLocal(int year, int mon, int day, int hh, int mm, int ss) {
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 59) {
    return -1;
  }
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // A negative value lets mktime decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // mktime normalises instead of refusing: 02/30 turns into a day in March. Comparing day and
  // month with the input exposes that.
  if (t == -1 || tm.tm_mday != day || tm.tm_mon != mon - 1) return -1;
  return t;
}

// The number of digits typed decides, not the value: 99 gives 1999 and 24 gives 2024, while one or
// three digits are refused.
int fullYear(int y, int ndigits) {
  if (ndigits == 4) return y;
  if (ndigits == 2) return y >= 69 ? 1900 + y : 2000 + y;
  return -1;
}

struct tm today() {
  time_t now = qv_time();
  struct tm tm;
  localtime_r(&now, &tm);
  return tm;
}
}  // namespace

time_t cvt_dateTime_to_utc(const char* text, const char* /*program*/) {
  if (!text) return -1;
  const char* p = text;
  while (*p == ' ') ++p;
  struct tm now = today();
  int year = now.tm_year + 1900, mon = now.tm_mon + 1, day = now.tm_mday;
  // Without a slash the date fields keep today's values; with one, month and day are replaced, and
  // the year only if a second slash follows.
  if (std::strchr(p, '/')) {
    mon = digits(p, 2);
    if (mon < 0 || *p++ != '/') return -1;
    day = digits(p, 2);
    if (day < 0) return -1;
    if (*p == '/') {
      ++p;
      int n = 0;
      int y = digits(p, 4, &n);
      year = fullYear(y, n);
      if (y < 0 || year < 0) return -1;
    }
    if (*p != ' ') return -1;
    while (*p == ' ') ++p;
  }
  int hh = digits(p, 2);
  if (hh < 0 || *p++ != ':') return -1;
  int n = 0;
  int mm = digits(p, 2, &n);
  // Minutes need both digits, so 10:5 is refused while 3:04 passes with a one-digit hour.
  if (mm < 0 || n != 2) return -1;
  while (*p == ' ') ++p;
  if (*p) return -1;
  return makeLocal(year, mon, day, hh, mm, 0);
}

time_t time_cvt(const char* text, int hh, int mm, int ss) {
  if (!text || !*text) return -1;
  const char* p = text;
  if (!std::strchr(p, '/')) {
    char* end = nullptr;
    long long v = std::strtoll(p, &end, 10);
    // end == p means no number was read, and a character left at end means trailing text, as in
    // 12x.
    if (end == p || *end || v < 0) return -1;
    return static_cast<time_t>(v);
  }
  int mon = digits(p, 2);
  if (mon < 0 || *p++ != '/') return -1;
  int day = digits(p, 2);
  if (day < 0 || *p++ != '/') return -1;
  int n = 0;
  int y = digits(p, 4, &n);
  int year = fullYear(y, n);
  if (y < 0 || year < 0 || *p) return -1;
  return makeLocal(year, mon, day, hh, mm, ss);
}

int get_start_date(const char* text, string* date) {
  if (text == nullptr) return -1;
  while (*text == ' ' || *text == '\t') ++text;
  size_t len = std::strlen(text);
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t')) --len;
  if (len == 0) return -1;
  int slashes = 0;
  size_t group = 0;  // digits in the current group
  for (size_t i = 0; i < len; i++) {
    if (text[i] >= '0' && text[i] <= '9') {
      group++;
    } else if (text[i] == '/' && group > 0) {
      slashes++;
      group = 0;
    } else {
      return -1;
    }
  }
  // The last group must hold digits too, which refuses a trailing slash; one slash, as in 11/14,
  // is refused for lack of a year.
  if (group == 0 || (slashes != 0 && slashes != 2)) return -1;
  if (date != nullptr) *date = string(text).substr(0, static_cast<int>(len));
  return 0;
}

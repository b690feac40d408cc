/*
 * Formats an error entry in strings sized by a measuring pass, then hands it to syslog, so long
 * texts are not cut by a fixed buffer here.
 */
#include "qvapi/log/ErrorLog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

int NorvoErrorLogText(char* buf, int size, const char* id, const char* source, int line, const char* version,
                      const char* text) {
  // The result is the full length even when size cuts the text, which lets a null buffer of size 0
  // measure.
  return std::snprintf(buf, static_cast<size_t>(size), "%s %s:%d %s: %s", id ? id : "", source ? source : "", line,
                       version ? version : "", text ? text : "");
}

void NorvoErrorLog(const char* id, const char* source, int line, const char* version, const char* fmt, ...) {
  std::string text;  // stays empty without a format
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The measuring pass uses up ap, so the second pass needs its own copy.
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    text.assign(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
  }
  int len = NorvoErrorLogText(nullptr, 0, id, source, line, version, text.c_str());
  std::string entry(static_cast<size_t>(len > 0 ? len : 0), '\0');
  NorvoErrorLogText(entry.data(), len + 1, id, source, line, version, text.c_str());
  // The text is data: never let it be read as a syslog format.
  syslog(LOG_DAEMON | LOG_ERR, "%s", entry.c_str());
}

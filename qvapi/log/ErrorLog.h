// The system error log (syslog, facility daemon): start-up refusals, daemon deaths and other
// events an administrator must see even when the daemon's own log is lost.
//
// Thread safety: thread-safe (syslog is).
#ifndef QV_LOG_ERRORLOG_H
#define QV_LOG_ERRORLOG_H

// Writes one entry: "<id> <source>:<line> <version>: <text>" at LOG_ERR. fmt is printf form.
void NorvoErrorLog(const char* id, const char* source, int line, const char* version, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Formats the entry NorvoErrorLog would send, without sending it. Returns the length.
int NorvoErrorLogText(char* buf, int size, const char* id, const char* source, int line, const char* version,
                      const char* text);

#endif

// The master's mails to the administrators: the obituary of a daemon that died, the "HELP!"
// mail of a daemon that exceeded its restart budget, and the general mail with the last
// lines of the master's own log. The log extracts are read in the process (no shell, no
// temporary file).
//
// Thread safety: stateless functions; thread-safe.
#ifndef QV_MASTER_MASTERMAIL_H
#define QV_MASTER_MASTERMAIL_H

#include "lib/string.h"

class Mailer;

// Appends "***** The last N lines of the "<name>" logfile follow: *****", the last N lines
// of logPath and the closing line. A log that cannot be read gives "Can't open <path>" in
// the mail and in the log; the mail is still sent.
void appendLogExtract(Mailer& m, const char* logPath, const char* title, int lines);

// The obituary body: the death line and the extract of the daemon's own log.
void buildObituary(Mailer& m, int waitStatus, const char* name, const char* host, const char* logPath, int lines);

// The HELP! body.
void buildExceededRestarts(Mailer& m, const char* host, int perHour, const char* name, bool terminated);

#endif

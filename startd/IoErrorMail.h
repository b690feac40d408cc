// The administrators' mail when the startd cannot write a step's status file: which log to
// read, and the body that quotes its last lines (read in the process: no "tail", no copy of
// the log, nothing to remove afterwards).
//
// Thread safety: thread-safe (no shared state).
#ifndef QV_STARTD_IOERRORMAIL_H
#define QV_STARTD_IOERRORMAIL_H

#include <sys/types.h>

#include "lib/string.h"

class Mailer;

// The log the mail quotes: the startd's own log for starterPid -1, else that starter's own
// log ("<starter log>.<pid>").
string ioErrorLog(const string& startdLog, const string& starterLog, pid_t starterPid);
// Fills the body: what failed on machine, that program is being drained, then the last lines
// of log (20 when lines is 0 or less) between their framing lines. A log that cannot be read
// is said so in the mail and logged.
void composeIoErrorMail(Mailer& m, const string& log, int lines, const string& machine, const string& program);

#endif

// The last lines of a log file, read in the process (no "tail" program, no temporary file).
//
// Thread safety: thread-safe (no shared state).
#ifndef QV_PROCESS_TAILLOG_H
#define QV_PROCESS_TAILLOG_H

#include <vector>

#include "lib/string.h"

class Mailer;

// Fills lines (cleared first) with the last n lines of path, oldest first, each with its
// line end (a last line without one is kept as it is). The file is read backwards from its
// end in blocks, so a large log costs only what is shown. Returns the number of lines, 0 for
// n <= 0 or an empty file, -errno when the file cannot be opened or read.
int tailLines(const char* path, int n, std::vector<string>& lines);

// Appends the last n lines of path to the mail's body, each as literal text. Returns the
// number of lines appended, or -errno when the file cannot be read (nothing appended; the
// caller says so in the mail and the log).
int tailLogIntoMail(Mailer& mailer, const char* path, int n);

#endif

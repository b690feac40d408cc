/*
 * Picks the log to quote for a failed status-file write and builds the mail body around its tail,
 * with the closing frame line written even when the log can't be read.
 */
#include "startd/IoErrorMail.h"

#include <string.h>

#include "qvapi/log/dprintf.h"
#include "qvapi/process/Mailer.h"
#include "qvapi/process/TailLog.h"

string ioErrorLog(const string& startdLog, const string& starterLog, pid_t starterPid) {
  // Any negative pid selects the startd's log, not just -1; pid 0 still yields a name ending in
  // ".0".
  if (starterPid < 0) return startdLog;
  return starterLog + "." + string(static_cast<int>(starterPid));
}

void composeIoErrorMail(Mailer& m, const string& log, int lines, const string& machine, const string& program) {
  if (lines <= 0) lines = 20;
  const char* slash = strrchr(log.c_str(), '/');
  // Only the wording uses the short name ("/var/log/StartLog" reads as "StartLog"); the tail call
  // and the error text keep the full path.
  string base = slash != nullptr ? string(slash + 1) : log;
  m.append_line("%s Error attempting to write a status file on \"%s\"\n", base.c_str(), machine.c_str());
  m.append_line("The %s daemon on \"%s\" is being drained.\n\n", program.c_str(), machine.c_str());
  m.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", lines, base.c_str());
  if (tailLogIntoMail(m, log.c_str(), lines) < 0) {
    dprintfx(D_ALWAYS, "Can't open %s, unable to append lines from %s\n", log.c_str(), log.c_str());
    m.append_line("Can't open %s, unable to append lines from %s\n", log.c_str(), log.c_str());
  }
  m.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", lines, base.c_str());
}

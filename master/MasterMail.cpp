/*
 * Builds the text of the master's mails piece by piece on a Mailer that the caller supplies;
 * nothing here sends it. buildObituary writes the line on the death and then has appendLogExtract
 * add the end of the daemon's log.
 */
#include "master/MasterMail.h"

#include <string.h>

#include <vector>

#include "master/MasterRules.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/Mailer.h"
#include "qvapi/process/TailLog.h"

void appendLogExtract(Mailer& m, const char* logPath, const char* title, int lines) {
  m.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines, title);
  std::vector<string> got;
  if (tailLines(logPath, lines, got) < 0) {
    dprintfx(D_ALWAYS, "Can't open %s\n", logPath);
    m.append_line("Can't open %s\n", logPath);
  } else {
    // Log text goes in through append, since append_line would read a percent sign in it as a
    // format.
    for (const string& l : got) m.append(l.c_str());
  }
  m.append_line("\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n", lines, title);
}

void buildObituary(Mailer& m, int waitStatus, const char* name, const char* host, const char* logPath, int lines) {
  // A signal number of 0 means no signal ended the daemon, so its exit status is reported.
  if (deathSignal(waitStatus) != 0)
    m.append_line("\"%s\" on \"%s\" died due to signal %d\n\n", name, host, deathSignal(waitStatus));
  else
    m.append_line("\"%s\" on \"%s\" exited with status %d\n\n", name, host, exitStatusOf(waitStatus));
  appendLogExtract(m, logPath, name, lines);
}

void buildExceededRestarts(Mailer& m, const char* host, int perHour, const char* name, bool terminated) {
  m.append_line("HELP!\n\n");
  m.append_line("The Qorva_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n", host, perHour, name);
  if (terminated) m.append_line("Qorvane will be terminated.\n");
}

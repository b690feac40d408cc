// LocalMailer: sends a message through the local mail program (MAIL_PROGRAM).
//
// The program runs without a shell as [program, "-oi", "--", recipient...] and reads the
// message on its standard input: a "To:" line, a "Subject:" line, a blank line and the body.
// "-oi" keeps a body line holding a lone "." from ending the message; "--" ends the options,
// so even a recipient that slipped past the checks could not be taken as one. The mail
// program's output is copied into the log.
//
// Thread safety: needs external locking (see Mailer); setProgram() is for start-up and
// reconfiguration.
#ifndef QV_PROCESS_LOCALMAILER_H
#define QV_PROCESS_LOCALMAILER_H

#include "lib/string.h"
#include "qvapi/process/Mailer.h"

class LocalMailer : public Mailer {
 public:
  // program: the mail program's path; null = the process-wide setting (setProgram).
  explicit LocalMailer(const char* program = nullptr);

  // Runs the mail program and waits for it. 0 sent (the program exited 0); -1 when there is
  // no valid recipient, the program could not be started, or it failed (logged).
  int send() override;

  // The process-wide mail program (the configuration's MAIL_PROGRAM); "/usr/sbin/sendmail"
  // until set.
  static void setProgram(const char* path);
  static string program();

  // The message text send() writes on the program's standard input.
  string message() const;

 private:
  string program_;
};

#endif

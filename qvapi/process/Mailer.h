// Mailer: one mail message, built line by line and sent once.
//
// initialize(recipients, sender, subject) takes the recipients as one text split at blanks.
// Each must be made of letters, digits and "._@+-" and must not begin with "-": anything
// else (an option such as "-oX", a shell character, a header line) is dropped with a log line,
// so no text a user controls can become an option or a header of the mail program. sender
// names the host the mail concerns (the job's submitting host); when it is not empty, a
// recipient without "@" is addressed at that host. CR and LF are removed from the subject,
// so it stays one header line.
//
// Thread safety: needs external locking (one mailer per message, used by one thread).
#ifndef QV_PROCESS_MAILER_H
#define QV_PROCESS_MAILER_H

#include <vector>

#include "lib/string.h"

class Mailer {
 public:
  Mailer() = default;
  virtual ~Mailer() = default;
  Mailer(const Mailer&) = delete;
  Mailer& operator=(const Mailer&) = delete;

  // Starts a new message. Returns the number of recipients kept (0 when none is valid:
  // send() will then refuse).
  virtual int initialize(const char* recipients, const char* sender, const char* subject);
  // Appends formatted text to the body as it is (the format gives any line end). Returns
  // the body's length.
  int append_line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Appends text literally, never as a format.
  int append(const char* text);
  // Hands the message on. >= 0 sent, < 0 failure (logged).
  virtual int send() = 0;

  const std::vector<string>& recipients() const { return recipients_; }
  const string& subject() const { return subject_; }
  const string& body() const { return body_; }

  // Splits text at blanks into out (cleared first), qualifying bare names with host (when
  // not empty) and dropping invalid ones with a log line. Returns how many were dropped.
  static int parseRecipients(const char* text, const char* host, std::vector<string>& out);
  // Whether one recipient (after qualification) is acceptable.
  static bool validRecipient(const char* name);
  // subject without CR or LF.
  static string cleanSubject(const char* subject);

 protected:
  std::vector<string> recipients_;
  string subject_;
  string body_;
};

#endif

/*
 * Builds a mail message in memory: initialize filters the recipients and subject, and the append
 * calls then extend the body. Sending is left to a derived class. Call initialize first, since it
 * discards any body text added earlier.
 */
#include "qvapi/process/Mailer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qvapi/base/strformat.h"
#include "qvapi/log/dprintf.h"

int Mailer::initialize(const char* recipients, const char* sender, const char* subject) {
  body_.clear();
  subject_ = cleanSubject(subject);
  parseRecipients(recipients, sender, recipients_);
  return static_cast<int>(recipients_.size());
}

int Mailer::append_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  body_ += vformatText(fmt, ap);
  va_end(ap);
  return body_.length();
}

int Mailer::append(const char* text) {
  if (text != nullptr) body_ += text;
  return body_.length();
}

bool Mailer::validRecipient(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '-') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::strchr("._@+-", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

int Mailer::parseRecipients(const char* text, const char* host, std::vector<string>& out) {
  out.clear();
  int dropped = 0;
  const char* p = text ? text : "";
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    // Only trailing blanks give an empty word; p is then at the terminator, so the loop ends.
    if (p == start) continue;
    string name(start, static_cast<int>(p - start));
    if (host != nullptr && host[0] != '\0' && name.find('@') < 0) {
      name += '@';
      name += host;
    }
    // Checked after host is added, so a bad character in host drops the name too. With host "h1",
    // "bob -x" keeps "bob@h1", rejects "-x@h1" and returns 1.
    if (validRecipient(name.c_str())) {
      out.push_back(name);
    } else {
      ++dropped;
      dprintfx(D_ALWAYS, "Mailer: recipient \"%s\" is not a valid mail address; dropped\n", name.c_str());
    }
  }
  return dropped;
}

string Mailer::cleanSubject(const char* subject) {
  string out;
  for (const char* p = subject ? subject : ""; *p != '\0'; ++p) {
    // Line ends vanish with no space in their place: "a", CR, LF, "b" becomes "ab".
    if (*p != '\r' && *p != '\n') out += *p;
  }
  return out;
}

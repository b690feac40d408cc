// An error a program explains to its user or its log: a code, a severity (0 informational,
// 1 error), a text and the error that caused it. Some paths throw a QvError* and catch it
// further up the same program; the catcher explains and deletes it.
//
// Thread safety: needs external locking; normally owned by the thread that made it.
#ifndef QV_BASE_QVERROR_H
#define QV_BASE_QVERROR_H

#include "lib/string.h"

class QvError {
 public:
  static constexpr int kInformational = 0;
  static constexpr int kError = 1;

  // fmt is printf form. next (owned; may be null) is the error underneath this one.
  QvError(int code, int severity, QvError* next, const char* fmt, ...) __attribute__((format(printf, 5, 6)));
  QvError(const QvError&) = delete;
  QvError& operator=(const QvError&) = delete;
  virtual ~QvError();

  int code() const { return code_; }
  int severity() const { return severity_; }
  const string& text() const { return text_; }
  const QvError* next() const { return next_; }

  // Logs the text of this error and of each error underneath whose severity is at least
  // minSeverity (D_ALWAYS), outermost first. Returns the number logged.
  int explain(int minSeverity) const;
  // Appends the texts of the whole chain, outermost first, to out. Returns the number appended.
  int explainTo(string& out, int minSeverity) const;

 private:
  int code_;
  int severity_;
  string text_;
  QvError* next_;
};

// Explains err into destination (appending) when destination is given, else into the log.
// Returns the number of texts explained.
int qv_error(const QvError* err, string* destination);

#endif

#include "qvapi/base/QvError.h"

#include <cstdarg>
#include <cstdio>

#include "qvapi/base/LogSink.h"
#include "qvapi/base/strformat.h"

QvError::QvError(int code, int severity, QvError* next, const char* fmt, ...)
    : code_(code), severity_(severity), next_(next) {
  if (fmt == nullptr) return;  // no text
  va_list ap;
  va_start(ap, fmt);
  text_ = vformatText(fmt, ap);
  va_end(ap);
}

QvError::~QvError() {
  // Iterative, so a long chain cannot exhaust the stack.
  QvError* e = next_;
  next_ = nullptr;
  while (e) {
    QvError* below = e->next_;
    e->next_ = nullptr;
    delete e;
    e = below;
  }
}

int QvError::explainTo(string& out, int minSeverity) const {
  int n = 0;
  for (const QvError* e = this; e; e = e->next_) {
    if (e->severity_ < minSeverity) continue;
    out += e->text_;
    ++n;
  }
  return n;
}

int QvError::explain(int minSeverity) const {
  int n = 0;
  for (const QvError* e = this; e; e = e->next_) {
    if (e->severity_ < minSeverity) continue;
    // Each error is a line of the log of its own, whether or not its text ends one.
    if (e->text_.length() > 0 && e->text_[e->text_.length() - 1] != '\n')
      qv_log(1, (e->text_ + "\n").c_str());
    else
      qv_log(1, e->text_.c_str());
    ++n;
  }
  return n;
}

int qv_error(const QvError* err, string* destination) {
  if (!err) return 0;
  return destination ? err->explainTo(*destination, QvError::kInformational) : err->explain(QvError::kInformational);
}

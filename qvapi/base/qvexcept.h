// Fatal errors. qvexcept() reports an impossible state and ends the program with a core
// (abort), so the master's obituary has something to show. Unit tests call
// qvapi_testing::throwOnExcept() once; from then on qvexcept throws QvExcept instead, so a
// test can check that a fault is caught without dying.
//
// Thread safety: thread-safe. The reporter hook is set once, before threads start.
#ifndef QV_BASE_QVEXCEPT_H
#define QV_BASE_QVEXCEPT_H

#include "lib/string.h"

// What qvexcept throws in unit tests.
struct QvExcept {
  string text;
  string source;
  int line;
};

// Logs "<program>: EXCEPTION: <text> (<source>:<line>)" on D_ALWAYS and to the system error
// log, flushes, and aborts (or throws QvExcept after throwOnExcept()).
[[noreturn]] void qvexcept(const char* text, const char* source, int line);

// qv_assert(cond, text): a broken invariant is fatal.
#define qv_assert(cond, text)                          \
  do {                                                 \
    if (!(cond)) qvexcept((text), __FILE__, __LINE__); \
  } while (0)

// The logging layer sits above this one; it installs the function that writes the exception
// line to the logs and the system error log. Without one the line goes to stderr.
using QvExceptReporter = void (*)(const char* line);
void qvexcept_set_reporter(QvExceptReporter reporter);

// The program name put before "EXCEPTION:" (default "qorvane"); set once at start-up.
void qvexcept_set_program(const char* name);
const char* qvexcept_program();

namespace qvapi_testing {
// From now on qvexcept throws QvExcept rather than aborting. Tests only.
void throwOnExcept();
}  // namespace qvapi_testing

#endif

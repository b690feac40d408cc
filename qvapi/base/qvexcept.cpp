/*
 * Formats the fatal line, hands it to the installed reporter or stderr, then throws or aborts. The
 * hook and the throw switch are atomics, while the program name is a plain buffer that must be set
 * before other threads can report.
 */
#include "qvapi/base/qvexcept.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<QvExceptReporter> g_reporter{nullptr};
std::atomic<bool> g_throw{false};
char g_program[64] = "qorvane";
}  // namespace

void qvexcept_set_reporter(QvExceptReporter reporter) { g_reporter.store(reporter); }

void qvexcept_set_program(const char* name) {
  std::snprintf(g_program, sizeof g_program, "%s", name && *name ? name : "qorvane");
}

const char* qvexcept_program() { return g_program; }

void qvexcept(const char* text, const char* source, int line) {
  if (!text) text = "";
  if (!source) source = "";
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s: EXCEPTION: %s (%s:%d)\n", g_program, text, source, line);
  if (QvExceptReporter r = g_reporter.load()) {
    r(buf);
  } else {
    std::fputs(buf, stderr);
  }
  // abort need not flush stdio buffers, so pending output of all streams is written first.
  std::fflush(nullptr);
  if (g_throw.load()) throw QvExcept{string(text), string(source), line};
  std::abort();
}

namespace qvapi_testing {
void throwOnExcept() { g_throw.store(true); }
}  // namespace qvapi_testing

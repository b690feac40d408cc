/*
 * Holds the sink in one atomic pointer; qv_log loads it once, so the pointer tested is the one
 * called.
 */
#include "qvapi/base/LogSink.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<QvLogSink> g_sink{nullptr};
}

void qv_set_log_sink(QvLogSink sink) { g_sink.store(sink); }

void qv_log(uint64_t mask, const char* text) {
  if (!text) return;
  if (QvLogSink s = g_sink.load()) {
    s(mask, text);
  } else if (mask & 1) {  // D_ALWAYS
    std::fputs(text, stderr);
  }
}

// Where this layer's own messages go. The logging layer sits above this one and installs its
// dprintfx here when it is linked in; without it, D_ALWAYS messages go to standard error.
//
// Thread safety: thread-safe; the sink is installed once, before threads start.
#ifndef QV_BASE_LOGSINK_H
#define QV_BASE_LOGSINK_H

#include <cstdint>

using QvLogSink = void (*)(uint64_t mask, const char* text);
void qv_set_log_sink(QvLogSink sink);
// Writes text (already formatted) on the debug mask.
void qv_log(uint64_t mask, const char* text);

#endif

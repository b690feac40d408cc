// The "-v" version line every program prints: catalogue message 1/1 with the program name,
// release, build level, build date, platform and protocol version.
//
// Thread safety: thread-safe.
#ifndef QV_LOG_VERSIONLINE_H
#define QV_LOG_VERSIONLINE_H

// Prints the line on D_ALWAYS without a time header. date and os replace the build's own
// texts when given (qvstatus has fixed ones).
void printVersionLine(const char* program, const char* date = nullptr, const char* os = nullptr);

#endif

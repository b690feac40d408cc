// printf into a string, with no limit on the length of the result.
//
// Thread safety: thread-safe (reentrant calls only).
#ifndef QV_BASE_STRFORMAT_H
#define QV_BASE_STRFORMAT_H

#include <cstdarg>

#include "lib/string.h"

// The text that printf would write for fmt and its arguments, however long. A null fmt, or
// one that printf refuses (a bad conversion), gives the empty string.
string formatText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same over a va_list; ap is left as vsnprintf leaves it (the caller still va_ends it).
string vformatText(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

#endif

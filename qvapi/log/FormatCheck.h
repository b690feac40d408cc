// Checks that two printf formats take compatible arguments, so a translated message can be
// given the arguments meant for its default text.
//
// Thread safety: pure functions.
#ifndef QV_LOG_FORMATCHECK_H
#define QV_LOG_FORMATCHECK_H

#include <string>

// The argument kinds of fmt by position ("is" = int then char*), or false when fmt cannot be
// used safely: a bad conversion, %n, a mix of "%1$" and plain conversions, or a gap in the
// positions.
bool format_argument_kinds(const char* fmt, std::string& kinds);

// Whether candidate may be used with arguments meant for reference: every argument it reads
// is one reference reads, of the same kind.
bool format_compatible(const char* candidate, const char* reference);

#endif

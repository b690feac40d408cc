// Small text and number helpers every program uses.
//
// Thread safety: all functions are thread-safe (no shared state).
#ifndef QV_LIB_TEXTUTIL_H
#define QV_LIB_TEXTUTIL_H

#include <cstdint>

#include "lib/string.h"

// strcmp that takes null for either side; null sorts before every text, two nulls are equal.
int strcmpx(const char* a, const char* b);
// Case-insensitive (ASCII) strcmp, null-safe as strcmpx.
int stricmp(const char* a, const char* b);
// A malloc'ed copy that the caller frees with free(); null for null (or when out of memory).
char* strdupx(const char* s);
// v narrowed to int, clamped to [INT_MIN, INT_MAX] instead of wrapping.
int i64toi32(int64_t v);
// Compares two strings without regard to case: negative, 0 or positive.
int CmpNoCase(const string& a, const string& b);

#endif

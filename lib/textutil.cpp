/*
 * Null-tolerant C string helpers and a clamping integer conversion, none of which keeps state
 * between calls.
 */
#include "lib/textutil.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

int strcmpx(const char* a, const char* b) {
  // With a null a and a text b this gives 0 - 1 = -1.
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  return std::strcmp(a, b);
}

int stricmp(const char* a, const char* b) {
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  for (;; ++a, ++b) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be.
    int ca = std::tolower(static_cast<unsigned char>(*a));
    int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

char* strdupx(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

int i64toi32(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int CmpNoCase(const string& a, const string& b) { return stricmp(a.c_str(), b.c_str()); }

/*
 * Reduces a printf format to a string with one letter per argument, so that two formats can be
 * compared by what they would read from the argument list. format_argument_kinds() parses each
 * conversion, using readPosition() for "N$" and kindOf() for the letter, and collects the letters
 * by position; format_compatible() then compares two such strings. For example, "%2$s %1$d" and
 * "%d %s" both give "is".
 */
#include "qvapi/log/FormatCheck.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {
// Kinds: i int, l long, L long long / intmax / size, d double, D long double, s char*,
// w wchar_t*, p pointer.
char kindOf(const std::string& length, char conv) {
  switch (conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'c':
      if (length == "l") return conv == 'c' ? 'i' : 'l';
      if (length == "ll" || length == "q" || length == "j" || length == "z" || length == "t") return 'L';
      // Variadic calls promote char and short to int, so these lengths read the same argument.
      if (length.empty() || length == "h" || length == "hh") return 'i';
      return 0;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (length == "L") return 'D';
      if (length.empty() || length == "l") return 'd';
      return 0;
    case 's':
      if (length.empty()) return 's';
      if (length == "l") return 'w';
      return 0;
    case 'p': return length.empty() ? 'p' : 0;
    default: return 0;  // %n and anything unknown
  }
}

// Reads "N$" at p; returns N (>0) and moves p past it, or 0 leaving p alone.
int readPosition(const char*& p) {
  const char* q = p;
  if (!std::isdigit(static_cast<unsigned char>(*q)) || *q == '0') return 0;
  long n = 0;
  while (std::isdigit(static_cast<unsigned char>(*q))) {
    n = n * 10 + (*q - '0');
    // Bounds n before it can overflow. The digits may still prove to be a width, so "%2000d" is
    // refused here as well.
    if (n > 1000) return -1;
    ++q;
  }
  if (*q != '$') return 0;
  p = q + 1;
  return static_cast<int>(n);
}
}  // namespace

bool format_argument_kinds(const char* fmt, std::string& kinds) {
  kinds.clear();
  if (!fmt) return false;
  std::map<int, char> byPos;
  int sequential = 0;
  bool positional = false, plain = false;
  auto use = [&](int pos, char kind) {
    auto [it, fresh] = byPos.emplace(pos, kind);
    // A position may be used twice, as in "%1$d %1$d", but only with one kind.
    return fresh || it->second == kind;
  };
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    int pos = readPosition(p);
    if (pos < 0) return false;
    if (pos > 0)
      positional = true;
    else
      plain = true;
    while (*p && std::strchr("-+ #0'I", *p)) ++p;
    // Width and precision, each possibly '*' or '*N$'.
    for (int part = 0; part < 2; ++part) {
      if (part == 1) {
        if (*p != '.') break;
        ++p;
      }
      if (*p == '*') {
        ++p;
        int wpos = readPosition(p);
        if (wpos < 0) return false;
        if (wpos > 0) {
          positional = true;
          if (!use(wpos, 'i')) return false;
        } else {
          plain = true;
          // The star's int comes before the value in the argument list: "%*d" gives "ii".
          if (!use(++sequential, 'i')) return false;
        }
      } else {
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
      }
    }
    std::string length;
    while (*p && std::strchr("hlLqjzt", *p)) length += *p++;
    // The format ended inside a conversion, as "50%" does.
    if (!*p) return false;
    char kind = kindOf(length, *p);
    if (!kind) return false;
    if (!use(pos > 0 ? pos : ++sequential, kind)) return false;
  }
  if (positional && plain) return false;
  int expect = 1;
  for (const auto& [pos, kind] : byPos) {
    if (pos != expect++) return false;  // a gap: the skipped argument's type is unknown
    kinds += kind;
  }
  return true;
}

bool format_compatible(const char* candidate, const char* reference) {
  std::string mine, theirs;
  if (!format_argument_kinds(candidate, mine) || !format_argument_kinds(reference, theirs)) return false;
  // Reading fewer arguments is allowed: "i" fits "is", while "s" does not.
  return theirs.compare(0, mine.size(), mine) == 0;
}

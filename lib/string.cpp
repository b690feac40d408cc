/*
 * Implements a string that keeps short text in an inline buffer and longer text in a heap block it
 * owns, with len_ as the length and a zero byte after the text. Copies go through assign, appends
 * grow through reserve, and sprintf, strip and replace build a temporary and move it in. The other
 * constructors delegate to the default one first, because assign and move assignment test onHeap()
 * on the object they fill.
 */
#include "lib/string.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <utility>

string::string() : len_(0) {
  buf_[0] = '\0';
  buf_[kInline - 1] = 0;
}

static_assert(sizeof(string) == 24 && alignof(string) == alignof(char*), "a heap pointer lies on a word boundary");

string::string(const char* s) : string() {
  if (s) assign(s, static_cast<int>(std::strlen(s)));
}

string::string(const char* s, int len) : string() {
  if (s && len > 0) assign(s, len);
}

string::string(const string& s) : string() { assign(s.data(), s.len_); }

string::string(string&& s) noexcept : string() { *this = std::move(s); }

string::string(int v) : string() { sprintf("%d", v); }
string::string(long v) : string() { sprintf("%ld", v); }
string::string(unsigned long long v) : string() { sprintf("%llu", v); }
string::string(double v) : string() { sprintf("%.17g", v); }

string::~string() {
  if (onHeap()) delete[] heapPtr();
}

string& string::operator=(const string& s) {
  if (this != &s) assign(s.data(), s.len_);
  return *this;
}

string& string::operator=(string&& s) noexcept {
  if (this == &s) return *this;
  if (s.onHeap()) {
    if (onHeap()) delete[] heapPtr();
    setHeap(s.heapPtr(), s.cap());
    len_ = s.len_;
    // The block now belongs to this string; s must let go of it or both destructors would free it.
    s.setInline();
  } else {
    assign(s.data(), s.len_);
    s.clear();
  }
  return *this;
}

string& string::operator=(const char* s) {
  if (!s) {
    clear();
    return *this;
  }
  // s may point into our own buffer.
  string tmp(s);
  return *this = std::move(tmp);
}

void string::reserve(int len) {
  int had = cap();
  if (len <= had) return;
  // At least doubles, so a run of one-character appends seldom reallocates: from 40, a need of 41
  // gives 80 and a need of 100 gives 100. The capacity leaves out the terminator, hence the extra
  // byte below.
  int cap = had * 2 > len ? had * 2 : len;
  char* p = new char[cap + 1];
  std::memcpy(p, data(), len_ + 1);
  if (onHeap()) delete[] heapPtr();
  setHeap(p, cap);
}

void string::assign(const char* s, int len) {
  if (len <= kInline - 1) {
    if (onHeap()) {
      // s may point into the heap block about to be freed, so the text is saved before the switch
      // to the inline buffer.
      char tmp[kInline];
      std::memcpy(tmp, s, len);
      char* old = heapPtr();
      setInline();
      delete[] old;
      std::memcpy(buf_, tmp, len);
    } else {
      std::memmove(buf_, s, len);
    }
  } else {
    if (len > cap()) {
      char* p = new char[len + 1];
      // Copied before the old block is freed, since s may lie inside it.
      std::memcpy(p, s, len);
      if (onHeap()) delete[] heapPtr();
      setHeap(p, len);
    } else {
      std::memmove(data(), s, len);
    }
  }
  len_ = len;
  data()[len_] = '\0';
}

string& string::operator+=(const string& s) {
  // Appending to itself needs a copy: the memcpy below takes the terminator too, so source and
  // target would overlap at that byte.
  if (&s == this) {
    string copy(s);
    return *this += copy;
  }
  reserve(len_ + s.len_);
  std::memcpy(data() + len_, s.data(), s.len_ + 1);
  len_ += s.len_;
  return *this;
}

string& string::operator+=(const char* s) {
  if (!s) return *this;
  // s may point into this string's buffer, which reserve() can free.
  string tmp(s);
  return *this += tmp;
}

string& string::operator+=(char c) {
  reserve(len_ + 1);
  data()[len_++] = c;
  data()[len_] = '\0';
  return *this;
}

string& string::operator+=(int v) { return *this += string(v); }

string operator+(const string& a, const string& b) {
  string r(a);
  r += b;
  return r;
}
string operator+(const string& a, const char* b) {
  string r(a);
  r += b;
  return r;
}
string operator+(const char* a, const string& b) {
  string r(a);
  r += b;
  return r;
}
string operator+(const string& a, int v) {
  string r(a);
  r += string(v);
  return r;
}
string operator+(const string& a, long v) {
  string r(a);
  r += string(v);
  return r;
}

void string::clear() {
  if (onHeap()) delete[] heapPtr();
  setInline();
}

string& string::strip() {
  int b = 0, e = len_;
  while (b < e && std::isspace(static_cast<unsigned char>(data()[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(data()[e - 1]))) --e;
  if (b != 0 || e != len_) {
    string tmp(data() + b, e - b);
    *this = std::move(tmp);
  }
  return *this;
}

// Cuts at the last c and drops c itself: "a.b.c" cut at '.' gives "a.b". Without c the text stays
// as it is.
string& string::strtrunc(char c) {
  int i = rfind(c);
  if (i >= 0) {
    len_ = i;
    data()[len_] = '\0';
  }
  return *this;
}

string string::substr(int pos, int n) const {
  if (pos < 0) pos = 0;
  if (pos >= len_) return string();
  // A negative n means up to the end: substr(2, -1) of "abcd" is "cd".
  if (n < 0 || pos + n > len_) n = len_ - pos;
  return string(data() + pos, n);
}

// Cuts to n characters, and with pad also fills up to n with spaces: for n = 4, "abcdef" becomes
// "abcd" and "ab" gains two spaces.
string& string::margin(int n, bool pad) {
  if (n < 0) n = 0;
  if (len_ > n) {
    len_ = n;
    data()[len_] = '\0';
  }
  while (pad && len_ < n) *this += ' ';
  return *this;
}

int string::replace(const char* from, const char* to) {
  if (!from || !*from) return 0;
  if (!to) to = "";
  int flen = static_cast<int>(std::strlen(from));
  string out;
  int count = 0, i = 0;
  while (i < len_) {
    if (i + flen <= len_ && std::memcmp(data() + i, from, flen) == 0) {
      // The scan goes on after the match in the old text, so inserted text is not searched again:
      // "a" to "aa" turns "aba" into "aabaa" and returns 2.
      out += to;
      i += flen;
      ++count;
    } else {
      out += data()[i++];
    }
  }
  if (count) *this = std::move(out);
  return count;
}

string& string::plus(int k) {
  for (int i = 0; i < len_; ++i) data()[i] = static_cast<char>(data()[i] + k);
  return *this;
}

int string::find(char c, int from) const {
  for (int i = from < 0 ? 0 : from; i < len_; ++i)
    if (data()[i] == c) return i;
  return -1;
}

int string::find(const char* s, int from) const {
  if (!s) return -1;
  if (from < 0) from = 0;
  // from == len_ is allowed and searches the empty rest, where only an empty s matches.
  if (from > len_) return -1;
  const char* p = std::strstr(data() + from, s);
  return p ? static_cast<int>(p - data()) : -1;
}

int string::rfind(char c) const {
  for (int i = len_ - 1; i >= 0; --i)
    if (data()[i] == c) return i;
  return -1;
}

bool string::startsWith(const char* prefix) const {
  return prefix && std::strncmp(data(), prefix, std::strlen(prefix)) == 0;
}

string& string::toLower() {
  for (int i = 0; i < len_; ++i) data()[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(data()[i])));
  return *this;
}

string& string::toUpper() {
  for (int i = 0; i < len_; ++i) data()[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(data()[i])));
  return *this;
}

int string::sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf, which only measures, uses up ap, so the second pass needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    clear();
    return -1;
  }
  // Formatting into a temporary lets an argument point into this string's own text, which stays
  // intact until the move.
  string tmp;
  tmp.reserve(n);
  std::vsnprintf(tmp.data(), n + 1, fmt, ap2);
  va_end(ap2);
  tmp.len_ = n;
  *this = std::move(tmp);
  return n;
}

std::ostream& operator<<(std::ostream& os, const string& s) { return os.write(s.c_str(), s.length()); }

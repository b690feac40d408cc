// The library's own string: a byte string with a 20-byte inline buffer (up to 19 characters
// live inline, longer ones on the heap; the buffer holds the heap pointer and its capacity
// then) and an int length, 24 bytes in all. Always NUL-terminated. It keeps a pointer's
// alignment: a heap pointer stored at a 4-byte boundary is invisible to a leak checker that
// scans memory a word at a time, which then reports live buffers as leaked.
//
// Thread safety: a value type; needs external locking when shared.
#ifndef QV_LIB_STRING_H
#define QV_LIB_STRING_H

#include <cstddef>
#include <cstring>
#include <iosfwd>

class string {
 public:
  static constexpr int kInline = 20;

  string();
  string(const char* s);  // null = ""
  string(const char* s, int len);
  string(const string& s);
  string(string&& s) noexcept;
  explicit string(int v);
  explicit string(long v);
  explicit string(unsigned long long v);
  explicit string(double v);  // "%.17g": a double survives the text round trip
  // Not virtual: nothing derives from it, and a vtable pointer would add 8 bytes to every
  // string of every record.
  ~string();

  string& operator=(const string& s);
  string& operator=(string&& s) noexcept;
  string& operator=(const char* s);
  string& operator+=(const string& s);
  string& operator+=(const char* s);
  string& operator+=(char c);
  string& operator+=(int v);

  friend string operator+(const string& a, const string& b);
  friend string operator+(const string& a, const char* b);
  friend string operator+(const char* a, const string& b);
  // Appends the number's decimal text. Without these, "s + 3" would compile as pointer
  // arithmetic through the conversion to const char*.
  friend string operator+(const string& a, int v);
  friend string operator+(const string& a, long v);

  // Unchecked outside 0..length()-1 except that [length()] is the terminating NUL.
  char& operator[](int i) { return data()[i]; }
  const char& operator[](int i) const { return data()[i]; }

  const char* c_str() const { return data(); }
  operator const char*() const { return data(); }
  int length() const { return len_; }
  bool empty() const { return len_ == 0; }

  void clear();
  // Removes leading and trailing white space.
  string& strip();
  // Drops the last part starting at the last occurrence of c (the whole text when c is absent
  // stays as it is).
  string& strtrunc(char c);
  // [pos, pos+n) clamped to the string; n < 0 means to the end.
  string substr(int pos, int n = -1) const;
  // Keeps at most n characters; pads with blanks to n when pad is set.
  string& margin(int n, bool pad = false);
  // Replaces every occurrence of from by to; returns the number of replacements.
  int replace(const char* from, const char* to);
  // Adds k to every byte.
  string& plus(int k);
  // Index of the first c at or after from, or -1.
  int find(char c, int from = 0) const;
  int find(const char* s, int from = 0) const;
  int rfind(char c) const;
  bool startsWith(const char* prefix) const;
  string& toLower();
  string& toUpper();

  // sprintf into this string; returns the length.
  int sprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  friend bool operator==(const string& a, const string& b) {
    return a.len_ == b.len_ && std::memcmp(a.data(), b.data(), a.len_) == 0;
  }
  friend bool operator==(const string& a, const char* b) { return std::strcmp(a.data(), b ? b : "") == 0; }
  friend bool operator!=(const string& a, const string& b) { return !(a == b); }
  friend bool operator!=(const string& a, const char* b) { return !(a == b); }
  friend bool operator<(const string& a, const string& b) { return std::strcmp(a.data(), b.data()) < 0; }

 private:
  void assign(const char* s, int len);
  void reserve(int len);  // capacity for len characters + NUL, keeps contents
  // The last inline byte tells the forms apart: an inline string keeps it 0 (it is the NUL
  // of a string of kInline - 1 characters, and nothing else uses it), a heap one 1.
  bool onHeap() const { return buf_[kInline - 1] != 0; }
  char* heapPtr() const {
    char* p;
    std::memcpy(&p, buf_, sizeof p);
    return p;
  }
  int cap() const {
    if (!onHeap()) return kInline - 1;
    int c;
    std::memcpy(&c, buf_ + sizeof(char*), sizeof c);
    return c;
  }
  // Takes p (new[], room for cap characters and the NUL) as the buffer; the old heap buffer
  // is the caller's to free.
  void setHeap(char* p, int cap) {
    std::memcpy(buf_, &p, sizeof p);
    std::memcpy(buf_ + sizeof(char*), &cap, sizeof cap);
    buf_[kInline - 1] = 1;
  }
  // Back to the inline form, empty (the heap buffer is the caller's to free).
  void setInline() {
    buf_[kInline - 1] = 0;
    buf_[0] = '\0';
    len_ = 0;
  }
  char* data() { return onHeap() ? heapPtr() : buf_; }
  const char* data() const { return onHeap() ? heapPtr() : buf_; }

  // Inline: the characters and their NUL. Heap: the buffer's pointer, then its capacity (usable
  // characters, without the NUL), copied in and out.
  alignas(char*) char buf_[kInline];
  int len_;
};

std::ostream& operator<<(std::ostream& os, const string& s);

#endif

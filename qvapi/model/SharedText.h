// SharedText: a text member of a record that a queue holds many thousands of, one pointer
// wide. An empty text holds nothing; a set one points at an immutable, counted copy that every
// SharedText of the process with the same characters shares (the class, group, shell,
// directories and host names that 100,000 queued jobs repeat are each kept once). It reads as
// the library's string (a const string& view, the usual const members and comparisons);
// writing (assignment, +=, clear) replaces what it points at and never changes a text another
// record reads.
//
// Thread safety: a SharedText needs external locking as the owning record's other members do.
// The shared copies and the table that finds them are thread-safe: records of different
// threads may share a copy and set, copy and drop their texts at the same time.
#ifndef QV_MODEL_SHAREDTEXT_H
#define QV_MODEL_SHAREDTEXT_H

#include <atomic>
#include <cstddef>

#include "lib/string.h"

class SharedText {
 public:
  SharedText() = default;
  SharedText(const char* s) { assign(s, s ? static_cast<int>(std::strlen(s)) : 0); }  // null = ""
  explicit SharedText(const string& s) { assign(s.c_str(), s.length()); }
  SharedText(const SharedText& o) : b_(o.b_) { hold(b_); }
  SharedText(SharedText&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  ~SharedText() { drop(b_); }

  SharedText& operator=(const SharedText& o);
  SharedText& operator=(SharedText&& o) noexcept;
  SharedText& operator=(const string& s);
  SharedText& operator=(const char* s);

  // The text, as a string that stays good until this SharedText is next written or goes.
  const string& str() const { return b_ ? b_->text : empty_string(); }
  operator const string&() const { return str(); }
  const char* c_str() const { return str().c_str(); }
  int length() const { return b_ ? b_->text.length() : 0; }
  bool empty() const { return b_ == nullptr; }
  const char& operator[](int i) const { return str()[i]; }

  int find(char c, int from = 0) const { return str().find(c, from); }
  int find(const char* s, int from = 0) const { return str().find(s, from); }
  int rfind(char c) const { return str().rfind(c); }
  bool startsWith(const char* prefix) const { return str().startsWith(prefix); }
  string substr(int pos, int n = -1) const { return str().substr(pos, n); }

  void clear() {
    drop(b_);
    b_ = nullptr;
  }
  SharedText& operator+=(const string& s);
  SharedText& operator+=(const char* s);
  SharedText& operator+=(char c);

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.b_ == b.b_ || a.str() == b.str(); }
  friend bool operator==(const SharedText& a, const string& b) { return a.str() == b; }
  friend bool operator==(const string& a, const SharedText& b) { return a == b.str(); }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend bool operator!=(const SharedText& a, const SharedText& b) { return !(a == b); }
  friend bool operator!=(const SharedText& a, const string& b) { return !(a == b); }
  friend bool operator!=(const string& a, const SharedText& b) { return !(a == b); }
  friend bool operator!=(const SharedText& a, const char* b) { return !(a == b); }
  friend bool operator<(const SharedText& a, const SharedText& b) { return a.str() < b.str(); }
  friend string operator+(const SharedText& a, const string& b) { return a.str() + b; }
  friend string operator+(const SharedText& a, const char* b) { return a.str() + b; }
  friend string operator+(const string& a, const SharedText& b) { return a + b.str(); }
  friend string operator+(const char* a, const SharedText& b) { return a + b.str(); }

  // Whether two texts point at the same copy (for the memory tests).
  bool sharesWith(const SharedText& o) const { return b_ != nullptr && b_ == o.b_; }
  // The number of distinct texts the process keeps (for the memory tests).
  static size_t distinctTexts();

 private:
  struct Block {
    std::atomic<int> refs{1};
    string text;
  };
  static const string& empty_string();
  static void hold(Block* b) {
    if (b) b->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void drop(Block* b);
  void assign(const char* s, int len);

  Block* b_ = nullptr;
};

std::ostream& operator<<(std::ostream& os, const SharedText& s);

#endif

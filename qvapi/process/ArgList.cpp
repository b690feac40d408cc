#include "qvapi/process/ArgList.h"

#include <cstring>

ArgList::ArgList(const ArgList& other) : args_(other.args_) { rebuild(); }

ArgList& ArgList::operator=(const ArgList& other) {
  if (this != &other) {
    args_ = other.args_;
    rebuild();
  }
  return *this;
}

int ArgList::add(const char* text, int len) {
  if (text == nullptr) return -1;
  if (len < 0) {
    len = static_cast<int>(std::strlen(text));
  } else if (std::memchr(text, '\0', len) != nullptr) {
    // exec would silently cut the argument there; refuse instead of running something else.
    return -1;
  }
  args_.emplace_back(text, len);
  rebuild();
  return count();
}

int ArgList::make(const char* cmdline) {
  clear();
  if (cmdline == nullptr) return -1;
  const char* p = cmdline;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    if (p > start) args_.emplace_back(start, static_cast<int>(p - start));
  }
  rebuild();
  return count();
}

int ArgList::addAll(char* const* argv) {
  if (argv == nullptr) return -1;
  for (char* const* a = argv; *a != nullptr; ++a) args_.emplace_back(*a);
  rebuild();
  return count();
}

void ArgList::clear() {
  args_.clear();
  rebuild();
}

const char* ArgList::arg(int i) const {
  if (i < 0 || i >= count()) return nullptr;
  return args_[i].c_str();
}

char* const* ArgList::argv() const { return ptrs_.data(); }

void ArgList::rebuild() {
  // Every string may have moved when the vector grew, so the pointer table is made afresh.
  ptrs_.clear();
  for (string& s : args_) ptrs_.push_back(&s[0]);
  ptrs_.push_back(nullptr);
}

string ArgList::shellQuote(const char* text) {
  string out("'");
  for (const char* p = text ? text : ""; *p != '\0'; ++p) {
    if (*p == '\'') {
      out += "'\\''";
    } else {
      out += *p;
    }
  }
  out += '\'';
  return out;
}

// Checks on the text a test reads back (a log, a command's output, a dump): whether it holds a
// piece, and how many times. Tests only; plain functions of their arguments, safe from any
// thread.
#ifndef QV_TESTS_SUPPORT_TEXTCHECKS_H
#define QV_TESTS_SUPPORT_TEXTCHECKS_H

#include <cstddef>
#include <string>

namespace qv_test {

// True when piece shows in text (an empty piece always does).
inline bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The places in text where piece begins, overlapping ones included ("aaa" holds "aa" twice);
// an empty piece begins at every place, text.size() + 1 of them.
inline int countOf(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

// The times piece occurs in text side by side, each counted after the end of the one before
// ("aaa" holds "aa" once); 0 for an empty piece.
inline int occurrences(const std::string& text, const std::string& piece) {
  if (piece.empty()) return 0;
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) n++;
  return n;
}

}  // namespace qv_test

#endif  // QV_TESTS_SUPPORT_TEXTCHECKS_H

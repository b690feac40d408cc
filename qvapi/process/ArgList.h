// ArgList: an argument vector built word by word, for exec without a shell.
//
// Programs are always started from an argument vector; no command text is ever handed to a
// shell for splitting. make() splits a configured command line at blanks (space, tab,
// newline), with no quoting, globbing or variable expansion: what the administrator wrote
// is what runs. A caller that runs a shell on purpose passes the whole command as one
// argument after "-c", or builds the line from words it quotes with shellQuote().
//
// Thread safety: needs external locking (an ArgList is built and used by one thread).
#ifndef QV_PROCESS_ARGLIST_H
#define QV_PROCESS_ARGLIST_H

#include <vector>

#include "lib/string.h"

class ArgList {
 public:
  ArgList() = default;
  ArgList(const ArgList& other);
  ArgList& operator=(const ArgList& other);

  // Appends one argument: the first len bytes of text (len < 0 = up to the NUL). Returns the
  // new count, or -1 for a null text or an embedded NUL within len (nothing added).
  int add(const char* text, int len = -1);
  // Replaces the contents with cmdline split at blanks. Returns the number of words (0 for
  // a blank line), or -1 for a null line (the list is then empty).
  int make(const char* cmdline);
  // Appends every entry of a null-terminated vector. Returns the new count, -1 for null.
  int addAll(char* const* argv);
  void clear();

  int count() const { return static_cast<int>(args_.size()); }
  // Argument i (0 first), or null out of range.
  const char* arg(int i) const;
  // The null-terminated vector for execv. Valid until the list changes; owned by the list.
  char* const* argv() const;

  // text as one word for a POSIX shell: wrapped in single quotes, each ' written as '\''.
  // The shell hands it on unchanged whatever it holds.
  static string shellQuote(const char* text);

 private:
  void rebuild();

  std::vector<string> args_;
  std::vector<char*> ptrs_{nullptr};
};

#endif

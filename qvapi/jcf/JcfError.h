// The refusals of the job command file parser, gathered in file order. Every refusal names the
// program, the file and the line, so the user can find what to fix; each is a catalogued
// message (set 2). The parser reports every bad statement it meets, not only the first, and
// hands them back as one QvError chain (first refusal outermost) whose codes are the message
// numbers.
//
// Thread safety: a JcfErrors is owned by the parse that fills it. The program name is set once
// at start-up, before any parse.
#ifndef QV_JCF_JCFERROR_H
#define QV_JCF_JCFERROR_H

#include <vector>

#include "lib/string.h"
#include "qvapi/base/QvError.h"

// Catalogue numbers of the parser's messages (set 2).
enum JcfMessage : int {
  JCF_MSG_SYNTAX = 200,           // 2512-060
  JCF_MSG_BAD_VALUE = 201,        // 2512-061
  JCF_MSG_UNKNOWN_KEYWORD = 202,  // 2512-062
  JCF_MSG_NO_QUEUE = 203,         // 2512-063
  JCF_MSG_NOT_VALID = 204,        // 2512-064: against the configuration or the other steps
  JCF_MSG_OPEN_FAILED = 205,      // 2512-005
  JCF_MSG_UNSUPPORTED = 206,      // 2512-618
};

// The program named at the head of every message ("qvsubmit" unless set).
void jcf_set_program(const char* name);
const char* jcf_program();

class JcfErrors {
 public:
  struct Entry {
    int code;  // a JcfMessage
    int line;  // 0 when the refusal concerns the whole file
    string text;
  };

  void syntax(const char* file, int line, const char* reason);
  void badValue(const char* file, int line, const char* value, const char* keyword);
  void unknownKeyword(const char* file, int line, const char* keyword);
  void noQueue(const char* file);
  void notValid(const char* file, int line, const char* reason);
  void openFailed(const char* file, int err);
  void unsupported(const char* file, int line, const char* what);

  bool empty() const { return entries_.empty(); }
  int count() const { return static_cast<int>(entries_.size()); }
  const std::vector<Entry>& entries() const { return entries_; }
  // The refusals as a new chain, first refusal outermost; null when there are none.
  QvError* chain() const;

 private:
  void add(int code, int line, const string& text);
  std::vector<Entry> entries_;
};

#endif

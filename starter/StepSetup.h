// The parts of a step's set-up that need no process: the umask of a step's umask
// text, the reading of the user environment prolog's output, and the path of a standard
// file.
//
// Thread safety: free functions; UePrologReader is owned by one thread.
#ifndef QV_STARTER_STEPSETUP_H
#define QV_STARTER_STEPSETUP_H

#include <sys/types.h>

#include <functional>

#include "lib/string.h"

// A nine-character text: any upper-case "R", "W" or "X" in position 1 to 9 sets that
// position's bit 0400, 0200, ..., 01; any other character (lower case too) leaves it clear ("---RWXRWX" gives 0077).
mode_t umaskFromText(const char* text);

// name taken against the initial dir unless it is absolute.
string stdFilePath(const string& initialDir, const string& name);

// Splits the user environment prolog's output into lines and turns each "env NAME=value"
// line into a variable (handed to onVar). A line longer than the buffer is dropped with a
// log line and reading goes on after its newline; a last line without a newline is only
// logged. Lines that are not env commands are logged and ignored.
class UePrologReader {
 public:
  static constexpr int kBufferSize = 1024;
  explicit UePrologReader(std::function<void(const char*)> onVar) : onVar_(std::move(onVar)) {}
  void feed(const char* data, int len);
  // The output has ended.
  void finish();
  // One complete line, without its newline.
  void line(const char* text);

 private:
  std::function<void(const char*)> onVar_;
  char buf_[kBufferSize];
  int fill_ = 0;
  bool dropping_ = false;
};

#endif

// How the monitor runs the system's commands: a Runner takes a shell command line and either
// hands back what it printed (the detail windows' captures) or runs it for its effect, its
// output going to the message area. The toolkit layer installs its own runner (reading from
// the event loop); the library's runner below serves without a display and in tests.
//
// Every value a command line carries comes through xq_shell_word, so the shell sees it as one
// word whatever it holds.
//
// Thread safety: owned by the front end's event thread.
#ifndef QV_MONITOR_CORE_XQRUNNER_H
#define QV_MONITOR_CORE_XQRUNNER_H

#include <string>

// text as one shell word: single-quoted, each ' written '\''.
std::string xq_shell_word(const char* text);
// A blank-separated list typed by the user (users, groups, file names): each blank- or
// tab-separated word through xq_shell_word, joined by one blank. "" for a list of no words.
std::string xq_shell_words(const char* text);

class XqRunner {
 public:
  virtual ~XqRunner() = default;
  // Runs line through /bin/sh and puts what it wrote on standard output into output. false
  // when the command could not be started.
  virtual bool capture(const std::string& line, std::string& output) = 0;
  // Runs line through /bin/sh; what it writes on either stream goes to the message area.
  virtual void system(const std::string& line) = 0;
  // Runs line through /bin/sh with its output in a window of its own (the user entries whose
  // output setting is "window"). Without a toolkit there is no window: the output goes to the
  // message area as with system.
  virtual void window(const std::string& line) { system(line); }
};

// The runner in use (the library's unless one is installed); null restores the library's.
XqRunner& xq_runner();
void xq_set_runner(XqRunner* runner);

// The library's runner: a capture waits at most XQ_CAPTURE_LIMIT_S seconds (then the command's
// process group is ended and what it printed is kept, with a line saying so).
constexpr int XQ_CAPTURE_LIMIT_S = 60;

#endif

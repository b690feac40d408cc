// The command runner: every action of the front end runs a command line through the shell and
// shows what it prints. tkSystem runs a command as a child whose standard output and standard
// error are read, as they arrive, into the message area (a submission's standard error is also
// kept for the submit-error window), and calls a completion action when the output ends;
// tkPopen runs a command through popen and shows its whole output in a window of its own.
// Nothing blocks the event loop: the reading happens in toolkit input callbacks, at most 8192
// bytes an event.
//
// The SIGCHLD handler (tk_install_child_handler) reaps every ended child in a loop and keeps its
// status by pid; the trace and the report of a command that failed silently (a non-zero status
// and no output: "%1$s ended with status %2$d and printed nothing.") are written later from the
// event loop, since the printer is not safe inside a handler.
//
// Thread safety: owned by the toolkit's event thread (input, timer and signal callbacks of
// AppContext). The handler touches only its own fixed table of reaped children, which the event
// loop drains with SIGCHLD blocked.
#ifndef QV_MONITOR_UI_XQRUNNER_H
#define QV_MONITOR_UI_XQRUNNER_H

#include <X11/Intrinsic.h>
#include <sys/types.h>

#include <string>
#include <vector>

// What runs when a command's standard output has ended: action(record), from a 0 ms timer so it
// runs from the event loop after the reader returns. The caller owns the record and keeps it
// alive until the action has run.
struct TkCompletion {
  void (*action)(TkCompletion* record) = nullptr;
  void* data = nullptr;
};

// Starts command with "/bin/sh -c", standard input from /dev/null; returns at once. A failure
// to start prints its message and "2539-002 <command> was not executed." and calls no action.
void tkSystem(const char* command, TkCompletion* done);
// Starts command through popen and collects its output for a new output window; nothing is
// registered or shown when popen fails.
void tkPopen(const char* command);
// A new "details" window (its Close and window-manager close destroy it) showing the chunks.
void tkPopenStringsPopup(const std::vector<std::string>& chunks, const char* title, int help);

// Installs the SIGCHLD handler and its event-loop side on AppContext. Call once, after the
// application context exists.
void tk_install_child_handler();

// Makes the toolkit runner the data side's runner (qorva_monitor/core/XqRunner.h): its
// commands run through tkSystem, read from the event loop; captures stay the library's.
void tk_install_runner();

// For testing.
void TEST_set_shell(const char* path);            // the shell tkSystem runs (default "/bin/sh")
size_t TEST_popen_table_size();                   // entries of the output collector table
size_t TEST_popen_collecting();                   // entries holding a command's output now
int TEST_popen_pending();                         // tkPopen commands whose output has not ended
const std::vector<Widget>& TEST_popen_windows();  // live output windows, oldest first
// The tkSystem commands that have ended, oldest first: the line and its exit code (128 + the
// signal for one ended by a signal).
struct TkCommandRecord {
  std::string command;
  int status;
};
const std::vector<TkCommandRecord>& TEST_command_log();
int TEST_running_commands();             // tkSystem commands not yet ended and reported
std::vector<pid_t> TEST_running_pids();  // their process numbers

#endif

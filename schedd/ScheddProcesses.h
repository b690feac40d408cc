// The schedd's installation exits (the cluster metric and the user mapper) and the child
// process they run in.
//
// An exit runs as the daemons' administrative account (the identity is taken in the child
// only, see QorvaProcess), through "/bin/sh" "-c" with a command line that executes it in the
// shell's place ("exec"), in which the exit's path and every argument are single-quoted: each reaches the exit as one word, unchanged, and
// nothing in them (blanks, quotes, ";", "$") is read by the shell. The line is built in the
// parent; the child only executes, as a child of a threaded daemon must.
//
// The exit's standard input is closed at once. Its standard output is read up to 8192 bytes
// and its first line is the answer; its standard error is copied into the log under a label.
// Both are drained together, so an exit that writes much on one of them never blocks on the
// other. An exit still running CLUSTER_EXIT_TIMEOUT seconds (measured on the injectable
// clock) after its start is killed with its process group; the caller then refuses what it
// was asked.
//
// Thread safety: runInstallationExit blocks its calling thread (thread control dropped while it
// waits) and shares nothing; call it from any thread.
#ifndef QV_SCHEDD_SCHEDDPROCESSES_H
#define QV_SCHEDD_SCHEDDPROCESSES_H

#include "lib/string.h"
#include "qvapi/process/ArgList.h"
#include "qvapi/process/QorvaProcess.h"

// The exit child: QorvaProcess's identity switch, then the shell with the quoted line.
class ConvoyQorvaProcess : public QorvaProcess {
 public:
  // args: element 0 the exit's path, then its arguments; the command line is built here.
  explicit ConvoyQorvaProcess(const ArgList& args);

  // "exec", then the path and each further element, each quoted for the shell, joined by
  // one blank.
  static string commandLine(const ArgList& args);
  const string& line() const { return line_; }

  // Child: its own process group (so a time-out kills what the shell started too), then
  // "/bin/sh" "sh" "-c" line. Returns only when the exec failed, errno set.
  int execIt() override;

 private:
  string line_;
};

// What one run of an exit gave.
struct ExitRun {
  static constexpr int kMaxAnswer = 8192;

  int openErrno = 0;      // not 0: the child could not be started (nothing below is set)
  int readCount = 0;      // bytes of standard output read, at most kMaxAnswer; -1 a read error
  string answer;          // the text up to the first newline ("" when output begins with one)
  bool timedOut = false;  // still running at the time limit: killed
  int waitStatus = -1;    // the raw wait status once reaped

  int termsig() const { return waitStatus < 0 ? 0 : waitStatus & 0x7f; }
  int coredump() const { return waitStatus < 0 ? 0 : waitStatus & 0x80; }
  // The high byte of the wait status; a value above 128 taken as negative (value - 256).
  int exitStatus() const;
};

// Runs the exit of args (element 0 its path) as the administrative account. label names its
// standard error in the log ("Cluster Metric", "Cluster User Mapper"); timeoutSec (above 0) is
// the time limit; failureDir is where the child records a failed identity switch (see
// prepareAdminProcess). 0 when the child ran (see out.timedOut); -1 when it was not started
// (out.openErrno: the errno of the account look-up or of the spawn).
int runInstallationExit(const ArgList& args, const char* label, int timeoutSec, const string& failureDir, ExitRun& out);

#endif

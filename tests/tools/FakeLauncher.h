// FakeLauncher: a stand-in for the parallel launcher's request to start tasks of a step.
//
// The conversation, on one Unix-domain connection to the startd's stream socket, or (with a
// TCP host) on one TCP connection to that host's startd stream port:
//   1. The auth record (a MUNGE credential bound to the socket's path, or to the TCP host),
//      then the control word
//      of the order in a record of its own: 76 (pass an open socket) or 130 (spawn a parallel
//      task manager), then the step id (a string) in a record of its own.
//   2. The startd hands the open connection to the step's starter. For 76 it first answers
//      int 1; for 130 it says nothing. An unknown step is answered -8.
//   3. 76: the launcher sends the task id (int) and the command (string) in one record, and
//      the starter answers one int. 130: the starter first sends int 0 (no task id needed),
//      the launcher sends the command alone, and the starter answers one int. Answers: 0 the
//      task was started, -1 no such task, -2 no ready task or the task already runs, -8 the
//      step has ended. A preempted step closes without an answer.
//   4. After answer 0 the connection is the task's standard input, output and error. The
//      launcher closes its sending side (the task reads end of file) and copies what the
//      task writes to the output descriptor until the task closes it.
//
// Every answer is read exactly, record mark and body, and nothing past it: what follows the
// last answer is the task's own output, not a record.
//
// Thread safety: owned by one thread; run() may be called once per object.
#ifndef QV_TESTS_TOOLS_FAKELAUNCHER_H
#define QV_TESTS_TOOLS_FAKELAUNCHER_H

#include "lib/string.h"

class Authenticator;

struct FakeLauncherOptions {
  string socketPath;   // the startd's stream socket
  string stepId;       // the step whose starter is to start the task
  int order = 76;      // 76 or 130
  int taskId = -1;     // 76 only: the task to start (>= 0)
  string command;      // the task's command line (run by the starter with /bin/sh -c)
  string host;         // the name the credential is bound to; "" = this host's name
  string tcpHost;      // set: TCP to this host's startd instead of the Unix socket
  int tcpPort = 0;     // that startd's stream port
  int waitMs = 30000;  // each wait for the startd or the starter
  int outputFd = 1;    // where the task's output goes; -1 = read and discard
};

class FakeLauncher {
 public:
  // How run() ended.
  enum Result {
    STARTED = 0,      // answer 0; the task's output was copied until it closed
    BAD_OPTIONS = 1,  // nothing was sent
    FAILED = 2,       // no connection, refused credential, lost connection or time-out
    REFUSED = 3,      // the startd or the starter answered with a refusal (answer())
  };

  // auth must outlive the object.
  FakeLauncher(FakeLauncherOptions options, Authenticator& auth);

  // Parses "fake_launcher [-c commdir | -p socket | -h host [-P port]] -s step [-m 76|130]
  // [-t task] [-H host] [-w ms] command words...". The socket defaults to
  // <commdir>/startd_stream; -h goes over TCP to host's startd, at -P port or else at
  // $QORVA_STARTD_PORT (what the starter gives a step's tasks). 0 with out filled, or -1
  // with why set.
  static int parseArgs(int argc, char** argv, FakeLauncherOptions& out, string& why);

  // Checks the options (0, or -1 with why set): a step id, a command, order 76 or 130 and,
  // for 76, a task id >= 0.
  static int check(const FakeLauncherOptions& o, string& why);

  Result run();

  // The refusal answer (REFUSED), else 0.
  int answer() const { return answer_; }
  // What went wrong (BAD_OPTIONS, FAILED, REFUSED).
  const string& why() const { return why_; }
  // Bytes of task output copied.
  long outputBytes() const { return outputBytes_; }

 private:
  FakeLauncherOptions o_;
  Authenticator& auth_;
  int answer_ = 0;
  string why_;
  long outputBytes_ = 0;
};

#endif

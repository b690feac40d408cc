// FakeZrxd: a stand-in for the parallel launcher's per-node daemon. It tells the step's
// starter the process ids of the step's task instances (TaskInstancePidsUpdate, 122) through
// the library's qv_task_inst_pid_update, which finds the starter by QORVA_COMM_DIR and
// QORVA_STEP_ID. With a command it first starts that command as a task (/bin/sh -c), reports
// the given pids followed by the task's own, and then waits for the task.
//
// Thread safety: the functions configure and use the process-wide queue settings; call them
// from the program's main thread.
#ifndef QV_TESTS_TOOLS_FAKEZRXD_H
#define QV_TESTS_TOOLS_FAKEZRXD_H

#include <vector>

#include "lib/string.h"

class Authenticator;

struct FakeZrxdOptions {
  std::vector<int> pids;  // reported in this order (task order)
  string command;         // "" = start nothing
  string host;            // the name the credential is bound to; "" = this host's name
  int retryDelayMs = -1;  // the back-off before the first resend; -1 = the library's
};

namespace FakeZrxd {

// Exit statuses of the program (with a command, success is the task's own exit status).
enum Status { OK = 0, BAD_OPTIONS = 1, NOT_DELIVERED = 2 };

// Parses "fake_zrxd [-H host] [-r ms] [-x command] pid...": each pid a positive decimal
// number. 0 with out filled, or -1 with why set.
int parseArgs(int argc, char** argv, FakeZrxdOptions& out, string& why);

// Sets the outbound queue settings of this process: auth (which must outlive every report),
// the tool's route code, the options' host as the name the credential is bound to and their
// retry delay.
void configure(Authenticator& auth, const FakeZrxdOptions& o);

// Starts the command (when given), reports the pids and waits for the task. Returns OK or
// NOT_DELIVERED without a command; with one, NOT_DELIVERED when the report failed, else the
// task's exit status (128 + signal when a signal ended it). why tells what failed.
int run(const FakeZrxdOptions& o, string& why);

}  // namespace FakeZrxd

#endif

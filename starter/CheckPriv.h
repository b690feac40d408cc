// The file-access checker run by the starter as the job's user before the master task: it
// proves that the step's standard input can be opened for reading and its standard output
// and error for writing (created when absent, never truncated), so a step whose files the
// user cannot reach fails before it runs, with a status that names the file.
//
// Exit statuses of checkPrivMain: 0 all opened; 255 input, 254 output, 253 error could not be
// opened. The checks run input, output, error and stop at the first failure.
//
// Thread safety: stateless apart from the operations table the caller passes.
#ifndef QV_STARTER_CHECKPRIV_H
#define QV_STARTER_CHECKPRIV_H

#include <sys/types.h>

#include "lib/string.h"

// The system calls the checker makes, replaceable so tests can inject transient failures
// without a flaky file system and without waiting a second per retry.
struct CheckPrivOps {
  // open(2): a descriptor, or -1 with errno set.
  int (*open)(const char* path, int flags, mode_t mode);
  // 0 when the directory that would hold path is there and writable; else an errno value.
  int (*checkParent)(const char* path, int mode);
  // The pause between two attempts after a transient failure (one second in the program).
  void (*pause)();
};
const CheckPrivOps& defaultCheckPrivOps();

constexpr int kCheckPrivAttempts = 30;

// Opens dir/name (name alone when it starts with "/") with flags and mode, closes it again.
// EINTR, EIO and ETIMEDOUT are retried, up to attempts tries in all. 0 on success; on
// failure the errno value, with "<path>: <text> (<errno>)\n" appended to report.
int checkPrivOpen(const char* dir, const char* name, int flags, mode_t mode, int attempts, const CheckPrivOps& ops,
                  string* report);

// The program: argv[1..4] are the directory, input, output and error names. A sole "-v"
// prints the version line on standard output and returns 0. Reports go to standard error.
int checkPrivMain(int argc, char** argv, const CheckPrivOps& ops);

#endif

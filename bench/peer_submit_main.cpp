// qv_bench_peer_submit COUNT PROGRAM [ARG...]: the peer's submitter, the counterpart of
// qv_bench_submit's "qvsubmit" mode. Runs PROGRAM with its arguments COUNT times, one after
// another (a submission command, e.g. sbatch), and prints one line "first_ms=<t> last_ms=<t>
// acked=<n>" with the monotonic clock just before the first run and just after the last one
// ended. Exit status 0 of a run is its acknowledgement; the first run that fails ends the loop
// (its status goes to standard error, the exit status is 1).
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "qvapi/base/Clock.h"

extern char** environ;

namespace {

int runOnce(char** argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The answer is not needed; refusals stay on standard error.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    fprintf(stderr, "qv_bench_peer_submit: cannot run %s: %s\n", argv[0], strerror(rc));
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  fprintf(stderr, "qv_bench_peer_submit: %s ended with status 0x%x\n", argv[0], status);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: qv_bench_peer_submit <count> <program> [<arg>...]\n");
    return 2;
  }
  char* end = nullptr;
  long count = strtol(argv[1], &end, 10);
  if (count < 1 || *end != '\0') {
    fprintf(stderr, "qv_bench_peer_submit: bad count %s\n", argv[1]);
    return 2;
  }
  long long first = Clock::get().monotonicMs();
  long acked = 0;
  for (long i = 0; i < count; i++) {
    if (runOnce(argv + 2) != 0) break;
    acked++;
  }
  long long last = Clock::get().monotonicMs();
  printf("first_ms=%lld last_ms=%lld acked=%ld\n", first, last, acked);
  return acked == count ? 0 : 1;
}

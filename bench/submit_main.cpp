// qv_bench_submit MODE FILE COUNT [QVSUBMIT]: submits the job command file FILE COUNT times,
// one after another, and prints one line "first_ms=<t> last_ms=<t> acked=<n>" with the
// monotonic clock just before the first submission and just after the last acknowledgement.
//
// MODE "inproc" calls the library's submission in a loop inside this process (no program
// start-up per job); MODE "qvsubmit" runs the program QVSUBMIT once per job and counts its
// exit status 0 as the acknowledgement. The first refusal ends the loop: its reason goes to
// standard error and the exit status is 1, so a broken road is never reported as a figure.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "lib/string.h"
#include "qvapi/api/Submit.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/QvError.h"
#include "qvapi/model/Job.h"
#include "qvapi/process/ApiProcess.h"

extern char** environ;

namespace {

// 0 when the schedd acknowledged the job; else the reason is on standard error.
int submitInProcess(const char* file) {
  Job* job = nullptr;
  JobManagement* jm = nullptr;
  QvError* err = nullptr;
  int rc = qv_submit_xtnd(file, &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
  if (err != nullptr) {
    if (rc != 0) {
      string text;
      err->explainTo(text, 0);
      fprintf(stderr, "qv_bench_submit: submission refused (%d): %s\n", rc, text.c_str());
    }
    delete err;
  } else if (rc != 0) {
    fprintf(stderr, "qv_bench_submit: submission refused (%d) with no reason given\n", rc);
  }
  if (job != nullptr) job->rel_ref(__PRETTY_FUNCTION__);
  delete jm;
  return rc == 0 ? 0 : -1;
}

int submitByProgram(const char* program, const char* file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The success line is not needed; refusals stay on standard error.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("-q"), const_cast<char*>(file), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    fprintf(stderr, "qv_bench_submit: cannot run %s: %s\n", program, strerror(rc));
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  fprintf(stderr, "qv_bench_submit: %s %s ended with status 0x%x\n", program, file, status);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (strcmp(argv[1], "inproc") != 0 && strcmp(argv[1], "qvsubmit") != 0) ||
      (strcmp(argv[1], "qvsubmit") == 0 && argc < 5)) {
    fprintf(stderr, "usage: qv_bench_submit {inproc | qvsubmit} <cmdfile> <count> [<qvsubmit>]\n");
    return 2;
  }
  bool inproc = strcmp(argv[1], "inproc") == 0;
  long count = strtol(argv[3], nullptr, 10);
  if (count < 1) {
    fprintf(stderr, "qv_bench_submit: bad count %s\n", argv[3]);
    return 2;
  }
  if (inproc) {
    try {
      ApiProcess::create(1);
    } catch (QvError* e) {
      string text;
      e->explainTo(text, 0);
      fprintf(stderr, "qv_bench_submit: no configuration: %s\n", text.c_str());
      delete e;
      return 1;
    }
  }
  long long first = Clock::get().monotonicMs();
  long acked = 0;
  for (long i = 0; i < count; i++) {
    int rc = inproc ? submitInProcess(argv[2]) : submitByProgram(argv[4], argv[2]);
    if (rc != 0) break;
    acked++;
  }
  long long last = Clock::get().monotonicMs();
  printf("first_ms=%lld last_ms=%lld acked=%ld\n", first, last, acked);
  return acked == count ? 0 : 1;
}

// Qorva_master: without a leading -f the program detaches. The launcher (the parent) waits
// for the detached master to report over a close-on-exec pipe: it ends with 0 once the master
// has started (or finished a version listing), and with 1 when the master ends first.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "master/Master.h"

int main(int argc, char** argv) {
  bool background = !(argc > 1 && strncmp(argv[1], "-f", 2) == 0);
  int report = -1;
  if (background && getppid() != 0) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) {
      fprintf(stderr, "%s: 2539-477 Cannot fork child process. errno = %d\n", argv[0], errno);
      return 1;
    }
    pid_t child = fork();
    if (child < 0) {
      fprintf(stderr, "%s: 2539-477 Cannot fork child process. errno = %d\n", argv[0], errno);
      return 1;
    }
    if (child > 0) {
      close(p[1]);
      char c = 0;
      ssize_t n;
      do n = read(p[0], &c, 1);
      while (n < 0 && errno == EINTR);
      if (n == 1) return 0;
      // The master ended before it could start: reap it and report the failure.
      int st;
      while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
      }
      return 1;
    }
    close(p[0]);
    report = p[1];
    setsid();
  }
  // The master ends as every daemon does (QvNetProcess: ending a daemon; its object is never
  // destroyed, see Master.h).
  Master* m = new Master();
  if (report >= 0) m->setLauncherPipe(report);
  return QvNetProcess::endOfMain(m, m->main(argc, argv));
}

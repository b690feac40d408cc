// fake_launcher: asks a step's starter, through the startd, to start a task, then copies the
// task's output to standard output (see FakeLauncher.h for the conversation).
//
//   fake_launcher [-c commdir | -p socket | -h host [-P port]] -s step [-m 76|130] [-t task]
//                 [-H host] [-w ms] command words...
//
// Exit status: 0 the task was started and its output copied; 1 bad arguments (nothing sent);
// 2 no connection, a refused credential, a lost connection or a time-out; 3 the startd or the
// starter refused, with the answer on standard error as "refused: <answer>".
#include <stdio.h>

#include "qvapi/security/Munge.h"
#include "tests/tools/FakeLauncher.h"

int main(int argc, char** argv) {
  FakeLauncherOptions options;
  string why;
  if (FakeLauncher::parseArgs(argc, argv, options, why) != 0) {
    fprintf(stderr, "fake_launcher: %s\n", why.c_str());
    fprintf(stderr,
            "usage: fake_launcher [-c commdir | -p socket | -h host [-P port]] -s step [-m 76|130] [-t task] "
            "[-H host] [-w ms] command...\n");
    return FakeLauncher::BAD_OPTIONS;
  }
  MungeAuthenticator munge;
  FakeLauncher launcher(options, munge);
  FakeLauncher::Result r = launcher.run();
  if (r == FakeLauncher::REFUSED) fprintf(stderr, "refused: %d\n", launcher.answer());
  if (r != FakeLauncher::STARTED) fprintf(stderr, "fake_launcher: %s\n", launcher.why().c_str());
  return r;
}

// fake_zrxd: tells a step's starter the process ids of its task instances, as the parallel
// launcher's per-node daemon does (see FakeZrxd.h).
//
//   fake_zrxd [-H host] [-r ms] [-x command] pid...
//
// -H names this host as the credential is bound to it, -r the back-off before a resend.
// The starter is named by QORVA_COMM_DIR and QORVA_STEP_ID. Exit status: 0 acknowledged;
// 1 bad arguments (nothing sent); 2 not delivered or refused; with -x, the task's own exit
// status once the starter acknowledged.
#include <stdio.h>

#include "qvapi/security/Munge.h"
#include "tests/tools/FakeZrxd.h"

int main(int argc, char** argv) {
  FakeZrxdOptions options;
  string why;
  if (FakeZrxd::parseArgs(argc, argv, options, why) != 0) {
    fprintf(stderr, "fake_zrxd: %s\nusage: fake_zrxd [-H host] [-r ms] [-x command] pid...\n", why.c_str());
    return FakeZrxd::BAD_OPTIONS;
  }
  static MungeAuthenticator munge;  // used by the queue's sending thread until exit
  FakeZrxd::configure(munge, options);
  int rc = FakeZrxd::run(options, why);
  if (why.length() > 0) fprintf(stderr, "fake_zrxd: %s\n", why.c_str());
  return rc;
}

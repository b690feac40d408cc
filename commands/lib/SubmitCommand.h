// qvsubmit: hands one job command file (or a job typed on standard input) to the local schedd
// through qv_submit_xtnd and reports the job's identifier.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_SUBMITCOMMAND_H
#define QV_COMMANDS_SUBMITCOMMAND_H

#include "lib/string.h"

// What the command line asks for, as the hand-written scan reads it.
struct SubmitScan {
  enum Action { SUBMIT, USAGE, EXTENDED_USAGE, VERSION };
  Action action = SUBMIT;
  int status = 0;  // the exit status of the usage actions
  bool fromStdin = false;
  bool quiet = false;
  bool dump = false;
  bool remote = false;
  string file;
  string clusterList = "QV_CLUSTER_LIST=";  // each cluster followed by one blank
};

// Reads argv[1..argc) the way qvsubmit does: a "-v..." word anywhere first (the word after a
// lone "-p" is passed over), then the count, then the options and file names in order.
SubmitScan scanSubmitArgs(int argc, char** argv);

int qvsubmitMain(int argc, char** argv);

#endif

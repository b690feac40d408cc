// qvqsProcess: the why-not-running analysis (qvq -s) another cluster asks of this one. The
// inbound schedd runs the job query program of its own bin directory on the steps the query
// names and returns what it prints as the answer.
//
// What runs: BIN/qvq "-s" and then the job and step identifiers of the list, as separate
// words, no shell. Only identifiers are passed: a word that is not one (letters, digits, ".",
// "_" and "-", not beginning with "-" or ".") is left out and logged, so nothing another
// cluster sends can become an option or a path of the program. It runs as the requesting
// user's local account (the user mapper's answer), never as root or the administrative
// account; an account of uid 0 or below MIN_JOB_UID is refused as a failed start.
//
// Its standard input is closed at once; its standard output and standard error are drained
// together (so neither can block the program), and the answer is the whole standard output
// followed directly by the whole standard error. A program still running CLUSTER_EXIT_TIMEOUT
// seconds after its start (the injectable clock) is killed; what it printed so far is kept and
// a line saying so is added.
//
// Result: 0 when the program ran, whatever its exit status; 1 when it could not be started
// (2539-835); -1 when the program file fails the access test (2539-834, with errno);
// 2539-833's code when no argument vector could be built. The failure texts become the output.
//
// Thread safety: blocks its calling thread (thread control dropped while it waits); shares
// nothing.
#ifndef QV_SCHEDD_QVQSPROCESS_H
#define QV_SCHEDD_QVQSPROCESS_H

#include <vector>

#include "lib/string.h"

struct QvqsRun {
  string binDir;  // where qvq is
  string user;    // the local account it runs as
  int timeoutSec = 60;
  int minUid = 1;  // uids below this (and 0) are refused
};

// stepList: the identifiers separated by blanks; cluster: this cluster's name (texts only).
int qvqsProcess(const QvqsRun& run, const string& stepList, const string& cluster, string& output);

// The words of stepList that are identifiers, in order.
std::vector<string> qvqsIdentifiers(const string& stepList);

#endif

// qvq: lists the cluster's job steps from the central manager (standard and Gridframe tables)
// or from each schedd (extended table and the job command files), with the summary counts.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_JOBQUERYCOMMAND_H
#define QV_COMMANDS_JOBQUERYCOMMAND_H

#include "lib/string.h"

struct OptionTable;

// Step counts of the summary line.
struct QvqCounts {
  int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
  void add(const QvqCounts& o) {
    total += o.total;
    waiting += o.waiting;
    pending += o.pending;
    running += o.running;
    held += o.held;
    preempted += o.preempted;
  }
};

// Counts one step by its state code and record flags. false for the states that are listed
// but not counted.
bool countStep(int state, int flags, QvqCounts& c);

// qvq's options: which may not follow which, and the lists each needs.
const OptionTable& qvqOptionTable();

// Runs the whole command and returns its exit status (refusals exit at once).
int qvqMain(int argc, char** argv);

#endif

// The central manager's orders on a known step.
#include "qvapi/log/dprintf.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddStep.h"

int QmDaemon::terminateStepCommand(ScheddStep* step, const string& /*user*/, int type) {
  dprintfx(D_ALWAYS, "TERMINATE_STEP: terminating a known step (%s, type %d) is not built yet; nothing done\n",
           step->stepId.c_str(), type);
  return -1;
}

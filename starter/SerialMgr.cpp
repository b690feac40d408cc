/*
 * Handles a serial step's checkpoint orders, builds the restart string for a restarted step, and
 * puts off job cleanup while a checkpoint still runs.
 */
#include "starter/SerialMgr.h"

#include <signal.h>
#include <stdio.h>

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/CkptParms.h"
#include "qvapi/model/Step.h"
#include "starter/Starter.h"

void SerialMgr::ckptOrder(CkptParms& order) {
  dprintfx(D_ALWAYS, "%s Received checkpoint order (%d) for serial job.\n", Starter::step_id, order.ckptType);
  // An abort skips the checks below and leaves the step's recorded order type unchanged.
  if (order.ckptType == CkptParms::CKPT_ABORT) {
    signalCkptStarter(SIGINT);
    return;
  }
  step_->ckptOrderType = order.ckptType;
  if (!okayToCkpt()) return;
  string message;
  // Zero means failure here, and message then goes into the failure report.
  if (requestCkpt(static_cast<int>(qv_time()), message) == 0) {
    returnCkptStartFailure(message);
    return;
  }
  // The step is marked as ending only if runCkptProcess returns true; a false result leaves the
  // mark untouched.
  if (runCkptProcess(order.ckptType) && CkptParms::terminates(order.ckptType)) statusMgr_->ckptMarks().endsStep = true;
}

string SerialMgr::setRestartData() const { return restartData(*step_, environmentSettings()); }

string SerialMgr::restartData(Step& step, const Environment::Settings& s) {
  string vars;
  const int n = Environment::setRestartEnv(step, s, vars);
  char count[16];
  // Four digits is a minimum width: 3 gives "0003", 12345 stays five digits, and any 32-bit int
  // fits the buffer.
  snprintf(count, sizeof count, "%04d", n);
  return string("QORVAENVC ") + count + " " + vars;
}

void SerialMgr::taskCompletes() {
  if (ckptRunning()) {
    // The checkpoint program's end goes on with the closing stages.
    dprintfx(D_STARTER, "%s taskCompletes: master task completed, waiting for the checkpoint to complete.\n",
             Starter::step_id);
    return;
  }
  cleanupJob();
}

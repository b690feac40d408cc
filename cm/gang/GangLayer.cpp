/*
 * Registers the gang matrix commands and hooks the gang scheduler into the layers it is given.
 * Rows are appended to those already there, while the scheduler factory wraps the earlier one.
 * Both order thread hooks are replaced outright and forward to Gang.
 */
#include "cm/gang/GangLayer.h"

#include <iterator>
#include <utility>

#include "cm/gang/Gang.h"
#include "cm/gang/GangMatrixTx.h"
#include "cm/gang/GangQueryMatrix.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/lib/GangMatrix.h"

namespace {

// 107 is the library's own class, which reports a matrix that could not be delivered to
// cm::failedToSendGangSchedulingMatrix.
const CommandRow kRows[] = {
    QV_COMMAND(tx::QueryMatrix, "QueryMatrix", QueryMatrixInboundTransaction),
    QV_COMMAND(tx::CannotSendGangSchedulingMatrixCmd, "CannotSendGangSchedulingMatrixCmd",
               CannotSendGangSchedulingMatrixIn),
    QV_COMMAND(tx::RequestMatrixCmd, "RequestMatrixCmd", RequestMatrixInboundTransaction),
};

}  // namespace

void addGangLayer(CmLayers& layers) {
  layers.rows.insert(layers.rows.end(), std::begin(kRows), std::end(kRows));
  // The capture moves the earlier factory out before the new one is assigned, so it survives as
  // next. Types other than SCHED_GANG go to it, or give null when there was none.
  layers.makeScheduler = [next = std::move(layers.makeScheduler)](int type) -> Scheduler* {
    if (type != SCHED_GANG) return next ? next(type) : nullptr;
    Scheduler* made = new Gang();
    dprintfx(D_ALWAYS, "The GANG scheduler will be used.\n");
    return made;
  };
  layers.stopOrderThreads = [](int ms) { Gang::stopOrderThreads(ms); };
  layers.startOrderThread = [](cmStep* step, bool resume) { Gang::startOrderThread(step, resume); };
}

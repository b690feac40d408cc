/*
 * Applies a schedd's checkpoint reports to the wall-clock limits of one of its steps. The inbound
 * transaction checks the peer, reads the record into a CmCkptUpdateData, finds the step and calls
 * processData under the queue and step locks; the overrides then take the step out of the limit
 * queues or put it back. Putting it back goes through refile, which works from the step's current
 * end times, so these must be right first.
 */
#include "cm/core/CmCkptUpdate.h"

#include <climits>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"

namespace {

// The step back in the limit queues by its state and end times.
void refile(cmStep* s) {
  cm* c = cm::thecm;
  if (c != nullptr && c->scheduler() != nullptr) c->scheduler()->manage_wallclockqueue(s);
}

}  // namespace

int ckptShiftedEnd(int endTime, int seconds) {
  if (seconds <= 0) return endTime;
  const long long sum = static_cast<long long>(endTime) + seconds;
  // The sum is made in long long, so it cannot wrap before it is compared: INT_MAX - 1 plus 8
  // gives INT_MAX. A negative endTime ends up below seconds and gives INT_MAX too: -5 plus 8 is 3,
  // less than 8.
  return sum > INT_MAX || sum < seconds ? INT_MAX : static_cast<int>(sum);
}

// The end times stay as they are here; processCkptEnd moves them once the length is known.
int CmCkptUpdateData::processCkptStart(Step* step) {
  const int rc = CkptUpdateData::processCkptStart(step);
  auto* s = static_cast<cmStep*>(step);
  cm* c = cm::thecm;
  if (c != nullptr) {
    c->wallClockHardQueue.dequeue(s);
    c->wallClockSoftQueue.dequeue(s);
  }
  return rc;
}

int CmCkptUpdateData::processCkptEnd(Step* step) {
  const int rc = CkptUpdateData::processCkptEnd(step);
  auto* s = static_cast<cmStep*>(step);
  const int took = endTime - startTime;
  // Start 1000 and end 1008 move both ends on by 8; an end at or before the start moves neither,
  // but the step is still filed again below.
  if (took > 0) {
    s->expected_end_time = ckptShiftedEnd(s->expected_end_time, took);
    s->soft_limit_end_time = ckptShiftedEnd(s->soft_limit_end_time, took);
    dprintfx(D_FULLDEBUG, "Step %s: checkpoint took %d seconds; wall-clock ends moved on\n", stepId.c_str(), took);
  }
  refile(s);
  return rc;
}

int CmCkptUpdateData::processCkptStartFail(Step* step) {
  // The start took the step out of the limit queues; without this it would run unlimited.
  refile(static_cast<cmStep*>(step));
  return 0;
}

// Returns 0 to accept the command and 1 to refuse it; a peer without an identity is refused.
int CmCkptUpdateInboundTransaction::commandFilter() {
  const Identity* id = identity();
  if (id != nullptr && peerIsDaemon(*id) == kFilterAccept) return 0;
  dprintfx(D_ALWAYS, "Report %d refused: %s is not a schedd daemon.\n", transactionNumber(),
           id != nullptr && id->authenticated() ? id->getIdentity().c_str() : "an unauthenticated peer");
  return 1;
}

void CmCkptUpdateInboundTransaction::log_trans_start() {
  InboundTransAction::log_trans_start();
  auto* m = dynamic_cast<cmMachine*>(machine());
  if (m == nullptr) qvexcept("CmCkptUpdateInboundTransaction created with qvmachine NULL.", __FILE__, __LINE__);
  if (m->fenced == 0) m->schedd_up();
}

void CmCkptUpdateInboundTransaction::do_command() {
  auto* data = new CmCkptUpdateData;
  data->get_ref(QV_FUNC_NAME);
  cm* c = cm::thecm;
  if (receiveData(*data) == 0 && c != nullptr) {
    // The step comes with a reference, given back on either path: at once for another schedd's
    // step, else after the work.
    cmStep* s = c->findStep(data->stepId);
    if (s != nullptr && s->schedd_machine != dynamic_cast<cmMachine*>(machine())) {
      dprintfx(D_ALWAYS, "CkptUpdate from %s names step %s of another schedd; ignored.\n",
               machine() != nullptr ? machine()->name().c_str() : "an unknown machine", data->stepId.c_str());
      s->rel_ref(QV_FUNC_NAME);
      s = nullptr;
    }
    if (s != nullptr) {
      cm::QueuesHold hold(*c, "CmCkptUpdate::do_command");
      s->contextLock();
      (void)data->processData(s);
      s->contextUnLock();
      hold.release();
      // Released only after the step's own lock is let go, so the step cannot vanish while it is
      // still locked.
      s->rel_ref(QV_FUNC_NAME);
    }
  }
  data->rel_ref(QV_FUNC_NAME);
}

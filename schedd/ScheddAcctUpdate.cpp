#include "schedd/ScheddAcctUpdate.h"

#include <memory>

#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Usage.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/element/DiscardElement.h"
#include "schedd/InboundCmTransAction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddStep.h"

namespace {
constexpr const char* kLabel = "AcctUpdateTransaction::do_command";
}

int applyUsageUpdate(ScheddStep* step, const char* host, Status& received) {
  Step* st = step->step;
  Status* mine = st->machineStatus(host);
  if (mine == nullptr) return 0;
  mine->taskRusage().setUsage(received.taskRusage().usage());
  mine->taskRusage().setCkptCpuSeconds(received.taskRusage().ckptCpuSeconds());
  mine->starterRusage().setUsage(received.starterRusage().usage());
  // The dispatch's usage with its accounting events (a capture's, the step's last one) is kept
  // with the machine's status, so the history record carries one usage per machine. The
  // startd does not number its dispatches: the record takes the step's dispatch count.
  if (received.dispatchUsage() != nullptr) {
    if (received.dispatchUsage()->dispatchNumber == 0) received.dispatchUsage()->dispatchNumber = st->dispatchCount;
    mine->setDispatchUsage(received.dispatchUsage());
  } else if (DispatchUsage* d = mine->dispatchUsage()) {
    // The machine's own usage of this dispatch, as its startd last reported it.
    d->stepUsage.setUsage(received.taskRusage().usage());
    d->starterUsage.setUsage(received.starterRusage().usage());
  }
  if (++step->acctUpdateCount >= st->machineStatusList.count()) {
    st->recalcUsageTotal();
    step->acctUpdateCount = 0;
  }
  return 1;
}

void AcctUpdateInboundTransaction::do_command() {
  QvStream& s = *stream_;
  string from, id;
  if (!InboundCmTransAction::readStepReportHead(*this, from, id)) {
    dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot receive step id from Startd.\n");
    status_ = 0;
    return;
  }
  ElementPtr e = Element::route_decode(s);
  const bool decoded = dynamic_cast<Status*>(e.get()) != nullptr;
  // Only the startd of the step's machine (a daemon account) reports the step's usage there.
  if (!InboundCmTransAction::fromStepDaemon(*this, "ACCT_UPDATE")) {
    if (decoded) {
      s.skiprecord();
      status_ = send_ack(s, 0);
    } else {
      status_ = 0;
    }
    return;
  }
  QmDaemon& d = *QmDaemon::theQmDaemon;
  ScheddStep* step = d.findStep(id, kLabel);
  bool answered = false;
  if (decoded) {
    s.skiprecord();
    status_ = send_ack(s, step != nullptr ? 1 : 0);
    answered = status_ > 0;
  } else {
    status_ = 0;
  }
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot find step %s in the tree.\n", id.c_str());
    return;
  }
  step->Lock(kLabel);
  if (step->step == nullptr || step->step->machineStatus(from.c_str()) == nullptr) {
    dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", id.c_str(), from.c_str());
  } else if (!decoded || !answered) {
    dprintfx(D_ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", id.c_str(), from.c_str());
  } else {
    applyUsageUpdate(step, from.c_str(), *static_cast<Status*>(e.get()));
    dprintfx(D_NEGOTIATE, "ACCT_UPDATE: Step %s received usage from Startd for %s.\n", id.c_str(), from.c_str());
  }
  step->UnLock(kLabel);
  step->rel_stepRef(kLabel);
}

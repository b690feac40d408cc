/*
 * Answers what-if questions by changing the adapters' future state and never their present one.
 * The constructor lists the machine's adapters flat, those of a manager right after it, and sets
 * each future to now; release frees windows there and claim books into it. Room that release frees
 * counts for later claims alone, so ended steps are released first. The destructor repeats the
 * reset, which drops it all.
 */
#include "cm/core/AdapterFutureView.h"

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "qvapi/base/QvError.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/model/Requirements.h"

AdapterFutureView::AdapterFutureView(cmMachine* machine) : machine_(machine) {
  for (Context* c : machine_->adapters()) {
    auto* a = dynamic_cast<QvAdapter*>(c);
    if (a == nullptr) continue;
    adapters_.push_back(a);
    if (auto* m = dynamic_cast<QvAdapterManager*>(a))
      m->traverse([this](QvAdapter* managed) {
        adapters_.push_back(managed);
        return true;
      });
  }
  for (QvAdapter* a : adapters_) a->initFuture();
}

AdapterFutureView::~AdapterFutureView() {
  for (QvAdapter* a : adapters_) a->initFuture();
}

int AdapterFutureView::release(const cmStep* step) {
  int released = 0;
  for (const cmStep::WindowBooking& b : step->windows) {
    // A step can hold windows on several machines; those elsewhere are left alone.
    if (b.machine != machine_ || b.adapter == nullptr || b.usage == nullptr) continue;
    if (b.adapter->releaseFuture(*b.usage) == 0) released++;
  }
  return released;
}

bool AdapterFutureView::claim(const cmStep* step, int tasks, int mpl) {
  for (AdapterReq* req : step->adapterReqs) {
    if (req == nullptr) continue;
    bool claimed = false;
    for (QvAdapter* a : adapters_) {
      // Managers are passed over because the adapters they manage are in the list themselves.
      if (a->isA(QV_ADAPTER_MANAGER) || a->failure() != 0 || !a->matches(*req)) continue;
      if (a->claimFuture(*req, tasks, mpl, nullptr)) {
        claimed = true;
        break;
      }
    }
    if (!claimed) {
      dprintfx(D_NEGOTIATE, "No adapter of machine %s has room for %s of step %s at the look-ahead time\n",
               machine_->name().c_str(), req->format().c_str(), step->id().c_str());
      return false;
    }
  }
  return true;
}

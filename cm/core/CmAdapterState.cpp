/*
 * Keeps a before-picture of a machine's switch adapters: the constructor stores window count and
 * connectivity beside each adapter pointer, and firstChange() later asks those same objects for
 * their current values, so only updates made in place show up as differences.
 */
#include "cm/core/CmAdapterState.h"

#include <algorithm>

#include "cm/core/CmMachine.h"
#include "qvapi/element/QvType.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvSwitchAdapter.h"

namespace {

const char* const kSignature = "Boolean cmMachine::startdInfo(QvStream&)::AdapterState::changed(QvSwitchAdapter*)";

}  // namespace

AdapterSnapshot::AdapterSnapshot(cmMachine* machine) : machine_(machine) {
  for (Context* c : machine->adapters()) {
    auto* a = dynamic_cast<QvSwitchAdapter*>(c);
    if (a == nullptr || a->isA(QV_ADAPTER_SWITCH) != 1) continue;
    // This reference keeps the pointer usable even if the update drops the adapter from the
    // machine's list; the destructor releases it.
    a->get_ref("AdapterSnapshot");
    states_.push_back({a, a->totalWindows(), a->windowConnectivity()});
  }
}

AdapterSnapshot::~AdapterSnapshot() {
  for (AdapterState& s : states_) s.adapter->rel_ref("AdapterSnapshot");
}

bool AdapterSnapshot::AdapterState::changed(cmMachine* m) const {
  const int windowsNow = adapter->totalWindows();
  if (windowsNow != windows) {
    dprintfx(D_NEGOTIATE, "%s: Adapter window count of %s on %s has changed from %d to %d\n", kSignature,
             adapter->adapterName().c_str(), m->name().c_str(), windows, windowsNow);
    return true;
  }
  const float connectivityNow = adapter->windowConnectivity();
  // Exact comparison without tolerance, reached only when the counts match: 0.5 against 0.25 is a
  // change.
  if (connectivityNow != connectivity) {
    dprintfx(D_NEGOTIATE, "%s: Adapter window connectivity of %s on %s has changed from %f to %f\n", kSignature,
             adapter->adapterName().c_str(), m->name().c_str(), connectivity, connectivityNow);
    return true;
  }
  return false;
}

bool AdapterSnapshot::firstChange() const {
  const std::vector<Context*>& now = machine_->adapters();
  for (const AdapterState& s : states_) {
    // Matching is by pointer, so an adapter replaced by a new object of the same name is skipped,
    // and ones added since the snapshot are not examined.
    if (std::find(now.begin(), now.end(), static_cast<Context*>(s.adapter)) == now.end()) continue;
    if (s.changed(machine_)) return true;
  }
  return false;
}

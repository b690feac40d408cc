#include "cm/core/CmQueryInstances.h"

#include <vector>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/StepQueryInstances.h"

namespace {

// The share of the machine in the list, added at the end when it is not there yet.
QueryMachineShare& shareFor(std::vector<QueryMachineShare>& shares, const cmMachine* m) {
  for (QueryMachineShare& s : shares)
    if (s.machine == m->name()) return s;
  shares.push_back(QueryMachineShare{});
  shares.back().machine = m->name();
  return shares.back();
}

}  // namespace

int publish_query_instances(cmStep* step) {
  if (step == nullptr) return 0;
  std::vector<const Context*> now;
  for (const cmStep::WindowBooking& b : step->windows) now.push_back(b.usage);
  for (const cmStep::CpuBooking& b : step->cpu_bookings)
    if (!b.given_back) now.push_back(b.usage);
  if (now == step->published_query_bookings) {
    Step::readLock(step, __PRETTY_FUNCTION__);
    const int shown = count_query_instances(*step);
    Step::unlock(step, __PRETTY_FUNCTION__);
    return shown;
  }
  // What the answer shows of each booking, copied while its machine is locked (the adapters
  // are the machine's); the copies are the build's to read and are freed here.
  std::vector<QueryMachineShare> shares;
  std::vector<QvAdapterUsage*> copies;
  for (const cmStep::WindowBooking& b : step->windows) {
    if (b.machine == nullptr || b.adapter == nullptr || b.usage == nullptr) continue;
    QueryMachineShare::Adapter a;
    b.machine->lockMachine(__PRETTY_FUNCTION__);
    a.name = b.adapter->adapterName();
    a.network = b.adapter->networkType();
    a.isSwitch = b.adapter->isA(QV_ADAPTER_SWITCH) != 0;
    QvAdapterUsage* copy = b.usage->clone();
    b.machine->unlockMachine(__PRETTY_FUNCTION__);
    copy->get_ref(__PRETTY_FUNCTION__);
    copies.push_back(copy);
    a.usage = copy;
    shareFor(shares, b.machine).adapters.push_back(a);
  }
  // The CPU sets are the step's own bookings, which "Update Queues" guards.
  for (const cmStep::CpuBooking& b : step->cpu_bookings)
    if (!b.given_back && b.machine != nullptr && b.usage != nullptr)
      shareFor(shares, b.machine).cpus.push_back(b.usage->cpuBArray());

  Step::writeLock(step, __PRETTY_FUNCTION__);
  const int made = build_query_instances(*step, shares,
                                         step->state() == STATE_RUNNING ? TaskInstance::RUNNING : TaskInstance::INITIAL,
                                         &step->retired_query_instances, &step->retired_query_parts);
  step->published_query_bookings = now;
  Step::unlock(step, __PRETTY_FUNCTION__);
  for (QvAdapterUsage* c : copies) c->rel_ref(__PRETTY_FUNCTION__);
  return made;
}

/*
 * Does the set arithmetic behind CPU placement: what is free, how many instances fit, and how
 * claims and releases change the used sets. The requirement methods gather a scratch set, which
 * the virtual methods then apply to each space of the window, while the real methods change the
 * real set and the virtual spaces together. The window comes from the shared ResourceAmountTime,
 * so its current and last spaces must be set before a call that depends on them.
 */
#include "qvapi/base/funclabel.h"
#include "qvapi/machine/CpuManager.h"

#include "qvapi/machine/QvMachine.h"

namespace {
CpuManager* allocLibrary() { return new CpuManager(); }
CpuManager::AllocFn registered = nullptr;

void window(int& from, int& to) {
  const ResourceAmountTime& t = ResourceAmountTime::get();
  from = t.currentVirtualSpace;
  // A last space before the current one is raised to it, so the window holds at least one space:
  // current 2 and last 0 give 2 to 2.
  to = t.lastInterferingVirtualSpace < from ? from : t.lastInterferingVirtualSpace;
}
}  // namespace

void CpuUsage::addMcmIds(int first, int last) {
  for (int id = first; id < last; ++id) mcmIds_.push_back(id);
}

CpuUsage::operator string() const { return string(cpus_); }

CpuManager::AllocFn CpuManager::registerAlloc(AllocFn fn) {
  AllocFn old = registered;
  registered = fn;
  return old;
}

CpuManager* CpuManager::allocate() { return (registered != nullptr ? registered : allocLibrary)(); }

void CpuManager::setAvailableCpus(int cpus) {
  avail_ = BitArray(cpus);
  for (int i = 0; i < cpus; ++i) avail_.set(i);
}

BitArray CpuManager::usedOverWindow() const {
  // A CPU is free over the window only when no space of it uses it: the union of the used
  // sets, not the smaller of them.
  int from, to;
  window(from, to);
  BitArray used = used_.spaceValue(from);
  for (int k = from + 1; k <= to; ++k) used |= used_.spaceValue(k);
  return used;
}

bool CpuManager::consumable() const { return machine_ != nullptr && machine_->isConsumableCpusEnabled(); }

int CpuManager::check_usage(int cpusPerTask, int needed, int wanted, std::vector<CpuUsage*>& usages,
                            const BitArray* mask, int when) const {
  BitArray set = avail_;
  if (mask != nullptr) set &= *mask;
  const bool placeNow = ResourceAmountTime::get().currentVirtualSpace == 0;
  int result = 0;
  if (when == 1) {
    // With 0 CPUs per task there is nothing to divide by, so the full wanted count is the answer.
    result = cpusPerTask == 0 ? wanted : std::min(wanted, set.ones() / cpusPerTask);
  } else if (when == 0 && consumable() && cpusPerTask != 0) {
    BitArray net = set;
    net -= usedOverWindow();
    // With 8 available CPUs, 0 and 1 used, and 2 per task, 6 / 2 = 3 instances fit, even if 4 are
    // wanted.
    result = std::min(wanted, net.ones() / cpusPerTask);
    if (placeNow && result >= needed) {
      BitArray part;
      int made = 0;
      for (int cpu = 0; cpu < net.length() && made < result; ++cpu) {
        if (!net.test(cpu)) continue;
        part.set(cpu);
        // CPUs are gathered lowest first and need not be adjacent. A full part becomes one usage
        // and a fresh part begins, so no CPU lands in two usages; the loop ends once the counted
        // instances are made.
        if (part.ones() == cpusPerTask) {
          CpuUsage* u = new CpuUsage(part);
          // The reference is taken on behalf of the caller, who has to release each usage in the
          // list.
          u->get_ref(QV_FUNC_NAME);
          usages.push_back(u);
          part = BitArray();
          ++made;
        }
      }
    }
  } else if (when == 0) {
    // Also reached with consumable CPUs when cpusPerTask is 0. Nothing is counted here, and the
    // usages all share the same CPUs.
    result = wanted;
    if (placeNow) {
      for (int i = 0; i < wanted; ++i) {
        CpuUsage* u = new CpuUsage(set);
        u->get_ref(QV_FUNC_NAME);
        usages.push_back(u);
      }
    }
  }
  // A shortfall without a mask is a refusal; a mask (one module's CPUs) keeps the count for
  // the module search to add up.
  if (result < needed && mask == nullptr) result = 0;
  return result;
}

bool CpuManager::test_schedule_with_requirements(const CpuUsage& u) const {
  // Intersects three sets, so one CPU must be in all of them to fail the test. Used {0}, required
  // {0, 4, 5} and a usage of {0, 6} leave {0}, hence false.
  BitArray common = usedOverWindow();
  common &= used_.requirement();
  common &= u.cpuBArray();
  return common.ones() == 0;
}

void CpuManager::increaseRequirementsOnResources(const CpuUsage& u) {
  BitArray r = used_.requirement();
  r |= u.cpuBArray();
  used_.setRequirement(r);
}

void CpuManager::decreaseRequirementsOnResources(const CpuUsage& u) {
  BitArray r = used_.requirement();
  r -= u.cpuBArray();
  used_.setRequirement(r);
}

void CpuManager::increaseVirtualResourcesByRequirements() {
  int from, to;
  window(from, to);
  for (int k = from; k <= to; ++k) {
    if (used_.connotation() == 0)
      used_.space(k) |= used_.requirement();
    else
      used_.space(k) -= used_.requirement();
  }
}

// Not an exact undo of the increase: for a used amount the whole requirement is added, including
// CPUs the space did not hold before.
void CpuManager::decreaseVirtualResourcesByRequirements() {
  int from, to;
  window(from, to);
  for (int k = from; k <= to; ++k) {
    if (used_.connotation() == 0)
      used_.space(k) -= used_.requirement();
    else
      used_.space(k) |= used_.requirement();
  }
}

void CpuManager::decreaseRealResources(const CpuUsage& u) {
  BitArray real = used_.real();
  real |= u.cpuBArray();
  used_.setReal(real);
  // The loop starts at space 0, not at the current space as the window does, so spaces before the
  // current one see the claim as well.
  const int last = ResourceAmountTime::get().lastInterferingVirtualSpace;
  for (int k = 0; k <= last; ++k) used_.space(k) |= u.cpuBArray();
}

void CpuManager::increaseRealResources(const CpuUsage& u) {
  BitArray real = used_.real();
  // A bit keeps no count of its users: if two usages share a CPU, releasing one of them clears it.
  real -= u.cpuBArray();
  used_.setReal(real);
  const int last = ResourceAmountTime::get().lastInterferingVirtualSpace;
  for (int k = 0; k <= last; ++k) used_.space(k) -= u.cpuBArray();
}

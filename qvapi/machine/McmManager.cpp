/*
 * Holds a machine's modules by reference and passes task bookings on to them. Calls without a
 * usage go to every module, while calls with a CpuUsage go to one module found through mcmOf. Each
 * QvMcm in turn references its adapters and counts its tasks, now and in the virtual spaces.
 */
#include "qvapi/machine/McmManager.h"

namespace {
QvMcm::AllocFn mcmAlloc = nullptr;
McmManager::AllocFn managerAlloc = nullptr;
}  // namespace

// Returns the previous function so that a caller can restore it; null brings back the plain QvMcm.
QvMcm::AllocFn QvMcm::registerAlloc(AllocFn fn) {
  AllocFn old = mcmAlloc;
  mcmAlloc = fn;
  return old;
}

QvMcm* QvMcm::allocate() { return mcmAlloc != nullptr ? mcmAlloc() : new QvMcm(); }

QvMcm::~QvMcm() {
  for (QvAdapter* a : adapters_) a->rel_ref("QvMcm");
}

void QvMcm::addAdapter(QvAdapter* a) {
  if (a == nullptr) return;
  a->get_ref("QvMcm");
  adapters_.push_back(a);
}

int QvMcm::tasksOverWindow() const {
  const ResourceAmountTime& t = ResourceAmountTime::get();
  int from = t.currentVirtualSpace;
  // The window never ends before it starts: with current space 3 and last interfering space 1,
  // only space 3 is asked for.
  int to = t.lastInterferingVirtualSpace < from ? from : t.lastInterferingVirtualSpace;
  return tasks_.getVirtual(from, to);
}

void QvMcm::initializeVirtualResources(int space) {
  const int n = ResourceAmountTime::get().numberVirtualSpaces;
  // Runs past the configured spaces if more changes are stored: from space 2, with 4 spaces and 6
  // stored changes, it zeroes 2 to 5. A negative start means 0.
  for (int k = space < 0 ? 0 : space; k < n || k < tasks_.changes().size(); ++k) tasks_.setChange(k, 0);
}

McmManager::AllocFn McmManager::registerAlloc(AllocFn fn) {
  AllocFn old = managerAlloc;
  managerAlloc = fn;
  return old;
}

McmManager* McmManager::allocate() { return managerAlloc != nullptr ? managerAlloc() : new McmManager(); }

McmManager::~McmManager() {
  for (QvMcm* m : mcms_) m->rel_ref("McmManager");
}

void McmManager::addMcm(QvMcm* m) {
  if (m == nullptr) return;
  m->get_ref("McmManager");
  // A module added after setMachine still gets the manager's machine, and later changes reach it
  // through setMachine.
  m->setMachine(machine_);
  mcms_.push_back(m);
}

void McmManager::clearMcms() {
  for (QvMcm* m : mcms_) m->rel_ref("McmManager");
  mcms_.clear();
}

void McmManager::setMachine(QvMachine* m) {
  machine_ = m;
  for (QvMcm* mcm : mcms_) mcm->setMachine(m);
}

// Ids are not checked for duplicates when modules are added; the first one added wins.
QvMcm* McmManager::getMCM(int id) const {
  for (QvMcm* m : mcms_) {
    if (m->mcmId() == id) return m;
  }
  return nullptr;
}

BitArray McmManager::mcmsCpuArray(const std::vector<int>& ids, int width) const {
  BitArray out(width);
  for (int id : ids) {
    if (QvMcm* m = getMCM(id)) out |= m->cpus();
  }
  return out;
}

void McmManager::initializeVirtualResources(int space) {
  for (QvMcm* m : mcms_) m->initializeVirtualResources(space);
}
void McmManager::initializeRequirementsOnResources() {
  for (QvMcm* m : mcms_) m->initializeRequirementsOnResources();
}
void McmManager::increaseVirtualResourcesByRequirements() {
  for (QvMcm* m : mcms_) m->increaseVirtualResourcesByRequirements();
}
void McmManager::decreaseVirtualResourcesByRequirements() {
  for (QvMcm* m : mcms_) m->decreaseVirtualResourcesByRequirements();
}
// A usage with no module ids, or whose first id is unknown, is silently ignored here and in the
// three methods below.
void McmManager::increaseRequirementsOnResources(const CpuUsage& u) {
  if (QvMcm* m = mcmOf(u)) m->increaseRequirementsOnResources(u);
}
void McmManager::decreaseRequirementsOnResources(const CpuUsage& u) {
  if (QvMcm* m = mcmOf(u)) m->decreaseRequirementsOnResources(u);
}
void McmManager::decreaseRealResources(const CpuUsage& u) {
  if (QvMcm* m = mcmOf(u)) m->decreaseRealResources(u);
}
void McmManager::increaseRealResources(const CpuUsage& u) {
  if (QvMcm* m = mcmOf(u)) m->increaseRealResources(u);
}

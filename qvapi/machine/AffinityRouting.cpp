// The affinity managers' wire form: a CPU manager carries the machine's available CPUs, an
// MCM manager the module of each CPU. Both travel inside the machine record (25155, 25156),
// which makes the manager of the receiving program's registered class before decoding into
// it (the two share one context type, so the type alone cannot say which to make). A CPU
// usage (one task instance's CPUs) carries its CPU numbers and is made from its own type.
#include <algorithm>
#include <vector>

#include "qvapi/element/Factory.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/McmManager.h"

namespace {

constexpr SpecRow kCpuRows[] = {
    {CpuManager::kAvailableCpusSpec, "cpu_manager_available_cpus", QV_CpuManager, SPEC_PUBLIC}};
constexpr SpecRow kMcmRows[] = {{McmManager::kCpuModulesSpec, "mcm_manager_cpu_modules", QV_McmManager, SPEC_PUBLIC}};

constexpr SpecRow kUsageRows[] = {{CpuUsage::kCpusSpec, "cpu_usage_cpus", QV_CpuUsage, SPEC_PUBLIC}};

// The comma expression runs the three registrations while the statics are initialised and leaves
// true as the value. Each 1 is the row count of its table, so a table that gains a row needs its
// count raised too.
const bool g_registered = (Spec::registerSpecRows(kCpuRows, 1), Spec::registerSpecRows(kMcmRows, 1),
                           Spec::registerSpecRows(kUsageRows, 1), true);

Context* makeCpuUsage() { return new CpuUsage(); }

// The CPU numbers of a set, lowest first.
std::vector<int> cpuNumbers(const BitArray& set) {
  std::vector<int> ids;
  for (int i = 0; i < set.length(); ++i)
    if (set.test(i)) ids.push_back(i);
  return ids;
}

int refused(const char* who, int spec, const char* why) {
  dprintfx(D_XDR, "%s: specification %s(%d) refused: %s\n", who, specification_name(spec), spec, why);
  return -1;
}

}  // namespace

const std::vector<const SpecRow*>& CpuManager::routeRows() const {
  (void)g_registered;
  static const std::vector<const SpecRow*> rows = {&kCpuRows[0]};
  return rows;
}

Element* CpuManager::fetch(int spec) {
  if (spec != kAvailableCpusSpec) return nullptr;
  return Element::allocate_array(QV_INTEGER, cpuNumbers(avail_));
}

int CpuManager::do_insert(int spec, Element* value) {
  // A null value or another specification is ignored with 0, not refused, and the set stays as it
  // was.
  if (value == nullptr || spec != kAvailableCpusSpec) return 0;
  std::vector<int> ids;
  if (readArray(value, QV_INTEGER, ids) < 0) return refused("CpuManager", spec, "not an integer array");
  if (static_cast<int>(ids.size()) > kMaxCpus) return refused("CpuManager", spec, "too many CPUs");
  // The width is one past the highest CPU number, so {0, 5} makes a set of 6 bits. An empty list
  // is accepted and leaves a set of width 0, that is, no available CPUs. A number listed twice
  // sets the same bit again.
  int width = 0;
  for (int id : ids) {
    if (id < 0 || id >= kMaxCpus) return refused("CpuManager", spec, "a CPU number out of range");
    width = std::max(width, id + 1);
  }
  BitArray set(width);
  for (int id : ids) set.set(id);
  // Assigned only after each number has passed its check, which is what keeps a refused list from
  // changing the old set.
  avail_ = set;
  return 0;
}

void CpuUsage::registerRouting() {
  (void)g_registered;
  // An allocator already registered for the type is kept, so a repeated call changes nothing.
  if (Factory::allocator(QV_CpuUsage) == nullptr) Factory::registerAlloc(QV_CpuUsage, &makeCpuUsage);
}

const std::vector<const SpecRow*>& CpuUsage::routeRows() const {
  (void)g_registered;
  static const std::vector<const SpecRow*> rows = {&kUsageRows[0]};
  return rows;
}

Element* CpuUsage::fetch(int spec) {
  if (spec != kCpusSpec) return nullptr;
  return Element::allocate_array(QV_INTEGER, cpuNumbers(cpus_));
}

// Applies the same checks and limit as CpuManager::do_insert. Only cpus_ is replaced; mcmIds_
// keeps what it held.
int CpuUsage::do_insert(int spec, Element* value) {
  if (value == nullptr || spec != kCpusSpec) return 0;
  std::vector<int> ids;
  if (readArray(value, QV_INTEGER, ids) < 0) return refused("CpuUsage", spec, "not an integer array");
  if (static_cast<int>(ids.size()) > CpuManager::kMaxCpus) return refused("CpuUsage", spec, "too many CPUs");
  int width = 0;
  for (int id : ids) {
    if (id < 0 || id >= CpuManager::kMaxCpus) return refused("CpuUsage", spec, "a CPU number out of range");
    width = std::max(width, id + 1);
  }
  BitArray set(width);
  for (int id : ids) set.set(id);
  cpus_ = set;
  return 0;
}

const std::vector<const SpecRow*>& McmManager::routeRows() const {
  static const std::vector<const SpecRow*> rows = {&kMcmRows[0]};
  return rows;
}

Element* McmManager::fetch(int spec) {
  if (spec != kCpuModulesSpec) return nullptr;
  // Index is the CPU number, value the module id, and -1 marks a CPU of no module. Module 0 with
  // CPU 0 and module 1 with CPUs 2 and 3 give {0, -1, 1, 1}. The list ends at the highest CPU that
  // some module holds.
  std::vector<int> of;
  for (const QvMcm* m : mcms_) {
    for (int cpu = 0; cpu < m->cpus().length() && cpu < CpuManager::kMaxCpus; ++cpu) {
      if (!m->cpus().test(cpu)) continue;
      if (static_cast<int>(of.size()) <= cpu) of.resize(cpu + 1, -1);
      // When two modules hold the same CPU, the one earlier in mcms_ keeps it, since an entry is
      // written only while it is negative.
      if (of[cpu] < 0) of[cpu] = m->mcmId();
    }
  }
  return Element::allocate_array(QV_INTEGER, of);
}

int McmManager::do_insert(int spec, Element* value) {
  if (value == nullptr || spec != kCpuModulesSpec) return 0;
  std::vector<int> of;
  if (readArray(value, QV_INTEGER, of) < 0) return refused("McmManager", spec, "not an integer array");
  if (static_cast<int>(of.size()) > CpuManager::kMaxCpus) return refused("McmManager", spec, "too many CPUs");
  // Starting at -1 makes an empty list, or one of only -1, yield zero-length tables below, so the
  // manager ends up with no modules.
  int highest = -1;
  for (int id : of) {
    if (id < -1 || id > kMaxMcmId) return refused("McmManager", spec, "a module id out of range");
    highest = std::max(highest, id);
  }
  // Both tables are indexed by module id. For {0, -1, 2, 2} the highest id is 2, cpus[0] holds CPU
  // 0, cpus[2] holds CPUs 2 and 3, and seen[1] stays false.
  std::vector<BitArray> cpus(highest + 1, BitArray(static_cast<int>(of.size())));
  std::vector<bool> seen(highest + 1, false);
  for (int cpu = 0; cpu < static_cast<int>(of.size()); ++cpu) {
    if (of[cpu] < 0) continue;
    cpus[of[cpu]].set(cpu);
    seen[of[cpu]] = true;
  }
  // The old modules go only now, after the last refusal has been passed; clearing earlier would
  // lose them on a bad list.
  clearMcms();
  for (int id = 0; id <= highest; ++id) {
    // An id that no CPU names gets no module, so a module without CPUs does not survive the trip
    // over the wire.
    if (!seen[id]) continue;
    QvMcm* m = QvMcm::allocate();
    m->setMcmId(id);
    m->setCpus(cpus[id]);
    addMcm(m);
  }
  return 0;
}

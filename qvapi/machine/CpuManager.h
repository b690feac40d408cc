// CpuManager: a machine's CPUs as bit arrays (bit i = CPU i) — the CPUs it may use and the
// CPUs steps use, now and in the backfill scheduler's virtual spaces — for steps that ask
// for consumable CPUs with CPU affinity. CpuUsage is one task instance's CPUs.
//
// The used CPUs are a ResourceAmountEnh<BitArray>: the real set, one set per virtual space
// and a requirement set (the resource tracker's scratch). The window of a check is the
// spaces from ResourceAmountTime's current space to its last interfering one.
//
// Programs register their own class (registerAlloc); the library's answers evaluate() 0 and
// an empty device name: CPU management of the platform is not probed here.
//
// Thread safety: needs external locking (the owning machine's lock).
#ifndef QV_MACHINE_CPUMANAGER_H
#define QV_MACHINE_CPUMANAGER_H

#include <vector>

#include "lib/BitArray.h"
#include "lib/ResourceAmount.h"
#include "lib/string.h"
#include "qvapi/element/Context.h"

class QvMachine;

class CpuUsage : public Context {
 public:
  CpuUsage() = default;
  explicit CpuUsage(const BitArray& cpus) : cpus_(cpus) {}
  int sub_type() const override { return QV_CpuUsage; }
  const char* type_name() const override { return "CpuUsage"; }
  const BitArray& cpuBArray() const { return cpus_; }
  const std::vector<int>& mcmIds() const { return mcmIds_; }
  // Appends the ids first..last-1.
  void addMcmIds(int first, int last);
  // The CPU set's text ("0-3,7").
  operator string() const;

  // The wire form: the CPU numbers (attribute 27101); the module ids stay with the process
  // that placed the instance. Query answers carry it inside a task instance and a node's
  // machine usage.
  static constexpr int kCpusSpec = 27101;
  const std::vector<const SpecRow*>& routeRows() const override;
  Element* fetch(int spec) override;
  using Context::fetch;
  // Refuses (-1, nothing changes) a list that is not CPU numbers 0..CpuManager::kMaxCpus-1.
  int do_insert(int spec, Element* value) override;
  // Makes decoded CpuUsage contexts of this class (once per process; again is harmless).
  static void registerRouting();

 private:
  BitArray cpus_;
  std::vector<int> mcmIds_;
};

class CpuManager : public Context {
 public:
  using AllocFn = CpuManager* (*)();
  // Installs the class every machine gets; returns the previous one (null: the library's).
  static AllocFn registerAlloc(AllocFn fn);
  // A new manager of the registered class.
  static CpuManager* allocate();

  CpuManager() = default;
  int sub_type() const override { return QV_CpuManager; }
  const char* type_name() const override { return "CpuManager"; }

  // The machine (not owned; for names and isConsumableCpusEnabled), may be null.
  QvMachine* machine() const { return machine_; }
  void setMachine(QvMachine* m) { machine_ = m; }
  // The CPUs the machine may use: cpus bits 0..cpus-1, or an explicit set.
  void setAvailableCpus(int cpus);
  void setAvailableCpus(const BitArray& set) { avail_ = set; }
  BitArray availCpusBArray() const { return avail_; }
  ResourceAmountEnh<BitArray>& usedCpusBArray() { return used_; }
  const ResourceAmountEnh<BitArray>& usedCpusBArray() const { return used_; }
  // The used set over the window: every CPU a space from the current one to the last
  // interfering one uses.
  BitArray usedOverWindow() const;

  // The wire form: the available CPUs (attribute 27001, CPU numbers). The used sets are
  // each process's own bookkeeping and never travel.
  static constexpr int kAvailableCpusSpec = 27001;
  static constexpr int kMaxCpus = 4096;
  const std::vector<const SpecRow*>& routeRows() const override;
  Element* fetch(int spec) override;
  using Context::fetch;
  // Refuses (-1, nothing changes) a list that is not CPU numbers 0..kMaxCpus-1.
  int do_insert(int spec, Element* value) override;

  // The library's answers: no CPU management to evaluate (0); no device name ("").
  virtual int evaluate() { return 0; }
  virtual string getCpuDeviceName() const { return string(); }

  // How many instances of cpusPerTask CPUs fit (at most wanted) in the free CPUs (within
  // mask when given). when 0 (now) with consumable CPUs: over the window; usages of the
  // lowest free CPUs are appended when placing in space 0 and at least needed fit. when 0
  // otherwise: wanted, each usage holding the whole set. when 1: counted on the set alone,
  // no usage. Other moments: 0. Without a mask, fewer than needed answers 0.
  virtual int check_usage(int cpusPerTask, int needed, int wanted, std::vector<CpuUsage*>& usages, const BitArray* mask,
                          int when) const;
  // True when none of the usage's CPUs is both used over the window and required.
  virtual bool test_schedule_with_requirements(const CpuUsage& u) const;

  // The resource family (what the tracker and the step counts apply).
  virtual void initializeVirtualResources(int space) { used_.resetVirtual(space); }
  virtual void initializeRequirementsOnResources() { used_.setRequirement(BitArray()); }
  virtual void increaseRequirementsOnResources(const CpuUsage& u);
  virtual void decreaseRequirementsOnResources(const CpuUsage& u);
  virtual void increaseVirtualResourcesByRequirements();
  virtual void decreaseVirtualResourcesByRequirements();
  virtual void decreaseRealResources(const CpuUsage& u);
  virtual void increaseRealResources(const CpuUsage& u);

 protected:
  bool consumable() const;

  QvMachine* machine_ = nullptr;
  BitArray avail_;
  // The CPUs in use. A use amount: a virtual release (increase) takes the requirement's CPUs
  // out of the window's spaces, a virtual claim puts them back.
  ResourceAmountEnh<BitArray> used_{AMOUNT_USED};
};

#endif

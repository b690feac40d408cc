// QvMcm: one multi-chip module of a machine — its id (0..n-1 in the machine's module
// order), its CPUs, the switch adapters attached to it, and the tasks running on it now
// and in the backfill scheduler's virtual spaces. McmManager holds a machine's modules and
// forwards each task booking to the module a CPU usage lies on.
//
// Programs register their own classes (registerAlloc). The library's answers: evaluate()
// 0 and no module for a device (getDeviceMcmId / getDevicePhysicalMcmId -1), since module
// discovery of the platform is not done here.
//
// Thread safety: needs external locking (the owning machine's lock).
#ifndef QV_MACHINE_MCMMANAGER_H
#define QV_MACHINE_MCMMANAGER_H

#include <vector>

#include "lib/BitArray.h"
#include "lib/ResourceAmount.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvAdapter.h"

class QvMcm : public Context {
 public:
  using AllocFn = QvMcm* (*)();
  static AllocFn registerAlloc(AllocFn fn);
  static QvMcm* allocate();

  QvMcm() = default;
  ~QvMcm() override;
  int sub_type() const override { return QV_QvMcm; }
  const char* type_name() const override { return "QvMcm"; }

  int mcmId() const { return id_; }
  void setMcmId(int id) { id_ = id; }
  const BitArray& cpus() const { return cpus_; }
  void setCpus(const BitArray& c) { cpus_ = c; }
  // The attached adapters (referenced).
  const std::vector<QvAdapter*>& adapters() const { return adapters_; }
  void addAdapter(QvAdapter* a);
  ResourceAmount<int>& tasksRunning() { return tasks_; }
  const ResourceAmount<int>& tasksRunning() const { return tasks_; }
  // The task count over the window.
  int tasksOverWindow() const;
  // Modules order by id.
  bool operator<(const QvMcm& o) const { return id_ < o.id_; }
  // The module's machine (not owned), set by its manager; may be null.
  QvMachine* machine() const { return machine_; }
  void setMachine(QvMachine* m) { machine_ = m; }

  // The resource family; a usage only marks one task instance.
  virtual void initializeVirtualResources(int space);
  virtual void initializeRequirementsOnResources() { tasks_.setRequirement(0); }
  virtual void increaseRequirementsOnResources(const CpuUsage&) { tasks_.setRequirement(tasks_.requirement() + 1); }
  virtual void decreaseRequirementsOnResources(const CpuUsage&) { tasks_.setRequirement(tasks_.requirement() - 1); }
  virtual void increaseVirtualResourcesByRequirements() { tasks_.releaseVirtual(tasks_.requirement()); }
  virtual void decreaseVirtualResourcesByRequirements() { tasks_.claimVirtual(tasks_.requirement()); }
  virtual void decreaseRealResources(const CpuUsage&) { tasks_.claimReal(1); }
  virtual void increaseRealResources(const CpuUsage&) {
    tasks_.decreaseReal(1, ResourceAmountTime::get().lastInterferingVirtualSpace);
  }

 private:
  int id_ = 0;
  QvMachine* machine_ = nullptr;
  BitArray cpus_;
  std::vector<QvAdapter*> adapters_;
  // A use counter: a requirement released in virtual lowers the count in the window.
  ResourceAmount<int> tasks_{AMOUNT_USED};
};

class McmManager : public Context {
 public:
  using AllocFn = McmManager* (*)();
  static AllocFn registerAlloc(AllocFn fn);
  static McmManager* allocate();

  McmManager() = default;
  ~McmManager() override;
  int sub_type() const override { return QV_McmManager; }
  const char* type_name() const override { return "McmManager"; }

  // Appends a module (referenced); its id is taken as given.
  void addMcm(QvMcm* m);
  // Releases every module.
  void clearMcms();
  // The machine (not owned), passed on to the modules; may be null.
  QvMachine* machine() const { return machine_; }
  void setMachine(QvMachine* m);

  // The wire form: for each CPU of the machine, the id of the module it lies on, -1 for none
  // (attribute 27011). A decode makes the modules afresh, ids in ascending order, each with
  // its CPUs; the task counts are each process's own bookkeeping and never travel.
  static constexpr int kCpuModulesSpec = 27011;
  static constexpr int kMaxMcmId = 1023;
  const std::vector<const SpecRow*>& routeRows() const override;
  Element* fetch(int spec) override;
  using Context::fetch;
  // Refuses (-1, nothing changes) a list longer than CpuManager::kMaxCpus or an id outside
  // -1..kMaxMcmId.
  int do_insert(int spec, Element* value) override;
  const std::vector<QvMcm*>& mcms() const { return mcms_; }
  // The module with that id, or null.
  QvMcm* getMCM(int id) const;
  // The union of the CPUs of the modules named in ids (unknown ids skipped), width bits.
  BitArray mcmsCpuArray(const std::vector<int>& ids, int width) const;

  virtual int evaluate() { return 0; }
  virtual int getDeviceMcmId(const char* /*device*/) const { return -1; }
  virtual int getDevicePhysicalMcmId(const char* /*device*/) const { return -1; }

  // Forwarded to every module, or (usage forms) to the module of the usage's first id only.
  void initializeVirtualResources(int space);
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(const CpuUsage& u);
  void decreaseRequirementsOnResources(const CpuUsage& u);
  void increaseVirtualResourcesByRequirements();
  void decreaseVirtualResourcesByRequirements();
  void decreaseRealResources(const CpuUsage& u);
  void increaseRealResources(const CpuUsage& u);

 private:
  QvMcm* mcmOf(const CpuUsage& u) const { return u.mcmIds().empty() ? nullptr : getMCM(u.mcmIds()[0]); }
  QvMachine* machine_ = nullptr;
  std::vector<QvMcm*> mcms_;
};

#endif

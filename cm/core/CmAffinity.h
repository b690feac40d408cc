// The negotiator's CPU and multi-chip-module (MCM) accounting of a machine.
//
// cmCpuManager: the library's CPU manager with the negotiator's traces and the scheduling
// report line when a step's CPUs do not fit. cmMcm: one module, whose task bookings are
// traced. cmMcmManager: the module list and the affinity search, which tells how many task
// instances of a step a machine can take so that each instance's CPUs lie on one module (or,
// when the step only prefers affinity, on a combination of modules) and, when asked, next to
// an adapter attached to that module. When the step is being placed now (moment 0, virtual
// space 0) the search also makes one RSetUsage per instance.
//
// The negotiator's process object registers the three factories, so every machine record
// decoded in the negotiator carries these kinds.
//
// Thread safety: needs external locking (the owning machine's lock); the search changes no
// state of the manager or its modules.
#ifndef QV_CM_CMAFFINITY_H
#define QV_CM_CMAFFINITY_H

#include <vector>

#include "lib/BitArray.h"
#include "lib/string.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/McmManager.h"
#include "qvapi/machine/QvAdapter.h"

class StepScheduleResult;
class StepVars;

// A step's module affinity request: CPUs per task, the adapter requirement for adapter
// affinity and the three option words, numbered as the job command file numbers them.
struct McmReq {
  enum {
    MCM_MEM_REQ = 0,
    MCM_MEM_PREF = 1,
    MCM_MEM_NONE = 2,
    MCM_SNI_REQ = 3,
    MCM_SNI_PREF = 4,
    MCM_SNI_NONE = 5,
    MCM_DISTRIBUTE = 6,
    MCM_ACCUMULATE = 7,
    MCM_NOT_SET = 8,  // an option word the request leaves out
  };
  int cpus = 0;                         // cpuReq(): CPUs per task, 0 when none are consumable
  const AdapterReq* adapter = nullptr;  // adpReq(), not owned
  int memOption = MCM_NOT_SET;
  int adpOption = MCM_NOT_SET;
  int taskOption = MCM_NOT_SET;

  int cpuReq() const { return cpus; }
  const AdapterReq* adpReq() const { return adapter; }
  // Adapter affinity applies unless the adapter option is none or left out.
  bool adapterAffinity() const { return adpOption != MCM_SNI_NONE && adpOption != MCM_NOT_SET; }
  bool required() const { return memOption == MCM_MEM_REQ || adpOption == MCM_SNI_REQ; }
  // A preference: something preferred and nothing required.
  bool preference() const { return (memOption == MCM_MEM_PREF || adpOption == MCM_SNI_PREF) && !required(); }
  bool needsAffinity() const {
    return !((memOption == MCM_MEM_NONE && adpOption == MCM_SNI_NONE) ||
             (memOption == MCM_NOT_SET && adpOption == MCM_NOT_SET));
  }
  // From a step's "mcm_affinity_options" text ("" or unparsable: nothing set); cpus per task
  // as given.
  static McmReq fromOptions(const string& options, int cpusPerTask);
};

// One task instance's resource set: its CPUs and its adapter use; each held pointer holds
// one reference.
struct RSetUsage {
  CpuUsage* cpu = nullptr;
  QvAdapterUsage* adapter = nullptr;
  // Gives back both references (the record itself is the caller's to delete).
  void release();
};

class cmCpuManager : public CpuManager {
 public:
  static CpuManager* allocCpuMgr() { return new cmCpuManager(); }

  int check_usage(int cpusPerTask, int needed, int wanted, std::vector<CpuUsage*>& usages, const BitArray* mask,
                  int when) const override {
    return check_usage(cpusPerTask, needed, wanted, usages, mask, when, nullptr);
  }
  // As the library's, traced; a shortfall without a mask files line 714 into report.
  int check_usage(int cpusPerTask, int needed, int wanted, std::vector<CpuUsage*>& usages, const BitArray* mask,
                  int when, StepScheduleResult* report) const;
  bool test_schedule_with_requirements(const CpuUsage& u) const override;

  void initializeVirtualResources(int space) override;
  void initializeRequirementsOnResources() override;
  void increaseRequirementsOnResources(const CpuUsage& u) override;
  void decreaseRequirementsOnResources(const CpuUsage& u) override;
  void increaseVirtualResourcesByRequirements() override;
  void decreaseVirtualResourcesByRequirements() override;
  void decreaseRealResources(const CpuUsage& u) override;
  void increaseRealResources(const CpuUsage& u) override;

 private:
  void traceAmount(const char* op) const;
};

class cmMcm : public QvMcm {
 public:
  static QvMcm* allocMcm() { return new cmMcm(); }

  // "Tasks Running = n" when the cluster schedules by ConsumableCpus, else the machine's
  // used CPUs that lie on this module.
  operator string() const;

  void initializeVirtualResources(int space) override;
  void initializeRequirementsOnResources() override;
  void increaseRequirementsOnResources(const CpuUsage& u) override;
  void decreaseRequirementsOnResources(const CpuUsage& u) override;
  void increaseVirtualResourcesByRequirements() override;
  void decreaseVirtualResourcesByRequirements() override;
  void decreaseRealResources(const CpuUsage& u) override;
  void increaseRealResources(const CpuUsage& u) override;

 private:
  void trace(const char* op) const;
};

class cmMcmManager : public McmManager {
 public:
  static McmManager* allocMcmMgr() { return new cmMcmManager(); }

  // The machine's CPU manager the search counts CPUs with (null when the machine has none
  // of the negotiator's kind).
  const cmCpuManager* cpuManager() const;

  // How many task instances of req the machine's modules can take (at least needed, at most
  // about wanted; a module's whole count is added, so the result can exceed wanted). New
  // RSetUsages (the caller's) are appended to usages when placing now in space 0. A
  // requirement not met gives 0 (usages freed when placing now) and line 714; a preference
  // not met keeps what it found and files line 713. prefLevel is written only on failure.
  int check_usage(const McmReq& req, int needed, int wanted, std::vector<RSetUsage*>& usages, int when, int& prefLevel,
                  StepScheduleResult* report = nullptr) const;

  // How many instances the given adapters can serve of req, up to needed, in list order;
  // adapter usages (one reference each, the caller's) are appended when placing now.
  virtual int checkAffinityAdapterUsage(const AdapterReq* req, int needed, std::vector<QvAdapterUsage*>& usages,
                                        const std::vector<QvAdapter*>& adapters, int when) const;

  // The text of an int vector ("3 5 ") and of a usage vector, for traces.
  static string cntr_string(const std::vector<int>& v);
  static string cntr_ptr_string(const std::vector<CpuUsage*>& v);

 private:
  struct Search;
  int cpuWidth() const;
};

// The machine's side of a step's resource-set check: how many of the step's task instances
// the machine's affinity resources can serve (0 none, INT_MAX no limit from affinity), with
// one RSetUsage per instance appended when placing now. rsetType is the step's request type
// (0 MCM affinity, 1 consumable CPUs, 2 user defined, 3 none); a type other than 3 that is
// not the machine's support type fails with line 715. Type 0 asks the module search with req,
// type 1 the CPU manager with req's CPUs per task.
int checkRSetUsage(const QvMachine& m, int rsetType, const McmReq& req, int instances, int tasks,
                   std::vector<RSetUsage*>& usages, int when, int& count, StepScheduleResult* report = nullptr);

// The request type of a step's "rset" text: rset_mcm_affinity 0, rset_consumable_cpus 1,
// another name 2 (user defined), none 3.
int rsetRequestType(const string& rset);

// The lexicographic successor of the sorted combination c (its values from the sorted list
// [first, last)), of size k: false when there is none.
bool next_combination(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                      std::vector<int>::iterator cfirst, int k);

// Installs the three negotiator factories with the library.
void registerCmAffinityManagers();

#endif

// NodeMachineUsage: how many of a node's tasks run on one machine, and the CPUs the
// negotiator chose there for them.
//
// The chosen CPUs are kept instance after instance: the first cpuCounts[0] numbers of cpus
// are the first task instance's, the next cpuCounts[1] the second's, and so on. Both lists
// are empty when the negotiator chose no CPUs (a step without a resource-set request, or a
// machine that gives its CPUs out by count alone); whoever binds the tasks then picks the
// CPUs itself.
//
// For the listings, a usage also says what the tasks use there: the adapters (adapters(), the
// machine's adapter records) with the usage of each (adapterUsages(), the n-th usage for the
// n-th adapter) and the CPUs of each task instance (cpuUsages(), CpuUsage records). Those
// three are carried by query answers only and only when they hold something, so a stored or
// dispatched usage has the form it always had.
//
// Thread safety: needs external locking (the owning step's lock).
#ifndef QV_MODEL_MACHINEUSAGE_H
#define QV_MODEL_MACHINEUSAGE_H

#include <cstddef>

#include <vector>

#include "qvapi/model/ModelContext.h"

class NodeMachineUsage : public ModelContext {
 public:
  NodeMachineUsage() = default;
  explicit NodeMachineUsage(const char* m) : machine(m) {}
  int sub_type() const override { return QV_NodeMachineUsage; }
  void visitFields(FieldVisitor& v) override {
    v.field(QV_SPEC_NMU_MACHINE, machine);
    v.field(QV_SPEC_NMU_COUNT, count);
    v.field(QV_SPEC_NMU_CPUS, cpus);
    v.field(QV_SPEC_NMU_CPU_COUNTS, cpuCounts);
    v.list(QV_SPEC_NMU_ADAPTERS, adapters);
    v.list(QV_SPEC_NMU_ADAPTER_USAGES, adapterUsages);
    v.list(QV_SPEC_NMU_CPU_USAGES, cpuUsages);
  }

  // Replaces the chosen CPUs with one list per task instance, in instance order.
  void setInstanceCpus(const std::vector<std::vector<int>>& perInstance) {
    cpus.clear();
    cpuCounts.clear();
    for (const std::vector<int>& one : perInstance) {
      cpus.insert(cpus.end(), one.begin(), one.end());
      cpuCounts.push_back(static_cast<int>(one.size()));
    }
  }
  // The chosen CPUs, one list per task instance. Empty when none were chosen, and also when
  // the two lists disagree (a count below 0, or counts that do not add up to the CPUs): a
  // damaged choice binds nothing rather than the wrong CPUs.
  std::vector<std::vector<int>> instanceCpus() const {
    std::vector<std::vector<int>> out;
    size_t at = 0;
    for (int n : cpuCounts) {
      if (n < 0 || static_cast<size_t>(n) > cpus.size() - at) return {};
      out.emplace_back(cpus.begin() + static_cast<std::ptrdiff_t>(at),
                       cpus.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(n)));
      at += static_cast<size_t>(n);
    }
    if (at != cpus.size()) return {};
    return out;
  }
  // Appends one adapter with the tasks' usage of it (a reference on each); a null adapter
  // or usage is refused (-1, nothing changes); 0 added.
  int addAdapter(Context* adapter, Context* usage) {
    if (adapter == nullptr || usage == nullptr) return -1;
    adapters.append(adapter);
    adapterUsages.append(usage);
    return 0;
  }
  Element* fetch(int spec) override;
  using ModelContext::fetch;

  string machine;
  int count = 0;
  std::vector<int> cpus;       // usage_cpus
  std::vector<int> cpuCounts;  // usage_cpu_counts
  RefList<Context> adapters;
  RefList<Context> adapterUsages;
  RefList<Context> cpuUsages;

 protected:
  bool fetchesItself(int spec) const override {
    return spec == QV_SPEC_NMU_ADAPTERS || spec == QV_SPEC_NMU_ADAPTER_USAGES || spec == QV_SPEC_NMU_CPU_USAGES;
  }
};

#endif

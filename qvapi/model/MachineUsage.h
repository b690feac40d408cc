// NodeMachineUsage: how many of a node's tasks run on one machine, and, for the listings, what
// they use there: the adapters (adapters(), the machine's adapter records) with the usage of
// each (adapterUsages(), the n-th usage for the n-th adapter) and the CPUs of each task
// instance (cpuUsages(), CpuUsage records). Those three are carried by query answers only and
// only when they hold something, so a stored or dispatched usage has the form it always had.
//
// Thread safety: needs external locking (the owning step's lock).
#ifndef QV_MODEL_MACHINEUSAGE_H
#define QV_MODEL_MACHINEUSAGE_H

#include "qvapi/model/ModelContext.h"

class NodeMachineUsage : public ModelContext {
 public:
  NodeMachineUsage() = default;
  explicit NodeMachineUsage(const char* m) : machine(m) {}
  int sub_type() const override { return QV_NodeMachineUsage; }
  void visitFields(FieldVisitor& v) override {
    v.field(QV_SPEC_NMU_MACHINE, machine);
    v.field(QV_SPEC_NMU_COUNT, count);
    v.list(QV_SPEC_NMU_ADAPTERS, adapters);
    v.list(QV_SPEC_NMU_ADAPTER_USAGES, adapterUsages);
    v.list(QV_SPEC_NMU_CPU_USAGES, cpuUsages);
  }
  Element* fetch(int spec) override;
  using ModelContext::fetch;

  string machine;
  int count = 0;
  RefList<Context> adapters;
  RefList<Context> adapterUsages;
  RefList<Context> cpuUsages;

 protected:
  bool fetchesItself(int spec) const override {
    return spec == QV_SPEC_NMU_ADAPTERS || spec == QV_SPEC_NMU_ADAPTER_USAGES || spec == QV_SPEC_NMU_CPU_USAGES;
  }
};

#endif

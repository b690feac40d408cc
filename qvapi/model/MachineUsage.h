// NodeMachineUsage: how many of a node's tasks run on one machine.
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
  }

  string machine;
  int count = 0;
};

#endif

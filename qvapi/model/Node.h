// Node: a set of machines a step asks for — name, instance range, requirements and
// preferences (expression texts), the consumable resources each machine of the node must
// hold for the node as a whole (beside what each task asks), the tasks to run there and the
// machines it was given.
//
// Thread safety: needs external locking (the owning step's lock).
#ifndef QV_MODEL_NODE_H
#define QV_MODEL_NODE_H

#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Task.h"

class Node : public ModelContext {
 public:
  Node() = default;
  int sub_type() const override { return QV_Node; }
  void visitFields(FieldVisitor& v) override;

  // Counts one more task on machine; the usage record is made on the machine's first task.
  // Returns the machine's usage (the node's).
  NodeMachineUsage* addMachine(const char* machine);
  // Takes one task of machine away; the usage goes when its count reaches 0. 0 done, -1 the
  // node has no task there.
  int removeMachine(const char* machine);
  // Drops usages whose count is 0 or below.
  void compactMachines();
  NodeMachineUsage* machineUsage(const char* machine) const;

  // Adds a node requirement: amount of the resource on each machine the node uses, however
  // many tasks run there. A second one of the same name replaces the amount. Returns 0.
  int addResourceReq(const char* name, int64_t amount);
  // The node requirement of that name (exact comparison), or null.
  QvResourceReq* resourceReq(const char* name) const;

  // The list travels only when it holds a requirement, so a node without any is written as
  // before and a stored record or peer that never had the list reads the same.
  Element* fetch(int spec) override;
  using ModelContext::fetch;

  string name;
  int minInstances = 1;
  int maxInstances = 1;
  string requirements;
  string preferences;
  int initiatorCount = 0;
  RefList<Task> tasks;
  RefList<NodeMachineUsage> machines;
  RefList<QvResourceReq> resourceReqs;

 protected:
  bool fetchesItself(int spec) const override { return spec == QV_SPEC_NODE_RESOURCES; }
};

#endif

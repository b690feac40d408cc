/*
 * Looks up a node's resource requirements and machine usages by name and keeps empty lists out of
 * what is sent. visitFields() ties each attribute number to its field; fetch() answers null for
 * certain empty lists, so their rows are left out. addMachine() and removeMachine() share
 * machineUsage(), and the usage record's count says how many tasks the machine has.
 */
#include "qvapi/model/Node.h"

void Node::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_NODE_NAME, name);
  v.field(QV_SPEC_NODE_MIN, minInstances);
  v.field(QV_SPEC_NODE_MAX, maxInstances);
  v.field(QV_SPEC_NODE_REQUIREMENTS, requirements);
  v.field(QV_SPEC_NODE_PREFERENCES, preferences);
  v.field(QV_SPEC_NODE_INITIATORS, initiatorCount);
  v.list(QV_SPEC_NODE_TASKS, tasks);
  v.list(QV_SPEC_NODE_MACHINES, machines);
  v.list(QV_SPEC_NODE_RESOURCES, resourceReqs);
}

Element* Node::fetch(int spec) {
  // Works together with fetchesItself() in the header, which names this number so that encoding
  // asks here.
  if (spec == QV_SPEC_NODE_RESOURCES && resourceReqs.count() == 0) return nullptr;
  return ModelContext::fetch(spec);
}

int Node::addResourceReq(const char* name, int64_t amount) {
  if (QvResourceReq* r = resourceReq(name)) {
    r->amount = amount;
    return 0;
  }
  resourceReqs.append(new QvResourceReq(name, amount));
  return 0;
}

QvResourceReq* Node::resourceReq(const char* name) const {
  for (QvResourceReq* r : resourceReqs) {
    if (r->name == name) return r;
  }
  return nullptr;
}

Element* NodeMachineUsage::fetch(int spec) {
  if (spec == QV_SPEC_NMU_ADAPTERS && adapters.count() == 0) return nullptr;
  if (spec == QV_SPEC_NMU_ADAPTER_USAGES && adapterUsages.count() == 0) return nullptr;
  if (spec == QV_SPEC_NMU_CPU_USAGES && cpuUsages.count() == 0) return nullptr;
  return ModelContext::fetch(spec);
}

NodeMachineUsage* Node::machineUsage(const char* machine) const {
  for (NodeMachineUsage* u : machines) {
    if (u->machine == machine) return u;
  }
  return nullptr;
}

NodeMachineUsage* Node::addMachine(const char* machine) {
  NodeMachineUsage* u = machineUsage(machine);
  if (u == nullptr) {
    u = new NodeMachineUsage(machine);
    machines.append(u);
  }
  u->count++;
  return u;
}

int Node::removeMachine(const char* machine) {
  NodeMachineUsage* u = machineUsage(machine);
  if (u == nullptr) return -1;
  // From a count of 2, the first call leaves 1 and the second removes the record; u may be gone
  // after that.
  if (--u->count <= 0) machines.remove(u);
  return 0;
}

void Node::compactMachines() {
  // Gathered first, because removing an item changes the list the loop is walking.
  std::vector<NodeMachineUsage*> idle;
  for (NodeMachineUsage* u : machines) {
    if (u->count <= 0) idle.push_back(u);
  }
  for (NodeMachineUsage* u : idle) machines.remove(u);
}

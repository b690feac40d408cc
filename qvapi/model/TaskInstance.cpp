/*
 * Carries a task instance's fields and adapter lists through a FieldVisitor and guards its state
 * code. Adapters and usages are matched by index alone, so both lists must grow together. An empty
 * list is fetched as null.
 */
#include "qvapi/model/TaskInstance.h"

void TaskInstance::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_TI_TASK_ID, taskId);
  v.field(QV_SPEC_TI_STATE, state_);
  v.field(QV_SPEC_TI_MACHINE, machine);
  v.field(QV_SPEC_TI_PID, pid_);
  v.list(QV_SPEC_TI_ADAPTERS, adapters);
  v.list(QV_SPEC_TI_ADAPTER_USAGES, adapterUsages);
  v.ref(QV_SPEC_TI_CPU_USAGE, cpuUsage);
}

Element* TaskInstance::fetch(int spec) {
  if (spec == QV_SPEC_TI_ADAPTERS && adapters.count() == 0) return nullptr;
  if (spec == QV_SPEC_TI_ADAPTER_USAGES && adapterUsages.count() == 0) return nullptr;
  return ModelContext::fetch(spec);
}

int TaskInstance::addAdapter(Context* adapter, Context* usage) {
  // Both pointers are checked before either append, so a refusal cannot shift the pairing.
  if (adapter == nullptr || usage == nullptr) return -1;
  adapters.append(adapter);
  adapterUsages.append(usage);
  return 0;
}

int TaskInstance::setState(int s) {
  if (s < INITIAL || s > SYSTEM_REMOVED) return -1;
  state_ = s;
  return 0;
}

const char* TaskInstance::stateName() const {
  static const char* const names[] = {"INITIAL",  "READY",   "RUNNING", "ENDED",
                                      "REJECTED", "REMOVED", "VACATED", "SYSTEM_REMOVED"};
  // visitFields() hands state_ out directly, bypassing setState(); a state of 8 would index past
  // the eight names.
  if (state_ < INITIAL || state_ > SYSTEM_REMOVED) return "UNKNOWN";
  return names[state_];
}

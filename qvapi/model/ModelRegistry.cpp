// The default builders of the model's records, so a decode makes the right class. A
// program that registers its own subclass (the schedd's job, the startd's step) keeps it:
// a builder already registered is never replaced here.
#include "qvapi/element/Factory.h"
#include "qvapi/model/Job.h"

namespace {

template <class T>
Context* make() {
  return new T;
}

template <class T>
void registerDefault(int subType) {
  if (Factory::allocator(subType) == nullptr) Factory::registerAlloc(subType, &make<T>);
}

}  // namespace

void model_register_allocators() {
  registerDefault<Credential>(QV_Credential);
  registerDefault<Job>(QV_Job);
  registerDefault<StepList>(QV_StepList);
  registerDefault<StepVars>(QV_StepVars);
  registerDefault<TaskVars>(QV_TaskVars);
  registerDefault<TaskInstance>(QV_TaskInstance);
  registerDefault<Status>(QV_Status);
  registerDefault<Node>(QV_Node);
  registerDefault<Rusage>(QV_Rusage);
  registerDefault<DispatchUsage>(QV_DispatchUsage);
  registerDefault<EventUsage>(QV_EventUsage);
  registerDefault<QvLimit>(QV_QvLimit);
  registerDefault<AdapterReq>(QV_AdapterReq);
  registerDefault<QvResourceReq>(QV_QvResourceReq);
  registerDefault<NodeMachineUsage>(QV_NodeMachineUsage);
  registerDefault<Step>(QV_Step);
  registerDefault<Task>(QV_Task);
  registerDefault<StepScheduleResult>(QV_StepScheduleResult);
}

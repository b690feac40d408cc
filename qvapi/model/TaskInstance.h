// TaskInstance: one process of a task on a machine — task id, state, machine and pid, and
// the adapters it uses: adapters() holds the machine's adapter records (QvAdapter and its
// kinds) and adapterUsages() the instance's QvAdapterUsage of each, the n-th usage for the
// n-th adapter. Both lists travel only when they hold something, so an instance without
// adapters has the wire form it always had. cpuUsage() is the instance's CPUs (a CpuUsage),
// null when none were chosen for it; a null one is not sent.
// States: 0 initial, 1 ready, 2 running, 3 ended, 4 rejected, 5 removed, 6 vacated, 7 ended
// with the step removed by the system.
//
// Thread safety: needs external locking (the owning step's lock).
#ifndef QV_MODEL_TASKINSTANCE_H
#define QV_MODEL_TASKINSTANCE_H

#include "qvapi/model/ModelContext.h"

class TaskInstance : public ModelContext {
 public:
  enum state_code {
    INITIAL = 0,
    READY = 1,
    RUNNING = 2,
    ENDED = 3,
    REJECTED = 4,
    REMOVED = 5,
    VACATED = 6,
    SYSTEM_REMOVED = 7,
  };

  TaskInstance() = default;
  int sub_type() const override { return QV_TaskInstance; }
  void visitFields(FieldVisitor& v) override;
  // A decoded instance with a state outside 0-7 is refused (0).
  int verify_content() override { return state_ >= INITIAL && state_ <= SYSTEM_REMOVED; }

  // A state outside 0-7 is refused (-1, nothing changes); 0 set.
  int setState(int s);
  void setPid(int pid) { pid_ = pid; }

  // Appends one adapter with this instance's usage of it (a reference on each); a null
  // adapter or usage is refused (-1, nothing changes); 0 added.
  int addAdapter(Context* adapter, Context* usage);

  int taskId = 0;
  string machine;
  RefList<Context> adapters;
  RefList<Context> adapterUsages;
  Ref<Context> cpuUsage;
  int state() const { return state_; }
  Element* fetch(int spec) override;
  using ModelContext::fetch;
  // The state's name ("RUNNING"); "UNKNOWN" for a code outside 0-7.
  const char* stateName() const;
  int pid() const { return pid_; }

 protected:
  bool fetchesItself(int spec) const override {
    return spec == QV_SPEC_TI_ADAPTERS || spec == QV_SPEC_TI_ADAPTER_USAGES;
  }

 private:
  int state_ = INITIAL;
  int pid_ = 0;
};

#endif

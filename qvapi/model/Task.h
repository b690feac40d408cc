// Task: a group of identical processes of a node (kind 0 plain, 1 MASTER, 2 PARALLEL), with
// its variables (TaskVars), resource requirements and instances.
//
// Thread safety: needs external locking (the owning step's lock).
#ifndef QV_MODEL_TASK_H
#define QV_MODEL_TASK_H

#include "qvapi/model/Requirements.h"
#include "qvapi/model/TaskInstance.h"

class TaskVars : public ModelContext {
 public:
  int sub_type() const override { return QV_TaskVars; }
  void visitFields(FieldVisitor& v) override;

  string executable;
  string arguments;
  string taskExecutable;
  int64_t execSize = 0;
  int spoolIndex = 0;
};

class Task : public ModelContext {
 public:
  enum Kind { PLAIN = 0, MASTER = 1, PARALLEL = 2 };

  Task();
  int sub_type() const override { return QV_Task; }
  void visitFields(FieldVisitor& v) override;

  // Adds a requirement of amount per task; a second one of the same name replaces the
  // amount. Returns 0.
  int addResourceReq(const char* name, int64_t amount);
  QvResourceReq* resourceReq(const char* name) const;

  TaskVars& taskVars() { return *vars_.get(); }

  int number = 0;
  int kind = PLAIN;
  int numInstances = 1;
  RefList<QvResourceReq> resourceReqs;
  RefList<TaskInstance> instances;
  // Instances that travel in query answers only (attribute 56007, sent when not empty): what
  // a negotiator, which keeps no instances of its own, knows of the instances of a running
  // step. A decode appends them to instances and leaves this list empty.
  RefList<TaskInstance> queryInstances;

  Element* fetch(int spec) override;
  using ModelContext::fetch;

 protected:
  void afterInsert(int spec) override;
  bool fetchesItself(int spec) const override { return spec == QV_SPEC_TASK_QUERY_INSTANCES; }

 private:
  Ref<TaskVars> vars_;
};

#endif

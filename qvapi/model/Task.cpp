/*
 * Routes a task's fields, variables and lists through a FieldVisitor. Query-only instances get
 * special handling: fetch() yields null while there are none, and afterInsert() folds decoded ones
 * into the ordinary list. Resource requirements are looked up by name before one is added.
 */
#include "qvapi/model/Task.h"

void TaskVars::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_TV_EXECUTABLE, executable);
  v.field(QV_SPEC_TV_ARGUMENTS, arguments);
  v.field(QV_SPEC_TV_TASK_EXECUTABLE, taskExecutable);
  v.field(QV_SPEC_TV_EXEC_SIZE, execSize);
  v.field(QV_SPEC_TV_SPOOL_INDEX, spoolIndex);
}

// taskVars() dereferences vars_ without a null check, so the constructor fills it.
Task::Task() { vars_.set(new TaskVars); }

void Task::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_TASK_ID, number);
  v.field(QV_SPEC_TASK_KIND, kind);
  v.field(QV_SPEC_TASK_INSTANCES, numInstances);
  v.ref(QV_SPEC_TASK_VARS, vars_);
  v.list(QV_SPEC_TASK_RESOURCES, resourceReqs);
  v.list(QV_SPEC_TASK_TASK_INSTANCES, instances);
  v.list(QV_SPEC_TASK_QUERY_INSTANCES, queryInstances);
}

Element* Task::fetch(int spec) {
  if (spec == QV_SPEC_TASK_QUERY_INSTANCES && queryInstances.count() == 0) return nullptr;
  return ModelContext::fetch(spec);
}

void Task::afterInsert(int spec) {
  if (spec != QV_SPEC_TASK_QUERY_INSTANCES) return;
  // Appending comes before clear(), so instances holds its references before queryInstances drops
  // its own.
  for (TaskInstance* ti : queryInstances) instances.append(ti);
  queryInstances.clear();
}

int Task::addResourceReq(const char* name, int64_t amount) {
  // Adding one name with 5, then 8, leaves a single entry of 8.
  if (QvResourceReq* r = resourceReq(name)) {
    r->amount = amount;
    return 0;
  }
  resourceReqs.append(new QvResourceReq(name, amount));
  return 0;
}

QvResourceReq* Task::resourceReq(const char* name) const {
  for (QvResourceReq* r : resourceReqs) {
    if (r->name == name) return r;
  }
  return nullptr;
}

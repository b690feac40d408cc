/*
 * Turns the library's job, step, node, task and adapter objects into plain records with owned C
 * texts and null-terminated pointer arrays, and releases those records again. Create_QVQ_JOB
 * drives the build from the top down: it makes one step record per step, which in turn builds
 * nodes, machines, tasks, instances and adapters. Job and step records hold a reference on their
 * library object, while the records below them keep bare pointers and rely on that. The Free
 * functions release what a record holds but not the record itself, which the caller deletes
 * afterwards. Update_QVQ_STEP counts windows, so it has to run after the nodes exist.
 */
#include "commands/lib/QvqRecords.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdHelpers.h"
#include "qvapi/api/Helpers.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/Task.h"

namespace {

// An owned copy; null stays null.
char* dup(const char* s) {
  // strdup must not be given null, and callers do pass it, for instance createMach for a machine
  // without a state.
  if (s == nullptr) return nullptr;
  char* p = strdup(s);
  if (p == nullptr) OutOfMemory();
  return p;
}
char* dup(const string& s) { return dup(s.c_str()); }
// An owned copy, or null for an empty text.
char* dupNonEmpty(const string& s) { return s.length() == 0 ? nullptr : dup(s); }
// The longest joined list of schedds or clusters a job record keeps.
constexpr int kClusterListLimit = 2048;

// An array of count pointers plus one null slot that ends it: a count of 3 gives 4 slots, all null
// at first. A count of 0 or less gives null instead of an empty array, so every walk has to test
// the array before its first element.
template <class T>
T** newArray(int count) {
  if (count <= 0) return nullptr;
  // The nothrow form returns null on failure instead of throwing, which is what lets the test
  // below reach OutOfMemory.
  T** a = new (std::nothrow) T*[static_cast<size_t>(count) + 1]();
  if (a == nullptr) OutOfMemory();
  return a;
}

// For texts made by dup, which come from strdup and so need free, not delete. Clearing the pointer
// makes a second call do nothing, since free accepts null.
void freeText(char*& p) {
  free(p);
  p = nullptr;
}

// The parentheses after new zero the record, so the adapter and CPU arrays start null and
// Free_QVQ_MACH can release this short form as well as a full machine record.
_qvq_mach* createMach(const char* name, const char* state) {
  _qvq_mach* m = new _qvq_mach();
  m->name = dup(name);
  m->state_name = dup(state);
  return m;
}

// Stops at the first null slot, so the array must have no gaps. Each record takes two steps:
// Free_QVQ_ADAPTER releases its texts, then delete releases the record.
void freeAdapters(_qvq_adapter**& a) {
  if (a == nullptr) return;
  for (_qvq_adapter** p = a; *p != nullptr; p++) {
    Free_QVQ_ADAPTER(*p);
    delete *p;
  }
  delete[] a;
  a = nullptr;
}

void freeCpus(_qvq_task_cpu**& a) {
  if (a == nullptr) return;
  for (_qvq_task_cpu** p = a; *p != nullptr; p++) {
    freeText((*p)->cpus);
    delete *p;
  }
  delete[] a;
  a = nullptr;
}

void freeMach(_qvq_mach* m) { Free_QVQ_MACH(m); }

// A null-terminated array of one CPU record per set, null without sets.
_qvq_task_cpu** cpuArray(const std::vector<string>& sets) {
  // Without sets newArray returns null and the loop below does not run, so nothing is written
  // through the null pointer.
  _qvq_task_cpu** a = newArray<_qvq_task_cpu>(static_cast<int>(sets.size()));
  for (size_t i = 0; i < sets.size(); i++) {
    a[i] = new _qvq_task_cpu();
    a[i]->cpus = dup(sets[i]);
  }
  return a;
}

void freeMachs(_qvq_mach**& a) {
  if (a == nullptr) return;
  for (_qvq_mach** p = a; *p != nullptr; p++) {
    freeMach(*p);
    delete *p;
  }
  delete[] a;
  a = nullptr;
}

// The windows (0 or more) among a null-terminated adapter array.
int countWindows(_qvq_adapter* const* a) {
  int n = 0;
  for (; a != nullptr && *a != nullptr; a++)
    if ((*a)->window >= 0) n++;
  return n;
}

// Amounts of the memory resources read best abbreviated; all others as plain numbers.
string resourceItem(const QvResourceReq* r) {
  string item = r->name;
  item += "(";
  if (strcasecmp(r->name.c_str(), "ConsumableMemory") == 0 ||
      strcasecmp(r->name.c_str(), "ConsumableVirtualMemory") == 0) {
    item += AbbreviatedByteFormat3(r->amount);
  } else {
    // The longest 64-bit number has 20 digits, so 32 bytes hold it with its end mark.
    char buf[32];
    snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(r->amount));
    item += buf;
  }
  item += ")";
  return item;
}

// The task and node pointers are borrowed: no reference is taken here, and freeNode leaves them
// alone. They stay usable through the reference the enclosing step record holds.
_qvq_task* createTask(Task* t, _qvq_node* node) {
  _qvq_task* r = new _qvq_task();
  r->task = t;
  r->node = node;
  r->name = dup(string(t->number));
  r->task_type = t->kind == Task::MASTER ? 1 : 0;
  r->executable = dup(t->taskVars().executable);
  r->exec_args = dup(t->taskVars().arguments);
  // Duplicates are found after formatting, by whole item: two requests that both read "a(1)" are
  // listed once, while "a(1)" and "a(2)" are both kept in the order they came.
  std::vector<string> items;
  for (QvResourceReq* q : t->resourceReqs) {
    string item = resourceItem(q);
    bool seen = false;
    for (const string& s : items) seen = seen || s == item;
    if (!seen) items.push_back(item);
  }
  r->resources = VectorStringToChar3(&items);
  r->inst_count = t->instances.count();
  // Null when the task has no instances, which is why freeNode and Update_QVQ_STEP test insts
  // before walking it.
  r->insts = newArray<_qvq_task_inst>(r->inst_count);
  for (int i = 0; i < r->inst_count; i++) r->insts[i] = Create_QVQ_TASK_INST(t->instances.at(i), r);
  return r;
}

// The step record must already have its step pointer set, because the machine states are looked up
// through step->step. A null step record is accepted and leaves the machines without a state.
_qvq_node* createNode(Node* n, _qvq_step* step) {
  _qvq_node* r = new _qvq_node();
  r->node = n;
  r->step = step;
  r->name = dup(n->name);
  r->min_nodes = n->minInstances;
  r->max_nodes = n->maxInstances;
  r->requirements = dup(n->requirements);
  r->preferences = dup(n->preferences);
  r->mach_count = n->machines.count();
  r->machs = newArray<_qvq_mach>(r->mach_count);
  for (int i = 0; i < r->mach_count; i++)
    r->machs[i] = Create_QVQ_MACH(n->machines.at(i)->machine.c_str(), step != nullptr ? step->step : nullptr, n);
  // The node's resource text names the node's own requirements, each "name(amount)" once
  // (an item the text holds already is not added again); what the tasks ask for is listed
  // with the tasks.
  string text;
  // Amounts are plain numbers here for memory resources too, unlike the tasks' items, which
  // resourceItem abbreviates.
  for (QvResourceReq* q : n->resourceReqs) {
    string item = q->name;
    item += "(";
    char buf[32];
    snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(q->amount));
    item += buf;
    item += ")";
    if (strstr(text.c_str(), item.c_str()) != nullptr) continue;
    if (text.length() > 0) text += " ";
    text += item;
  }
  r->resources = dup(text);
  r->task_count = n->tasks.count();
  r->tasks = newArray<_qvq_task>(r->task_count);
  for (int i = 0; i < r->task_count; i++) r->tasks[i] = createTask(n->tasks.at(i), r);
  return r;
}

// Releases everything below the node but not the node record, which Free_QVQ_STEP deletes after
// this call. Inside each task the order is texts, instances, task record, since the instance array
// can only be reached through the task.
void freeNode(_qvq_node* n) {
  freeText(n->name);
  freeText(n->requirements);
  freeText(n->preferences);
  freeText(n->resources);
  freeMachs(n->machs);
  if (n->tasks != nullptr) {
    for (_qvq_task** t = n->tasks; *t != nullptr; t++) {
      freeText((*t)->name);
      freeText((*t)->executable);
      freeText((*t)->exec_args);
      freeText((*t)->resources);
      if ((*t)->insts != nullptr) {
        for (_qvq_task_inst** i = (*t)->insts; *i != nullptr; i++) {
          Free_QVQ_TASK_INST(*i);
          delete *i;
        }
        delete[](*t)->insts;
        (*t)->insts = nullptr;
      }
      delete *t;
    }
    delete[] n->tasks;
    n->tasks = nullptr;
  }
}

// Each table row ties one limit to the two fields it fills, so a new 64-bit limit needs only a new
// row.
_qvq_limits* createLimits(StepVars& v) {
  _qvq_limits* l = new _qvq_limits();
  struct Pair {
    const QvLimit& lim;
    int64_t* hard;
    int64_t* soft;
  } pairs[] = {
      {v.cpuLimit, &l->cpu_hard, &l->cpu_soft},
      {v.dataLimit, &l->data_hard, &l->data_soft},
      {v.coreLimit, &l->core_hard, &l->core_soft},
      {v.fileLimit, &l->file_hard, &l->file_soft},
      {v.rssLimit, &l->rss_hard, &l->rss_soft},
      {v.stackLimit, &l->stack_hard, &l->stack_soft},
      {v.stepCpuLimit, &l->step_cpu_hard, &l->step_cpu_soft},
      {v.wallClockLimit, &l->wall_clock_hard, &l->wall_clock_soft},
  };
  for (Pair& p : pairs) {
    *p.hard = p.lim.hard();
    *p.soft = p.lim.soft();
    // Takes the hard value and the address of the soft one, so both have to be stored before this
    // call.
    AdjustSoftLimit64(*p.hard, p.soft);
  }
  // The checkpoint limits are kept as int, so they cannot join the table of 64-bit pointers and
  // use the 32-bit adjustment.
  l->ckpt_hard = static_cast<int>(v.ckptTimeLimit.hard());
  l->ckpt_soft = static_cast<int>(v.ckptTimeLimit.soft());
  AdjustSoftLimit32(l->ckpt_hard, &l->ckpt_soft);
  return l;
}

// Two settings have a fixed word; any other gives the factor as digits, so a factor of 4 reads
// "4".
char* blockingText(const StepVars& v) {
  if (v.blocking == StepVars::UNSPECIFIED) return dup("UNSPECIFIED");
  if (v.blocking == StepVars::UNLIMITED) return dup("UNLIMITED");
  return dup(string(v.blockingFactor));
}

// A checkpoint directory loses one trailing "/", except the root directory itself.
char* ckptDirText(const string& dir) {
  char* p = dup(dir);
  size_t n = strlen(p);
  // The length test keeps "/" whole. One character at most is removed: "/ckpt/" becomes "/ckpt",
  // and "/ckpt//" becomes "/ckpt/".
  if (n > 1 && p[n - 1] == '/') p[n - 1] = '\0';
  return p;
}

// Reads the checkpoint, step type, interactive, node usage and restart fields of the record, not
// of the step, so Create_QVQ_STEP must fill those before it calls this.
int stepFlags(const _qvq_step* r, const Step* s) {
  int f = 0;
  if (s->flags & Step::USER_HOLD) f |= QVQ_USER_HOLD;
  // A move hold counts as a system hold too: a step with only MOVE_HOLD gets both QVQ_SYSTEM_HOLD
  // and QVQ_MOVE_HOLD.
  if (s->flags & (Step::SYSTEM_HOLD | Step::MOVE_HOLD)) f |= QVQ_SYSTEM_HOLD;
  if (s->flags & Step::MOVE_HOLD) f |= QVQ_MOVE_HOLD;
  if (s->flags & Step::FAVOURED) f |= QVQ_FAVORED;
  // From an accepted checkpoint order, or the start of the checkpoint, to its end.
  if (s->ckptInProgress == 1) f |= QVQ_CKPT_IN_PROGRESS;
  if (r->checkpoint == StepVars::CHECKPOINT_NO) f |= QVQ_CKPT_NO;
  if (r->checkpoint == StepVars::CHECKPOINT_YES) f |= QVQ_CKPT_YES;
  if (r->checkpoint == StepVars::CHECKPOINT_INTERVAL) f |= QVQ_CKPT_INTERVAL;
  static const int types[] = {QVQ_SERIAL, QVQ_PARALLEL, QVQ_PVM, QVQ_NQS, QVQ_GRIDFRAME};
  // The step type is the index into the table, so the order of its entries matters. A type outside
  // 0 to 4 adds no type flag; the node usage below is handled the same way.
  if (r->step_type >= 0 && r->step_type <= 4) f |= types[r->step_type];
  f |= r->interactive == 0 ? QVQ_BATCH : QVQ_INTERACTIVE;
  static const int usages[] = {QVQ_NODE_USAGE_0, QVQ_NODE_USAGE_1, QVQ_NODE_USAGE_2, QVQ_NOT_SHARED,
                               QVQ_SLICE_NOT_SHARED};
  if (r->node_usage >= 0 && r->node_usage <= 4) f |= usages[r->node_usage];
  f |= r->restart == 0 ? QVQ_NO_RESTART : QVQ_RESTART;
  return f;
}

}  // namespace

// Builds the record of one running copy of a task. The task record is a borrowed back pointer, and
// mach stays null when the instance names no machine.
_qvq_task_inst* Create_QVQ_TASK_INST(TaskInstance* ti, _qvq_task* task) {
  if (ti == nullptr) return nullptr;
  _qvq_task_inst* r = new _qvq_task_inst();
  r->task = task;
  r->task_id = ti->taskId;
  r->state_name = dup(ti->stateName());
  if (ti->machine.length() > 0) r->mach = createMach(ti->machine.c_str(), nullptr);
  // The n-th adapter with the n-th usage; without adapters the array has its one null slot.
  r->adapter_count = ti->adapters.count();
  // Allocated directly because newArray would return null for a count of 0.
  r->adapters = new _qvq_adapter*[static_cast<size_t>(r->adapter_count) + 1]();
  for (int i = 0; i < r->adapter_count; i++)
    r->adapters[i] = Create_QVQ_ADAPTER(dynamic_cast<QvAdapter*>(ti->adapters.at(i)),
                                        dynamic_cast<QvAdapterUsage*>(ti->adapterUsages.at(i)));
  // The instance's CPUs; one without any shows the empty set's text.
  auto* cpus = dynamic_cast<CpuUsage*>(ti->cpuUsage.get());
  r->cpu_count = 1;
  r->cpus = cpuArray({cpus != nullptr ? string(*cpus) : string(CpuUsage())});
  return r;
}

// Joins two sources by machine name: the step's status list gives the state, the node's machine
// usage gives adapters and CPUs. Either may be null or lack the machine, and the fields it would
// fill then stay null or 0. A null name gives a record with nothing filled in.
_qvq_mach* Create_QVQ_MACH(const char* name, Step* step, Node* node) {
  _qvq_mach* m = new _qvq_mach();
  m->name = dup(name);
  if (name == nullptr) return m;
  if (step != nullptr) {
    for (Status* st : step->machineStatusList) {
      // The first status entry for the machine wins; the break also keeps state_name from being
      // allocated twice.
      if (st == nullptr || st->machine() != name) continue;
      m->state_name = dup(Status::stateName(st->state()));
      break;
    }
  }
  NodeMachineUsage* u = node != nullptr ? node->machineUsage(name) : nullptr;
  if (u == nullptr) return m;
  // The n-th adapter with the n-th usage, as on a task instance.
  const int pairs = std::min(u->adapters.count(), u->adapterUsages.count());
  if (pairs > 0) {
    // Sized for the shorter of the two lists: 3 adapters with 2 usages give room for 2 records and
    // the ending null.
    m->adapters = newArray<_qvq_adapter>(pairs);
    for (int i = 0; i < pairs; i++) {
      _qvq_adapter* a = Create_QVQ_ADAPTER(dynamic_cast<QvAdapter*>(u->adapters.at(i)),
                                           dynamic_cast<QvAdapterUsage*>(u->adapterUsages.at(i)));
      // The count doubles as the write index, so a pair that yields no record leaves no gap. With
      // 3 pairs of which the second yields none, slots 0 and 1 are filled, the count is 2, and the
      // walk in freeAdapters still reaches both.
      if (a != nullptr) m->adapters[m->adapter_count++] = a;
    }
  }
  std::vector<string> sets;
  for (Context* c : u->cpuUsages)
    if (auto* cpu = dynamic_cast<CpuUsage*>(c)) sets.push_back(string(*cpu));
  m->cpu_count = static_cast<int>(sets.size());
  m->cpus = cpuArray(sets);
  return m;
}

// The counts go back to 0 with the arrays, so a released record does not claim elements it no
// longer has. The caller deletes the record.
void Free_QVQ_MACH(_qvq_mach* m) {
  if (m == nullptr) return;
  freeText(m->name);
  freeText(m->state_name);
  freeAdapters(m->adapters);
  freeCpus(m->cpus);
  m->adapter_count = 0;
  m->cpu_count = 0;
}

// The machine record belongs to the instance alone and is deleted here; the task is only pointed
// to and is left alone.
void Free_QVQ_TASK_INST(_qvq_task_inst* r) {
  if (r == nullptr) return;
  freeText(r->state_name);
  if (r->mach != nullptr) {
    freeMach(r->mach);
    delete r->mach;
    r->mach = nullptr;
  }
  freeAdapters(r->adapters);
  freeCpus(r->cpus);
}

_qvq_adapter* Create_QVQ_ADAPTER(QvAdapter* a, QvAdapterUsage* u) {
  if (a == nullptr) return nullptr;
  _qvq_adapter* r = new _qvq_adapter();
  r->adapter = a;
  r->adapter_usage = u;
  r->adapter_name = dup(u != nullptr ? u->adapterName.c_str() : "?");
  r->sharing = dup(u != nullptr && u->exclusive != 0 ? "Not Shared" : "Shared");
  const char* mode = "IP";
  // Only a switch adapter can differ from "IP": without a usage its mode is empty, with ipMode 0
  // it is "US", otherwise "IP".
  if (a->isA(QV_ADAPTER_SWITCH)) mode = u == nullptr ? "" : u->ipMode == 0 ? "US" : "IP";
  r->mode = dup(mode);
  r->network_type = dup(a->networkType());
  // Only the first window id is kept, so ids 3 and 4 give 3. The -1 for no window is what
  // countWindows leaves out.
  r->window = u != nullptr && !u->windowIds.empty() ? u->windowIds.front() : -1;
  r->usage_text = dup(u != nullptr ? u->protocol.c_str() : "");
  r->memory = u != nullptr ? static_cast<int64_t>(u->memory) : 0;
  return r;
}

void Free_QVQ_ADAPTER(_qvq_adapter* r) {
  if (r == nullptr) return;
  for (char** t : {&r->adapter_name, &r->sharing, &r->mode, &r->network_type, &r->usage_text}) freeText(*t);
}

// Steps get no switch record: switch_info is always null, and the matching Free has nothing to do.
_qvq_switch* Create_QVQ_SWITCH(Step*) { return nullptr; }
void Free_QVQ_SWITCH(_qvq_switch*) {}

// Recounts from zero and overwrites the old total, so calling it again gives the same number. A
// step without nodes, or a task without instances, has a null array there and adds nothing.
void Update_QVQ_STEP(QVQ_STEP* s) {
  if (s == nullptr) return;
  int windows = 0;
  // The instances' windows only: a node's machine records show the same usages whole, and
  // counting them too would count every window twice.
  for (_qvq_node** n = s->nodes; n != nullptr && *n != nullptr; n++) {
    for (_qvq_task** t = (*n)->tasks; t != nullptr && *t != nullptr; t++)
      for (_qvq_task_inst** i = (*t)->insts; i != nullptr && *i != nullptr; i++)
        windows += countWindows((*i)->adapters);
  }
  s->user_space_windows = windows;
}

// Collects "name(amount)" items in first-seen order, once each. Adding a with 1, a with 1 and a
// with 2 leaves the text "a(1) a(2)". The item list and the joined text grow together, so a change
// to one must be made to the other.
void Harvester::add(const char* name, uint64_t amount) {
  char buf[32];
  snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(amount));
  string item = string(name) + "(" + buf + ")";
  // Whole items are compared: "a(1)" is a new item even after "aa(1)".
  for (const string& s : items_)
    if (s == item) return;
  items_.push_back(item);
  if (text_.length() > 0) text_ += " ";
  text_ += item;
}

// Joins with single blanks: "x" and "y" give "x y". The result comes from dup, so the caller owns
// it and releases it with free; a null vector gives null.
char* VectorStringToChar3(const std::vector<string>* v) {
  if (v == nullptr) return nullptr;
  string joined;
  for (size_t i = 0; i < v->size(); i++) {
    if (i > 0) joined += " ";
    joined += (*v)[i];
  }
  return dup(joined);
}

// Needs a non-null step and a job record whose job_number is already set, since that is copied
// here. The reference taken on the step lasts until Free_QVQ_STEP and keeps alive the objects that
// the node, task and adapter records point to.
QVQ_STEP* Create_QVQ_STEP(Step* s, QVQ_JOB* job) {
  QVQ_STEP* r = new QVQ_STEP();
  r->step = s;
  s->get_ref("QVQ_STEP* Create_QVQ_STEP(Step*, QVQ_JOB*)");
  r->job = job;
  r->job_number = job->job_number;
  // The schedd host is the job identifier without its last part (the job number).
  string id = s->job() != nullptr ? s->job()->id() : string();
  r->schedd_host = dup(id);
  // Cuts the owned copy in place at its last dot: "alpha.beta.7" becomes "alpha.beta". An
  // identifier without a dot stays whole.
  if (char* dot = strrchr(r->schedd_host, '.')) *dot = '\0';
  r->step_number = s->number();
  r->step_name = dup(s->name());
  r->step_type = s->type;
  r->interactive = s->job() != nullptr && s->job()->type == Job::INTERACTIVE ? 1 : 0;
  r->dispatch_time = s->dispatchTime;
  r->start_time = s->startTime;
  r->completion_date = s->completionTime;
  r->completion_code = s->completionCode;
  r->state = s->state();
  r->user_priority = s->userPriority;
  r->system_priority = s->priority;
  r->class_sysprio = s->classSysprio;
  r->group_sysprio = s->groupSysprio;
  r->user_sysprio = s->userSysprio;
  r->q_sysprio = s->qSysprio;
  // The earlier queue priority comes in the negotiator's answers only (0 from a schedd); the
  // job query carries no deferral time.
  r->previous_q_sysprio = s->prev_q_sysprio;
  r->deferred_until = 0;
  r->host_count = s->machineStatusList.count();
  r->hosts = newArray<_qvq_mach>(r->host_count);
  for (int i = 0; i < r->host_count; i++) {
    Status* st = s->machineStatusList.at(i);
    r->hosts[i] = createMach(st->machine().c_str(), Status::stateName(st->state()));
  }
  r->node_usage = s->nodeUsage;
  r->dependency = dup(s->dependency);
  r->task_geometry = dup(s->taskGeometry);
  // The usage record exists only for a step with at least one machine, because it names the first
  // one as the running host. Readers must expect null otherwise.
  if (r->host_count > 0) {
    r->usage = new _qvq_usage();
    r->usage->running_host = dup(r->hosts[0]->name);
    r->usage->step_rusage = s->stepRusage.usage();
    r->usage->starter_rusage = s->starterRusage.usage();
  }
  r->bulk_transfer = (s->flags & Step::BULKXFER) != 0 ? 1 : 0;
  r->adapter_req_count = s->adapterReqs.count();
  r->adapter_reqs = newArray<_qvq_adapter_req>(r->adapter_req_count);
  for (int i = 0; i < r->adapter_req_count; i++) {
    AdapterReq* a = s->adapterReqs.at(i);
    _qvq_adapter_req* q = new _qvq_adapter_req();
    q->adapter_req = a;
    q->network = dup(a->network);
    q->protocol = dup(a->protocol);
    q->usage_mode = a->usage == AdapterReq::US ? 1 : 0;
    q->sharing = a->sharing == AdapterReq::NOT_SHARED ? 2 : 1;
    q->req_level = a->level;
    q->req_count = a->instances;
    q->req_amount = a->instances;
    r->adapter_reqs[i] = q;
  }
  // Null, not an empty text, tells a reader that the step has no reservation; the same holds for
  // the requested one below.
  r->reservation_id = dupNonEmpty(s->reservationId);
  r->requested_res_id = dupNonEmpty(s->requestedReservationId);
  r->execution_factor = s->executionFactor;
  // The job query does not carry the negotiator's preemptable mark; steps are preemptable
  // unless the negotiator says otherwise, which is its default too. A Gridframe step never
  // is: the negotiator refuses to make one preemptable.
  r->preemptable = s->type == Step::GRIDFRAME ? 0 : 1;
  r->ckpt_start_time = s->ckptStartTime;
  r->good_ckpt_time = s->goodCkptTime;
  r->ckpt_elapse_time = s->ckptElapseTime;
  r->fail_ckpt_time = s->failCkptTime;
  r->ckpt_accum_time = s->ckptAccumTime;
  r->preempt_wait_count = static_cast<int>(s->preemptWaitList.size());

  StepVars& v = s->stepVars();
  r->rset = dup(v.rset);
  r->mcm_affinity_options = dup(v.rare().mcmOptions);
  r->account = dup(v.account);
  r->blocking = blockingText(v);
  r->limits = createLimits(v);
  r->checkpoint = v.checkpoint;
  r->class_name = dup(v.jobClass);
  r->comment = dup(v.comment);
  r->environment = VectorStringToChar3(&v.environment);
  r->err_file = dup(v.errorFile);
  // A negative size is reported as 0.
  r->image_size = v.imageSize < 0 ? 0 : v.imageSize;
  r->iwd = dup(v.initialDir);
  r->shell = dup(v.shell);
  r->group = dup(v.group);
  r->in_file = dup(v.inputFile);
  r->out_file = dup(v.outputFile);
  r->large_page = v.largePage;
  r->notification = v.notification;
  r->notify_user = dup(v.notifyUser);
  // The three restart settings are separate bits of one word: flags of 5 give restart 1,
  // restart_from_ckpt 0 and restart_same_nodes 1.
  r->restart = (v.flags & 0x1) != 0 ? 1 : 0;
  r->restart_from_ckpt = (v.flags & 0x2) != 0 ? 1 : 0;
  r->restart_same_nodes = (v.flags & 0x4) != 0 ? 1 : 0;
  r->ckpt_dir = ckptDirText(v.ckptDir);
  r->ckpt_file = dup(v.ckptFile);
  r->ckpt_execute_dir = dup(v.rare().ckptExecuteDir);
  r->hold_until = v.startdate;

  r->user_space_windows = 0;
  r->switch_info = Create_QVQ_SWITCH(s);
  r->node_count = s->nodes.count();
  r->nodes = newArray<_qvq_node>(r->node_count);
  // The record is passed half filled. That is enough, since createNode reads only its step
  // pointer, set at the start.
  for (int i = 0; i < r->node_count; i++) r->nodes[i] = createNode(s->nodes.at(i), r);
  // A blocked step's first node holds its total task count as its maximum: the library keeps
  // the count with the step's variables.
  if (v.blocking != StepVars::UNSPECIFIED && v.blockingTasks > 0 && r->node_count > 0)
    r->nodes[0]->max_nodes = v.blockingTasks;
  // Comes after the fields it reads have been filled, among them checkpoint, node_usage and
  // restart.
  r->flags = stepFlags(r, s);
  // A step preempted by the system carries the id of the step it was preempted for; only a
  // user's preemption leaves both texts empty.
  r->preempt_text = s->preemptText.length() > 0 ? s->preemptText : s->preemptingStepId;
  r->schedule_result = s->scheduleResult();
  return r;
}

void Free_QVQ_STEP(QVQ_STEP* r) {
  if (r == nullptr) return;
  // Every text field of the step record that was made with dup has to be listed here, or it leaks.
  // preempt_text is absent because it is assigned directly and not through dup.
  char** texts[] = {&r->schedd_host,
                    &r->step_name,
                    &r->dependency,
                    &r->task_geometry,
                    &r->account,
                    &r->blocking,
                    &r->class_name,
                    &r->comment,
                    &r->environment,
                    &r->err_file,
                    &r->iwd,
                    &r->shell,
                    &r->group,
                    &r->in_file,
                    &r->out_file,
                    &r->notify_user,
                    &r->ckpt_dir,
                    &r->ckpt_file,
                    &r->ckpt_execute_dir,
                    &r->reservation_id,
                    &r->requested_res_id,
                    &r->rset,
                    &r->mcm_affinity_options};
  for (char** t : texts) freeText(*t);
  freeMachs(r->hosts);
  if (r->usage != nullptr) {
    freeText(r->usage->running_host);
    delete r->usage;
    r->usage = nullptr;
  }
  if (r->adapter_reqs != nullptr) {
    for (_qvq_adapter_req** a = r->adapter_reqs; *a != nullptr; a++) {
      freeText((*a)->network);
      freeText((*a)->protocol);
      delete *a;
    }
    delete[] r->adapter_reqs;
    r->adapter_reqs = nullptr;
  }
  // Deleting null does nothing, so a record without limits needs no test.
  delete r->limits;
  r->limits = nullptr;
  Free_QVQ_SWITCH(r->switch_info);
  r->switch_info = nullptr;
  if (r->nodes != nullptr) {
    for (_qvq_node** n = r->nodes; *n != nullptr; n++) {
      freeNode(*n);
      delete *n;
    }
    delete[] r->nodes;
    r->nodes = nullptr;
  }
  // Balances the get_ref in Create_QVQ_STEP. It comes after the nested records are gone, as they
  // point to objects of this step, and clearing the pointer keeps a second call from releasing the
  // reference twice.
  if (r->step != nullptr) r->step->rel_ref("void Free_QVQ_STEP(QVQ_STEP*)");
  r->step = nullptr;
}

// Needs a non-null job and takes a reference on it that Free_QVQ_JOB gives back. The job number is
// stored before the steps are built because each step record copies it.
QVQ_JOB* Create_QVQ_JOB(Job* job) {
  QVQ_JOB* r = new QVQ_JOB();
  r->job = job;
  job->get_ref("QVQ_JOB* Create_QVQ_JOB(Job*)");
  r->struct_version = 10;
  r->job_number = job->number();
  r->job_name = dup(job->name);
  r->schedd_host = dup(job->scheddHost());
  r->submit_host = dup(job->submitHost);
  r->queue_date = job->queueDate;
  r->job_queue_key = job->queueKey;
  // Without a credential, owner and unix_group stay null.
  if (Credential* c = job->credential()) {
    r->owner = dup(c->userName);
    r->unix_group = dup(c->groupName);
    // dce_principal stays null: credentials carry no DCE principal and DCE_is_inuse is
    // never set on this platform.
  }
  // The multicluster fields only for a job that has multicluster information.
  if (const ClusterInfo* ci = job->clusterInfo()) {
    r->scheduling_cluster = dup(ci->schedulingCluster);
    r->submitting_cluster = dup(ci->submittingCluster);
    r->sending_cluster = dup(ci->sendingCluster);
    r->requested_cluster = dup(VectorStringToChar4(ci->requestedClusters, " ", kClusterListLimit));
    r->schedd_history = dup(VectorStringToChar4(ci->scheddHistory, " ", kClusterListLimit));
    r->outbound_schedds = dup(VectorStringToChar4(ci->outboundSchedds, " ", kClusterListLimit));
    r->submitting_user = dup(ci->submittingUser);
  }
  StepList& list = job->stepList();
  r->step_count = list.size();
  r->steps = newArray<_qvq_step>(r->step_count);
  void* cursor = nullptr;
  int i = 0;
  // The bound on i keeps the walk inside the array and its last slot null, even if the list yields
  // more steps than size() reported. After the loop i is the number of records really built.
  for (Step* s = list.getFirstJobStep(cursor); s != nullptr && i < r->step_count; s = list.getNextJobStep(cursor)) {
    r->steps[i] = Create_QVQ_STEP(s, r);
    Update_QVQ_STEP(r->steps[i]);
    i++;
  }
  r->job_type = 1;
  // Runs to i, not step_count, so it touches only filled slots. The first step that is PARALLEL,
  // PVM or NQS decides the job type as 2, 4 or 8: a job whose steps are serial, PVM and PARALLEL
  // in that order gets 4. Without such a step it stays 1.
  for (int k = 0; k < i; k++) {
    int t = r->steps[k]->step_type;
    if (t == Step::PARALLEL || t == Step::PVM || t == Step::NQS) {
      r->job_type = t == Step::PARALLEL ? 2 : t == Step::PVM ? 4 : 8;
      break;
    }
  }
  return r;
}

// Accepts null and partly filled records, as fields never set are null. The caller still has to
// delete the job record itself.
void Free_QVQ_JOB(QVQ_JOB* r) {
  if (r == nullptr) return;
  freeText(r->job_name);
  freeText(r->schedd_host);
  freeText(r->submit_host);
  freeText(r->owner);
  freeText(r->unix_group);
  freeText(r->dce_principal);
  for (char** t : {&r->scheduling_cluster, &r->submitting_cluster, &r->sending_cluster, &r->requested_cluster,
                   &r->schedd_history, &r->outbound_schedds, &r->submitting_user})
    freeText(*t);
  // Steps go before the job's reference is released, so the job is still held while its step
  // records are taken apart.
  if (r->steps != nullptr) {
    for (QVQ_STEP** s = r->steps; *s != nullptr; s++) {
      Free_QVQ_STEP(*s);
      delete *s;
    }
    delete[] r->steps;
    r->steps = nullptr;
  }
  if (r->job != nullptr) r->job->rel_ref("void Free_QVQ_JOB(QVQ_JOB*)");
  r->job = nullptr;
}

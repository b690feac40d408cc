// The step's machine map: per node requirement the machines that may run it, built afresh
// only for the machines that changed since the last build.
#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include "cm/core/CmFloating.h"
#include "cm/core/CmJudgements.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/version.h"
#include "qvapi/jcf/Values.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/ResourceResolver.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/thread/LockTrace.h"

namespace {

// Every machine the negotiator has numbered (on the server path or not), in index order, each
// with a reference given back by the caller.
std::vector<cmMachine*> machinesByIndex(cm* c) {
  std::vector<cmMachine*> out;
  qv_lock_read(c->machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  for (cmMachine* m : c->machines_by_index)
    if (m != nullptr) {
      m->get_ref("Scheduler::create_vector_map");
      out.push_back(m);
    }
  qv_lock_release(c->machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  return out;
}

int nodeTasks(const Node* n) { return n != nullptr && n->initiatorCount > 0 ? n->initiatorCount : 1; }

int nodeMinimum(const Node* n) { return n != nullptr && n->minInstances > 0 ? n->minInstances : 1; }

}  // namespace

bool Scheduler::geometry_rows(const cmStep* step, std::vector<int>* row_node, std::vector<int>* row_tasks) {
  row_node->clear();
  row_tasks->clear();
  std::vector<std::vector<int>> groups;
  if (step->taskGeometry.length() == 0 || step->nodes.count() == 0 ||
      parse_task_geometry(step->taskGeometry.c_str(), &groups) != 0 || groups.empty())
    return false;
  const bool perRow = step->nodes.count() == static_cast<int>(groups.size());
  for (size_t r = 0; r < groups.size(); r++) {
    row_node->push_back(perRow ? static_cast<int>(r) : 0);
    row_tasks->push_back(static_cast<int>(groups[r].size()));
  }
  return true;
}

bool Scheduler::vector_map_stale(const cmStep* step) const {
  cm* c = cm::thecm;
  return step->vectorMap().machine_count < c->MachineNumber() || step->vectorMap().recreate > 0 ||
         step->vectorMap().built_at <= change_time_;
}

void Scheduler::step_init(cmStep* step) {
  dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in Scheduler::step_init\n");
  dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in Scheduler::step_init\n");
  create_vector_map(step);
  dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in Scheduler::step_init\n");
}

// What one build of a step's machine map shares between its steps (create_vector_map). The
// steps run in create_vector_map's order on the caller's thread; each machine is judged under
// its own lock.
struct Scheduler::VectorMapBuild {
  VectorMapBuild(Scheduler& sched, cm* c, cmStep* step, const char* fn)
      : sched(sched), c(c), step(step), fn(fn), sid(step->id()), state(step_state::name(step->state())) {}

  // The node requirements, the geometry rows and the order they are walked in.
  void readRows();
  // Sizes the vectors, new ones when the requirements grew, a rebuild is asked for or the
  // machines outgrew the bit map. False when nothing changed: the map stands as it is.
  bool sized();
  // What the cluster as a whole can take: its floating resources for the node requirements,
  // and the owners' task limits; none when an owner may run no step at all.
  void clusterLimit();
  bool clusterTooSmall() const { return cluster < minTasks || floatingShort; }
  // Takes a machine out of the map (its lock held).
  void unqualify(int index);
  // Every machine out of the map: the cluster cannot take the step.
  void unqualifyAll();
  // Every machine judged that changed since the last build, one line a kind of machine traced.
  void judgeMachines();
  // One machine judged, under its lock: its run class, its mode, then each node requirement.
  void judgeMachine(cmMachine* m, int index);
  // The machine's tasks for the node requirements (or geometry rows) it qualifies for.
  int qualifiedTasks(cmMachine* m, int index, RunClassRec* rc);
  // The map's time, its trace, and the rebuild request answered.
  void finish();

  Scheduler& sched;
  cm* c;
  cmStep* step;
  const char* fn;  // the name the build's trace and locks carry
  const string sid;
  const char* state;
  std::vector<Node*> nodes;
  // A step with a task geometry has one vector: a machine's bit says it qualified for some row,
  // node_qualified which row came first. The rows are judged in order, each by the node
  // requirement that serves it.
  std::vector<int> rowNode, rowTasks;
  bool geometry = false;
  size_t n = 0;
  // What the machine loop walks: the geometry rows (none when they cannot be read), or the
  // node requirements.
  std::vector<int> order;
  int machineCount = 0;
  QvResourceList floating;
  int minTasks = 0;
  int cluster = INT_MAX;
  bool floatingShort = false;
  std::vector<cmMachine*> machines;
  bool undetermined = false;
  // The judging of the machines: the step's class and job mode, and whether a schedd below
  // version 80 asks for user-space adapters (which machines of version 80 or later do not
  // serve for it).
  string cls;
  bool interactive = false;
  bool oldScheddUserSpace = false;
  int scheddVersion = QV_PROTOCOL_VERSION;
  // The trace of a build is one line a kind of machine, not several a machine: the machines
  // judged, grouped by the tasks each may take, and those refused for their run class or
  // mode counted (a machine refused for its limit or its REQUIREMENTS keeps its own line).
  bool traced = false;
  std::map<int, BitVector> byTasks;
  int noRunClass = 0;
  int wrongMode = 0;
};

void Scheduler::create_vector_map(cmStep* step) {
  VectorMapBuild b(*this, cm::thecm, step, QV_FUNC_NAME);
  dprintfx(D_NEGOTIATE, "AR: Create_vector_map is called for step %s\n", b.sid.c_str());
  b.readRows();
  if (!b.sized()) return;
  if (step->adapterReqs.count() > 0)
    dprintfx(D_NEGOTIATE, "Step %s has adapter req't; count is %d\n", b.sid.c_str(), step->adapterReqs.count());
  b.clusterLimit();
  b.machines = machinesByIndex(b.c);
  if (b.clusterTooSmall())
    b.unqualifyAll();
  else
    b.judgeMachines();
  for (cmMachine* m : b.machines) m->rel_ref("Scheduler::create_vector_map");
  b.finish();
}

void Scheduler::VectorMapBuild::readRows() {
  for (Node* node : step->nodes) nodes.push_back(node);
  geometry = step->taskGeometry.length() > 0;
  if (geometry && !geometry_rows(step, &rowNode, &rowTasks))
    dprintfx(D_ALWAYS, "Step %s has a task geometry that cannot be read: %s\n", sid.c_str(),
             step->taskGeometry.c_str());
  n = geometry ? 1 : std::max<size_t>(nodes.size(), 1);
  if (geometry)
    order = rowNode;
  else
    for (size_t k = 0; k < n; k++) order.push_back(static_cast<int>(k));
  machineCount = c->MachineNumber();
}

bool Scheduler::VectorMapBuild::sized() {
  bool fresh = step->vectorMap().per_node.empty();
  if (!fresh) {
    if (step->vectorMap().per_node.size() < n) {
      dprintfx(D_NEGOTIATE, "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
               static_cast<int>(step->vectorMap().per_node.size()), static_cast<int>(n));
      fresh = true;
    } else if (step->vectorMap().recreate > 0) {
      dprintfx(D_NEGOTIATE, "create_vector_map: recreate_step_vector = %d\n", step->vectorMap().recreate);
      fresh = true;
    } else if (step->vectorMap().machine_count >= machineCount && sched.change_time_ < step->vectorMap().built_at) {
      return false;
    } else if (step->vectorMap().machine_count < machineCount && sched.bitmap_width_ <= machineCount) {
      fresh = true;
    }
  }
  if (fresh) {
    dprintfx(D_NEGOTIATE, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
             c->serverpath.count(), machineCount, sched.bitmap_width_);
    while (machineCount >= sched.bitmap_width_) sched.bitmap_width_ += 32;
    step->vectorMap().per_node.assign(n, BitVector(sched.bitmap_width_));
    step->vectorMap().node_qualified.assign(geometry ? sched.bitmap_width_ : 0, -1);
    step->vectorMap().built_at = 0;  // every machine is judged
  }
  step->vectorMap().machine_count = machineCount;
  if (static_cast<int>(step->vectorMap().max_machine_tasks.size()) < sched.bitmap_width_)
    step->vectorMap().max_machine_tasks.resize(sched.bitmap_width_, 0);
  if (geometry && static_cast<int>(step->vectorMap().node_qualified.size()) < sched.bitmap_width_)
    step->vectorMap().node_qualified.resize(sched.bitmap_width_, -1);
  return true;
}

void Scheduler::VectorMapBuild::clusterLimit() {
  floatingResources(floating);
  for (Node* node : nodes) minTasks += nodeMinimum(node) * nodeTasks(node);
  if (nodes.empty()) minTasks = 1;
  // Each node requirement's tasks against the floating resources its own tasks ask for.
  for (size_t k = 0; k < nodes.size(); k++) {
    ResourceResolver r({}, &floating);
    r.initializeResourceReqState(*nodes[k]);
    dprintfx(D_RESOURCE, "CONS %s: called initializeResourceReqState on the cluster for step %s (STATE: %s) mpl: %d.\n",
             fn, sid.c_str(), state, 0);
    const int fits = r.resolveHowManyResources(*nodes[k], ResourceResolver::IDEAL, nullptr, 0);
    dprintfx(D_RESOURCE,
             "CONS %s: called resolveHowManyResources IDEAL on the cluster for step %s (STATE: %s) mpl: %d.\n", fn,
             sid.c_str(), state, 0);
    if (k == 0) cluster = fits;
    if (fits < nodeMinimum(nodes[k]) * nodeTasks(nodes[k])) floatingShort = true;
  }
  const AccountRec* owners[] = {step->user_rec, step->group_rec, step->class_rec};
  int limits[3], maxjobs[3];
  for (int i = 0; i < 3; i++) {
    limits[i] = owners[i] != nullptr ? owners[i]->max_total_tasks : -1;
    maxjobs[i] = owners[i] != nullptr ? owners[i]->max_steps_running : -1;
    if (limits[i] >= 0) cluster = std::min(cluster, limits[i]);
  }
  for (int i = 0; i < 3; i++)
    if (maxjobs[i] == 0) cluster = 0;
  step->vectorMap().max_cluster_tasks = cluster;
  dprintfx(D_NEGOTIATE,
           "AR: Create_vector_map: step %s: max_total_tasks=%d/%d/%d(user/group/class), "
           "maxjobs=%d/%d/%d(user/group/class)\n",
           sid.c_str(), limits[0], limits[1], limits[2], maxjobs[0], maxjobs[1], maxjobs[2]);
  dprintfx(D_NEGOTIATE, "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n", sid.c_str(),
           minTasks, cluster);
}

void Scheduler::VectorMapBuild::unqualify(int index) {
  for (BitVector& v : step->vectorMap().per_node) v.clear(index);
  if (geometry) step->vectorMap().node_qualified[index] = -1;
}

void Scheduler::VectorMapBuild::unqualifyAll() {
  dprintfx(D_NEGOTIATE,
           "AR: Create_vector_map: step %s: cm_step->max_cluster_tasks<min_tasks, vector_map will not be created.\n",
           sid.c_str());
  for (cmMachine* m : machines) {
    const int index = m->machine_index;
    if (index < 0 || index >= sched.bitmap_width_) continue;
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
    m->lockMachine(fn);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
    unqualify(index);
    m->unlockMachine(fn);
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Scheduler::create_vector_map\n",
             m->name().c_str());
  }
}

void Scheduler::VectorMapBuild::judgeMachines() {
  cls = step->className();
  interactive = step->job() != nullptr && step->job()->type == Job::INTERACTIVE;
  for (AdapterReq* a : step->adapterReqs)
    if (a != nullptr && a->usage == AdapterReq::US) oldScheddUserSpace = true;
  if (oldScheddUserSpace) {
    Machine* schedd = step->job() != nullptr ? Machine::find_machine(step->job()->scheddHost().c_str()) : nullptr;
    if (schedd != nullptr) {
      scheddVersion = schedd->getLastKnownVersion();
      schedd->rel_ref(fn);
    }
    oldScheddUserSpace = scheddVersion < 80;
  }
  traced = dprintf_flag_is_set(D_NEGOTIATE);
  for (cmMachine* m : machines) {
    const int index = m->machine_index;
    if (index < 0 || index >= sched.bitmap_width_) continue;
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
    m->lockMachine(fn);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
    // Judged under the machine's lock, which is given back on the one path below.
    judgeMachine(m, index);
    m->unlockMachine(fn);
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Scheduler::create_vector_map\n",
             m->name().c_str());
  }
  if (noRunClass > 0 || wrongMode > 0)
    dprintfx(D_NEGOTIATE, "create_vector_map: step %s: %d machines without class %s, %d of another mode\n", sid.c_str(),
             noRunClass, cls.c_str(), wrongMode);
  for (const auto& [tasks, indexes] : byTasks)
    dprintfx(D_NEGOTIATE, "AR: cm_step->max_machine_tasks = %d on machines %s\n", tasks,
             indexes.output_vector().c_str());
}

void Scheduler::VectorMapBuild::judgeMachine(cmMachine* m, int index) {
  // Machines not changed since the last build keep their bits.
  if (step->vectorMap().built_at != 0 && m->change_time < step->vectorMap().built_at) {
    return;
  }
  unqualify(index);
  step->vectorMap().max_machine_tasks[index] = 0;
  if (oldScheddUserSpace && m->getLastKnownVersion() >= 80) {
    dprintfx(D_NEGOTIATE,
             "create_vector_map: machine %s of version %d does not serve the user-space adapters of step %s "
             "from a schedd of version %d\n",
             m->name().c_str(), m->getLastKnownVersion(), sid.c_str(), scheddVersion);
    return;
  }
  RunClassRec* rc = m->runClass(cls);
  if (rc == nullptr) {
    noRunClass++;
    return;
  }
  const string mode = m->machineMode();
  // A general machine takes work of either mode: only another mode is worth a line.
  if (mode != "general")
    dprintfx(D_NEGOTIATE, "create_vector_map: machine %s mode is %s\n", m->name().c_str(), mode.c_str());
  if ((interactive && mode == "batch") || (!interactive && mode == "interactive")) {
    wrongMode++;
    return;
  }
  const int machineTasks = qualifiedTasks(m, index, rc);
  step->vectorMap().max_machine_tasks[index] = machineTasks;
  if (traced) byTasks.try_emplace(machineTasks, BitVector(sched.bitmap_width_)).first->second.set(index);
}

int Scheduler::VectorMapBuild::qualifiedTasks(cmMachine* m, int index, RunClassRec* rc) {
  // The machine's own limit for each node requirement: the machine's consumables for that
  // requirement's tasks, its starters (none configured: unlimited) and the class's
  // initiators.
  const int starters = m->max_starters < 0 ? INT_MAX : m->max_starters;
  cm_judge::MachineJudgements judge(m);
  int machineTasks = 0;
  // A geometry row served by a node requirement the machine already failed is not judged
  // again (a qualifying row ends the walk).
  std::vector<bool> judged(nodes.size() + 1, false);
  for (size_t k = 0; k < order.size(); k++) {
    const int which = order[k];
    if (judged[which]) continue;
    judged[which] = true;
    Node* node = which < static_cast<int>(nodes.size()) ? nodes[which] : nullptr;
    const int t = nodeTasks(node);
    int machineLimit = std::min(starters, rc->max);
    if (node != nullptr) {
      ResourceResolver r({m}, &floating);
      r.initializeResourceReqState(*node);
      machineLimit = std::min(machineLimit, r.resolveHowManyResources(*node, ResourceResolver::IDEAL, m, 0));
      dprintfx(D_RESOURCE,
               "CONS %s: called resolveHowManyResources IDEAL on machine %s for step %s (STATE: %s) mpl: %d.\n", fn,
               m->name().c_str(), sid.c_str(), state, 0);
    }
    if (t > machineLimit) {
      dprintfx(D_NEGOTIATE,
               "AR: %s: machine_max_starters = %d, initiators for job class %s = %d: %d tasks of node %d do "
               "not fit\n",
               m->name().c_str(), starters, cls.c_str(), rc->max, t, which);
      continue;
    }
    int adapters = INT_MAX;
    if (node != nullptr && !sched.check_adapter_usage(step, m, node, QvAdapter::IDEAL, 0)) continue;
    if (node != nullptr && step->adapterReqs.count() > 0)
      dprintfx(D_NEGOTIATE, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", fn, adapters);
    // Each requirement is judged by its own REQUIREMENTS (one expression, else
    // undetermined).
    const std::string* statement = nullptr;
    const cm_judge::Verdict v =
        node != nullptr ? judge.statement("REQUIREMENTS", node->requirements, step, &statement) : cm_judge::TRUE_;
    if (statement != nullptr) dprintfx(D_NEGOTIATE, "requirement str %s \n", statement->c_str());
    if (v == cm_judge::UNKNOWN_) {
      dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s\n", sid.c_str());
      undetermined = true;
      break;
    }
    if (v == cm_judge::FALSE_) {
      dprintfx(D_NEGOTIATE, "\tRequirements fails for step %s\n", sid.c_str());
      continue;
    }
    machineTasks = std::max(machineTasks, std::min(adapters, machineLimit));
    if (!geometry) {
      step->vectorMap().per_node[k].set(index);
      continue;
    }
    // The first row the machine qualifies for ends its judgement.
    step->vectorMap().per_node[0].set(index);
    step->vectorMap().node_qualified[index] = static_cast<int>(k);
    dprintfx(D_NEGOTIATE, "Step %s seq = %d, n = %d, machine index = %d\n", sid.c_str(), static_cast<int>(k), which,
             index);
    break;
  }
  return machineTasks;
}

void Scheduler::VectorMapBuild::finish() {
  step->vectorMap().built_at = undetermined ? 0 : qv_time();
  for (size_t k = 0; k < step->vectorMap().per_node.size(); k++)
    dprintfx(D_NEGOTIATE, "AR: Step %s vector[%d]: %s\n", sid.c_str(), static_cast<int>(k),
             step->vectorMap().per_node[k].output_vector().c_str());
  if (geometry) {
    dprintfx(D_NEGOTIATE, "Step %s node_qualified array:\n", sid.c_str());
    string entries;
    for (int i = 0; i < machineCount && i < static_cast<int>(step->vectorMap().node_qualified.size()); i++) {
      entries += step->vectorMap().node_qualified[i];
      entries += ' ';
    }
    if (entries.length() > 0) dprintfx(D_NEGOTIATE | D_NOHEADER, "%s\n", entries.c_str());
  }
  if (step->vectorMap().recreate > 0) {
    step->vectorMap().recreate = 0;
    dprintfx(D_NEGOTIATE, "Resetting recreate_step_vector to 0\n");
  }
}

#include "cm/CmCpuBookings.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "cm/CmAffinity.h"
#include "cm/CmMachine.h"
#include "cm/CmStep.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Task.h"

namespace {

const Node* nodeOf(const cmStep* step, const Node* node) {
  if (node != nullptr) return node;
  return step->nodes.count() > 0 ? step->nodes.at(0) : nullptr;
}

// The ConsumableCpus one task instance of the node asks (the largest of its tasks').
int cpusPerTask(const Node* node) {
  int64_t most = 0;
  if (node == nullptr) return 0;
  for (const Task* t : node->tasks)
    for (const QvResourceReq* r : t->resourceReqs)
      if (r != nullptr && strcasecmp(r->name.c_str(), "ConsumableCpus") == 0) most = std::max(most, r->amount);
  return static_cast<int>(std::min<int64_t>(most, INT_MAX));
}

int tasksOf(const cmStep* step, const Node* node) {
  return node != nullptr && node->initiatorCount > 0 ? node->initiatorCount : step->tasksPerMachine();
}

// What the step asks of a machine's affinity resources, or rsetType 3 when it asks nothing.
struct Ask {
  int rsetType = 3;
  McmReq req;
  int tasks = 0;
};

Ask askOf(cmStep* step, const Node* node) {
  Ask a;
  a.rsetType = rsetRequestType(step->stepVars().rset);
  if (a.rsetType != 0 && a.rsetType != 1) {
    a.rsetType = 3;
    return a;
  }
  const Node* n = nodeOf(step, node);
  a.req = McmReq::fromOptions(step->stepVars().mcmOptions, cpusPerTask(n));
  if (step->adapterReqs.count() > 0) a.req.adapter = step->adapterReqs.at(0);
  a.tasks = tasksOf(step, n);
  return a;
}

const char* const kTypeNames[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED", "RSET_NONE"};

const char* typeName(int type) { return type >= 0 && type < 4 ? kTypeNames[type] : "UNKNOWN"; }

void releaseAll(std::vector<RSetUsage*>& usages) {
  for (RSetUsage* u : usages) {
    u->release();
    delete u;
  }
  usages.clear();
}

// Runs the machine's check for the step's tasks; the found usages (when placing now) go to
// usages. -1 when the machine's support does not match, 0 when the tasks do not fit, else the
// instances met (INT_MAX: no limit from affinity).
int check(cmMachine* m, const Ask& a, std::vector<RSetUsage*>& usages, string& why) {
  if (a.rsetType != m->rsetSupport()) {
    why.sprintf("the step's rset request type %s does not match machine %s's rset support type %s",
                typeName(a.rsetType), m->name().c_str(), typeName(m->rsetSupport()));
    return -1;
  }
  // A machine reporting no CPU manager gives its CPUs out by count alone.
  if (dynamic_cast<const cmCpuManager*>(m->cpuManager()) == nullptr) return INT_MAX;
  int prefLevel = 0;
  const int met = checkRSetUsage(*m, a.rsetType, a.req, a.tasks, a.tasks, usages, 0, prefLevel);
  if (met < a.tasks) {
    why.sprintf("machine %s cannot give %d task(s) of %d CPU(s) %s", m->name().c_str(), a.tasks, a.req.cpuReq(),
                a.rsetType == 0 ? "the module affinity they ask" : "their own CPUs");
    return 0;
  }
  return met;
}

}  // namespace

bool cpus_fit(cmMachine* machine, cmStep* step, const Node* node, string& why) {
  if (machine == nullptr || step == nullptr) return true;
  const Ask a = askOf(step, node);
  if (a.rsetType == 3) return true;
  // What the step already holds there (a re-judged placement) is not in the way.
  std::vector<cmStep::CpuBooking> held;
  for (const cmStep::CpuBooking& b : step->cpu_bookings)
    if (b.machine == machine) held.push_back(b);
  auto* cpus = dynamic_cast<CpuManager*>(machine->cpuManager());
  auto* mcms = dynamic_cast<McmManager*>(machine->mcmManager());
  for (const cmStep::CpuBooking& b : held) {
    if (b.cpus && cpus != nullptr) cpus->increaseRealResources(*b.usage);
    if (b.modules && mcms != nullptr) mcms->increaseRealResources(*b.usage);
  }
  std::vector<RSetUsage*> usages;
  const int met = check(machine, a, usages, why);
  releaseAll(usages);
  for (const cmStep::CpuBooking& b : held) {
    if (b.cpus && cpus != nullptr) cpus->decreaseRealResources(*b.usage);
    if (b.modules && mcms != nullptr) mcms->decreaseRealResources(*b.usage);
  }
  return met > 0;
}

int book_cpus(cmStep* step, cmMachine* machine, const Node* node) {
  if (step == nullptr || machine == nullptr) return 0;
  release_cpus(step, machine);
  const Ask a = askOf(step, node);
  if (a.rsetType == 3) return 0;
  // Without consumable CPUs a check hands out the whole set: nothing of it is the step's.
  const bool takeCpus = a.req.cpuReq() > 0 && machine->isConsumableCpusEnabled();
  const bool takeModules = a.rsetType == 0 && a.req.needsAffinity();
  if (!takeCpus && !takeModules) return 0;
  std::vector<RSetUsage*> usages;
  string why;
  const int met = check(machine, a, usages, why);
  if (met <= 0) {
    dprintfx(D_ALWAYS, "CPUs of step %s are not booked: %s\n", step->id().c_str(), why.c_str());
    releaseAll(usages);
    return 0;
  }
  auto* cpus = dynamic_cast<CpuManager*>(machine->cpuManager());
  auto* mcms = dynamic_cast<McmManager*>(machine->mcmManager());
  int booked = 0;
  for (RSetUsage* u : usages) {
    if (u->cpu != nullptr && booked < a.tasks) {
      cmStep::CpuBooking b{machine, u->cpu, takeCpus && cpus != nullptr, takeModules && mcms != nullptr};
      if (b.cpus) cpus->decreaseRealResources(*b.usage);
      if (b.modules) mcms->decreaseRealResources(*b.usage);
      b.usage->get_ref("cmStep::cpu_bookings");
      step->cpu_bookings.push_back(b);
      booked++;
    }
    u->release();
    delete u;
  }
  dprintfx(D_NEGOTIATE, "CONS %s: Resources decreased on machine %s for step %s\n", "cm::book_cpus",
           machine->name().c_str(), step->id().c_str());
  return booked;
}

int release_cpus(cmStep* step, cmMachine* machine) {
  if (step == nullptr) return 0;
  int released = 0;
  std::vector<cmStep::CpuBooking> kept;
  for (cmStep::CpuBooking& b : step->cpu_bookings) {
    if (machine != nullptr && b.machine != machine) {
      kept.push_back(b);
      continue;
    }
    // The machine's managers of now: a report may have brought new ones, which carry on the
    // bookings of those they replaced.
    if (b.cpus)
      if (auto* c = dynamic_cast<CpuManager*>(b.machine->cpuManager())) c->increaseRealResources(*b.usage);
    if (b.modules)
      if (auto* m = dynamic_cast<McmManager*>(b.machine->mcmManager())) m->increaseRealResources(*b.usage);
    b.usage->rel_ref("cmStep::cpu_bookings");
    released++;
  }
  step->cpu_bookings = std::move(kept);
  return released;
}

int cpus_booked_on(const cmStep* step, const cmMachine* machine) {
  if (step == nullptr) return 0;
  int n = 0;
  for (const cmStep::CpuBooking& b : step->cpu_bookings) n += b.machine == machine;
  return n;
}

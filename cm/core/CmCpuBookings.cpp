#include "cm/core/CmCpuBookings.h"

#include <algorithm>
#include <climits>
#include <map>
#include <utility>
#include <vector>

#include "cm/core/CmAffinity.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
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
  string step;  // the step's id, for the log
};

Ask askOf(cmStep* step, const Node* node, int tasks) {
  Ask a;
  a.rsetType = rsetRequestType(step->stepVars().rset);
  if (a.rsetType != 0 && a.rsetType != 1) {
    a.rsetType = 3;
    return a;
  }
  a.step = step->id();
  const Node* n = nodeOf(step, node);
  a.req = rset_request(step, n);
  a.tasks = tasks > 0 ? tasks : tasksOf(step, n);
  return a;
}

const char* const kTypeNames[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED", "RSET_NONE"};

const char* typeName(int type) { return type >= 0 && type < 4 ? kTypeNames[type] : "UNKNOWN"; }

// Gives the booking's CPUs back to the machine's managers of now: a report may have brought
// new ones, which carry on the bookings of those they replaced.
void giveBack(const cmStep::CpuBooking& b) {
  if (b.cpus)
    if (auto* c = dynamic_cast<CpuManager*>(b.machine->cpuManager())) c->increaseRealResources(*b.usage);
  if (b.modules)
    if (auto* m = dynamic_cast<McmManager*>(b.machine->mcmManager())) m->increaseRealResources(*b.usage);
}

// Takes the modules giveBack gave back once more.
void takeModulesAgain(const cmStep::CpuBooking& b) {
  if (b.modules)
    if (auto* m = dynamic_cast<McmManager*>(b.machine->mcmManager())) m->decreaseRealResources(*b.usage);
}

void releaseAll(std::vector<RSetUsage*>& usages) {
  for (RSetUsage* u : usages) {
    u->release();
    delete u;
  }
  usages.clear();
}

// An affinity asked only as a preference does not keep the step off a machine that cannot
// meet it: the check passes with no limit from affinity.
int passAsPreference(cmMachine* m, const Ask& a) {
  dprintfx(D_FULLDEBUG,
           "AFNT : RSET check fails on %s for %s, still returining success since affinity is requested as "
           "preference\n",
           m->name().c_str(), a.step.c_str());
  return INT_MAX;
}

// Runs the machine's check for the step's tasks; the found usages (when placing now) go to
// usages. -1 when the machine's support does not match, 0 when the tasks do not fit, else the
// instances met (INT_MAX: no limit from affinity, also where an affinity asked only as a
// preference cannot be met; usages then holds what could be found).
int check(cmMachine* m, const Ask& a, std::vector<RSetUsage*>& usages, string& why) {
  if (a.rsetType != m->rsetSupport()) {
    if (a.req.preference()) return passAsPreference(m, a);
    why.sprintf("the step's rset request type %s does not match machine %s's rset support type %s",
                typeName(a.rsetType), m->name().c_str(), typeName(m->rsetSupport()));
    return -1;
  }
  // A machine reporting no CPU manager gives its CPUs out by count alone.
  if (dynamic_cast<const cmCpuManager*>(m->cpuManager()) == nullptr) return INT_MAX;
  int prefLevel = 0;
  const int met = checkRSetUsage(*m, a.rsetType, a.req, a.tasks, a.tasks, usages, 0, prefLevel);
  if (met < a.tasks) {
    if (a.req.preference()) return passAsPreference(m, a);
    why.sprintf("machine %s cannot give %d task(s) of %d CPU(s) %s", m->name().c_str(), a.tasks, a.req.cpuReq(),
                a.rsetType == 0 ? "the module affinity they ask" : "their own CPUs");
    return 0;
  }
  return met;
}

// The CPUs some steps hold on a machine, counted as free while it lives; kept: of a step, the
// number of its task instances there whose CPUs stay taken.
// The bookings those steps hold on machine, less the first kept[s] of each step's.
std::vector<cmStep::CpuBooking> heldBookings(const cmMachine* machine, const std::vector<const cmStep*>& steps,
                                             const std::map<const cmStep*, int>& kept) {
  std::vector<cmStep::CpuBooking> held;
  for (const cmStep* s : steps) {
    const auto k = kept.find(s);
    int keep = k != kept.end() ? k->second : 0;
    for (const cmStep::CpuBooking& b : s->cpu_bookings) {
      if (b.machine != machine || b.given_back) continue;
      if (keep > 0) {
        keep--;
        continue;
      }
      held.push_back(b);
    }
  }
  return held;
}

// The CPU sets come back whole: taking a step's CPUs again would put them back into a virtual
// space that counts the step as ended.
class Lent {
 public:
  Lent(cmMachine* machine, const std::vector<const cmStep*>& steps, const std::map<const cmStep*, int>& kept = {})
      : held_(heldBookings(machine, steps, kept)), cpus_(dynamic_cast<CpuManager*>(machine->cpuManager())) {
    if (held_.empty()) return;
    if (cpus_ != nullptr) used_ = cpus_->usedCpusBArray();
    for (const cmStep::CpuBooking& b : held_) giveBack(b);
  }
  ~Lent() {
    if (held_.empty()) return;
    if (cpus_ != nullptr) cpus_->usedCpusBArray() = used_;
    for (const cmStep::CpuBooking& b : held_) takeModulesAgain(b);
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

 private:
  std::vector<cmStep::CpuBooking> held_;
  CpuManager* cpus_;
  ResourceAmountEnh<BitArray> used_;
};

// The CPU numbers of a usage, ascending.
std::vector<int> cpuList(const CpuUsage& u) {
  std::vector<int> out;
  const BitArray& bits = u.cpuBArray();
  for (int i = 0; i < bits.length(); i++)
    if (bits.test(i)) out.push_back(i);
  return out;
}

// What the step holds on machine goes into its machine usage there (of node, the first node
// when none is named), so the startd and starter that run it bind its tasks to exactly these
// CPUs. Usages of other nodes on the machine keep no choice: only one node's instances were
// booked.
void publishCpus(cmStep* step, cmMachine* machine, const Node* node) {
  std::vector<std::vector<int>> chosen;
  for (const cmStep::CpuBooking& b : step->cpu_bookings)
    if (b.machine == machine && !b.given_back) chosen.push_back(cpuList(*b.usage));
  const char* name = machine->name().c_str();
  for (const Node* n : step->nodes) {
    NodeMachineUsage* u = n != nullptr ? n->machineUsage(name) : nullptr;
    if (u == nullptr) continue;
    u->setInstanceCpus(n == node ? chosen : std::vector<std::vector<int>>{});
  }
}

}  // namespace

McmReq rset_request(cmStep* step, const Node* node) {
  McmReq req = McmReq::fromOptions(step->stepVars().rare().mcmOptions, cpusPerTask(nodeOf(step, node)));
  if (step->adapterReqs.count() > 0) req.adapter = step->adapterReqs.at(0);
  return req;
}

bool cpus_judged(cmStep* step) {
  const int type = rsetRequestType(step->stepVars().rset);
  return type == 0 || type == 1;
}

bool cpus_fit(cmMachine* machine, cmStep* step, const Node* node, string& why, int tasks) {
  if (machine == nullptr || step == nullptr) return true;
  const Ask a = askOf(step, node, tasks);
  if (a.rsetType == 3) return true;
  // What the step already holds there (a re-judged placement) is not in the way.
  Lent own(machine, {step});
  std::vector<RSetUsage*> usages;
  const int met = check(machine, a, usages, why);
  releaseAll(usages);
  return met > 0;
}

int cpu_task_slots(cmMachine* machine, cmStep* step, const std::vector<const cmStep*>& ended, int most) {
  return cpu_task_slots(machine, step, ended, most, {});
}

int cpu_task_slots(cmMachine* machine, cmStep* step, const std::vector<const cmStep*>& ended, int most,
                   const std::map<const cmStep*, int>& kept) {
  if (machine == nullptr || step == nullptr) return INT_MAX;
  Ask a = askOf(step, nullptr, 1);
  if (a.rsetType == 3) return INT_MAX;
  std::vector<const cmStep*> free = ended;
  free.push_back(step);
  Lent lent(machine, free, kept);
  int fit = 0;
  for (int k = 1; k <= most; k++) {
    a.tasks = k;
    std::vector<RSetUsage*> usages;
    string why;
    const int met = check(machine, a, usages, why);
    releaseAll(usages);
    if (met == INT_MAX) return INT_MAX;
    if (met <= 0) break;
    fit = k;
  }
  return fit;
}

namespace {
// Without consumable CPUs a check hands out the whole set: nothing of it is the step's.
bool takesCpus(const Ask& a, const cmMachine* machine) {
  return a.rsetType != 3 && a.req.cpuReq() > 0 && machine->isConsumableCpusEnabled();
}
bool takesModules(const Ask& a) { return a.rsetType == 0 && a.req.needsAffinity(); }
}  // namespace

BitArray cpus_planned(cmMachine* machine, cmStep* step, const Node* node, int tasks,
                      const std::vector<const cmStep*>& ended, const std::map<const cmStep*, int>& kept) {
  if (machine == nullptr || step == nullptr) return BitArray();
  const Ask a = askOf(step, node, tasks);
  const auto* mgr = dynamic_cast<const cmCpuManager*>(machine->cpuManager());
  if (mgr == nullptr || !takesCpus(a, machine) || a.rsetType != machine->rsetSupport()) return BitArray();
  BitArray freeNow = mgr->availCpusBArray();
  freeNow -= mgr->usedCpusBArray().real();
  BitArray freeThen = freeNow;
  for (const cmStep::CpuBooking& b : heldBookings(machine, ended, kept)) freeThen |= b.usage->cpuBArray();
  freeThen &= mgr->availCpusBArray();
  const int64_t want = static_cast<int64_t>(a.tasks) * a.req.cpuReq();
  // Those only the ending steps free first: what is free now as well stays for a step that
  // runs meanwhile, as far as the count allows.
  BitArray plan;
  for (const bool alsoNow : {false, true})
    for (int cpu = 0; cpu < freeThen.length() && plan.ones() < want; cpu++)
      if (freeThen.test(cpu) && (freeNow.test(cpu) != 0) == alsoNow) plan.set(cpu);
  return plan;
}

void add_held_cpus_to_requirements(const cmStep* step, cmMachine* machine) {
  auto* cpus = dynamic_cast<CpuManager*>(machine->cpuManager());
  auto* modules = dynamic_cast<McmManager*>(machine->mcmManager());
  for (const cmStep::CpuBooking& b : step->cpu_bookings) {
    if (b.machine != machine || b.given_back || b.usage == nullptr) continue;
    if (b.cpus && cpus != nullptr) cpus->increaseRequirementsOnResources(*b.usage);
    if (b.modules && modules != nullptr) modules->increaseRequirementsOnResources(*b.usage);
  }
}

bool books_cpus(cmStep* step, cmMachine* machine) {
  if (step == nullptr || machine == nullptr) return false;
  const Ask a = askOf(step, nullptr, 0);
  return takesCpus(a, machine) || takesModules(a);
}

int book_cpus(cmStep* step, cmMachine* machine, const Node* node, int tasks) {
  if (step == nullptr || machine == nullptr) return 0;
  release_cpus(step, machine);
  const Ask a = askOf(step, node, tasks);
  if (a.rsetType == 3) return 0;
  const bool takeCpus = takesCpus(a, machine);
  const bool takeModules = takesModules(a);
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
  publishCpus(step, machine, nodeOf(step, node));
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
    // A preemption gave these back already.
    if (!b.given_back) {
      giveBack(b);
      released++;
    }
    b.usage->rel_ref("cmStep::cpu_bookings");
  }
  step->cpu_bookings = std::move(kept);
  // The machine usages no longer name CPUs the step does not hold.
  for (const Node* n : step->nodes) {
    if (n == nullptr) continue;
    for (NodeMachineUsage* u : n->machines)
      if (u != nullptr && (machine == nullptr || u->machine == machine->name())) u->setInstanceCpus({});
  }
  return released;
}

int cpus_booked_on(const cmStep* step, const cmMachine* machine) {
  if (step == nullptr) return 0;
  int n = 0;
  for (const cmStep::CpuBooking& b : step->cpu_bookings) n += b.machine == machine && !b.given_back;
  return n;
}

int preempt_cpus(cmStep* step, cmMachine* machine) {
  if (step == nullptr) return 0;
  int released = 0;
  for (cmStep::CpuBooking& b : step->cpu_bookings) {
    if ((machine != nullptr && b.machine != machine) || b.given_back) continue;
    giveBack(b);
    b.given_back = true;
    released++;
  }
  if (released > 0)
    dprintfx(D_NEGOTIATE, "CONS %s: CPUs of %d task instance(s) of preempted step %s given back\n", "cm::preempt_cpus",
             released, step->id().c_str());
  return released;
}

int note_preempted_cpus(cmStep* step, cmMachine* machine) {
  if (step == nullptr || machine == nullptr) return 0;
  release_cpus(step, machine);
  const Ask a = askOf(step, nullptr, 0);
  if (a.rsetType == 3 || dynamic_cast<const cmCpuManager*>(machine->cpuManager()) == nullptr) return 0;
  const bool takeCpus = a.req.cpuReq() > 0 && machine->isConsumableCpusEnabled();
  const bool takeModules = a.rsetType == 0 && a.req.needsAffinity() && machine->mcmManager() != nullptr;
  if (!takeCpus && !takeModules) return 0;
  for (int i = 0; i < a.tasks; i++) {
    auto* none = new CpuUsage();
    none->get_ref("cmStep::cpu_bookings");
    step->cpu_bookings.push_back(cmStep::CpuBooking{machine, none, takeCpus, takeModules, true});
  }
  return a.tasks;
}

namespace {

// The machines where the step's CPUs were given back, with the instances given back on each,
// in booking order.
std::vector<std::pair<cmMachine*, int>> givenBack(const cmStep* step) {
  std::vector<cmMachine*> machines;
  for (const cmStep::CpuBooking& b : step->cpu_bookings)
    if (b.given_back) machines.push_back(b.machine);
  return machine_tally(machines);
}

}  // namespace

std::vector<std::pair<cmMachine*, int>> machine_tally(const std::vector<cmMachine*>& machines) {
  std::vector<std::pair<cmMachine*, int>> out;
  for (cmMachine* m : machines) {
    auto at = std::find_if(out.begin(), out.end(), [m](const auto& e) { return e.first == m; });
    if (at == out.end())
      out.emplace_back(m, 1);
    else
      at->second++;
  }
  return out;
}

bool preempted_cpus_fit(cmStep* step, string& why) {
  if (step == nullptr) return true;
  for (const auto& [m, n] : givenBack(step))
    if (!cpus_fit(m, step, nullptr, why, n)) return false;
  return true;
}

int resume_cpus(cmStep* step) {
  if (step == nullptr) return 0;
  int booked = 0;
  for (const auto& [m, n] : givenBack(step)) booked += book_cpus(step, m, nullptr, n);
  return booked;
}

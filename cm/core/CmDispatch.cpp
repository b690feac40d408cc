// The hold-and-defer cycle and the start of a matched step.
//
// The cycle walks the machines of the server path best first. Each machine with a free
// starter looks through its run classes, in class-name order, for the best idle step of the
// class that its START admits and whose REQUIREMENTS it meets (in the first pass also the
// step's PREFERENCES); the best of those over its run classes is assigned to it, and started
// once it has all the machines it needs. A machine takes at most one step per pass, and a
// cycle that placed anything asks for the next one at once, so a long queue is worked off in
// short cycles.
//
// Stamps keep the cycle from judging again what cannot have changed: a run class scanned
// without result gets a run stamp and is skipped until its class is flagged for rescan (then
// only steps stamped since are looked at) or, when a refusal could pass with time (START,
// master, adapters, consumables, undecidable requirements), until the rescan queue interval
// has passed since its defer stamp.
//
// Within a pass, a walk of a class queue that found nothing is not made again for a machine
// alike in all it read: the same START text, master-only flag, swap, free real memory, large
// pages and disk, and the same answer to every name the walk's expressions asked the machine
// for. A walk that judged a step by something of its machine alone (its name, adapters,
// consumables or CPUs, the machines a parallel step holds) is not taken for another machine,
// nor is any walk once a step has been assigned in the pass. The traces do not change this:
// a walk really made logs its steps, and a machine that takes another's walk logs one line
// naming it (D_NEGOTIATE). The result is the one the walk would have given. Of a run of
// machines that only look (every class scanned, nothing new), the trace logs the first
// machine's lines and one line for the rest, and a walk logs each requirements text it
// parses once.
//
// A parallel step collects one machine after the other; below its minimum it waits in the
// assigned queue, between its minimum and maximum in the minimum queue, and a cycle that
// selects nothing starts those.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <strings.h>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmJobStart.h"
#include "cm/core/CmJudgements.h"
#include "cm/core/CmMachineDown.h"
#include "cm/core/CmGridframe.h"
#include "cm/core/cm.h"
#include "cm/core/MachinePaths.h"
#include "cm/core/StepSuspendability.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/expr/ContextExpr.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/expr/Parser.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvMachineExpr.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/machine/ResourceResolver.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Task.h"
#include "qvapi/transaction/Destinations.h"

namespace {

enum Verdict { TRUE_, FALSE_, UNKNOWN_ };

// An expression already parsed, evaluated as a truth value (a number is true when not 0)
// against the machine (its expression names, then its attributes) and the step. Null, or an
// evaluation that fails (a name not known yet, say), is unknown.
Verdict judgeParsed(const EXPR* e, cmMachine* m, cmStep* s) {
  if (e == nullptr) return UNKNOWN_;
  // The machine by its expression names first, then its own attributes, then the step.
  QvMachineExpr names(m);
  ContextExpr mc(m), sc(s);
  int v = 0;
  int rc = evaluate_bool(e, &v, &names, &mc, &sc);
  if (rc != 0) return UNKNOWN_;
  return v ? TRUE_ : FALSE_;
}

// The parsed expressions of the texts this thread judged, by text. A cycle judges the same
// START and REQUIREMENTS texts on every machine for every waiting step, and parsing them again
// each time was the larger part of a judgement. A parse depends on the text alone, and an
// evaluation does not change the tree. When the table is full (by count, or by the bytes of
// its texts, since a REQUIREMENTS text may be long) it is emptied and filled again.
class ParsedTexts {
 public:
  ParsedTexts() = default;
  ParsedTexts(const ParsedTexts&) = delete;
  ParsedTexts& operator=(const ParsedTexts&) = delete;
  ~ParsedTexts() { clear(); }

  // The parse of text by parse (null when it is not one expression); kept by the table.
  template <class Parse>
  const EXPR* get(const char* text, Parse parse) {
    auto found = parsed_.find(text);
    if (found != parsed_.end()) return found->second;
    const size_t length = std::strlen(text);
    if (parsed_.size() >= kMost || bytes_ + length > kMostBytes) clear();
    EXPR* e = parse(text);
    parsed_.emplace(text, e);
    bytes_ += length;
    return e;
  }

 private:
  static constexpr size_t kMost = 1024;
  static constexpr size_t kMostBytes = 1 << 20;
  void clear() {
    for (auto& [text, e] : parsed_)
      if (e != nullptr) free_expr(e);
    parsed_.clear();
    bytes_ = 0;
  }
  std::unordered_map<std::string, EXPR*> parsed_;
  size_t bytes_ = 0;
};

// One table per way of parsing, so a text judged both ways keeps each parse.
ParsedTexts& parsedExpressions() {
  static thread_local ParsedTexts table;
  return table;
}
ParsedTexts& parsedStatements() {
  static thread_local ParsedTexts table;
  return table;
}

// One expression text against the machine and the step: a bare expression, or a statement
// "NAME = expr" as the run policy keeps START. Empty text is true; text that is not exactly
// one expression, or that cannot be evaluated yet, is unknown.
Verdict judge(const string& text, cmMachine* m, cmStep* s) {
  if (text.length() == 0) return TRUE_;
  const EXPR* e = parsedExpressions().get(text.c_str(), [](const char* t) {
    EXPR* bare = scan_expression(t);
    return bare != nullptr ? bare : scan(t);
  });
  return judgeParsed(e, m, s);
}

// A step's REQUIREMENTS or PREFERENCES text, parsed as the one statement "KEYWORD = (text)"
// and judged with the machine first and the step second. The statement is built in a string
// of the text's own length, so no text is cut; one that does not make exactly one statement
// (a text closing the parenthesis to add another, say) is unknown. Empty text is true.
// statement receives the text judged.
Verdict judgeStatement(const char* keyword, const string& text, cmMachine* m, cmStep* s, string* statement = nullptr) {
  if (text.length() == 0) return TRUE_;
  string full;
  full.sprintf("%s = (%s)", keyword, text.c_str());
  if (statement != nullptr) *statement = full;
  return judgeParsed(parsedStatements().get(full.c_str(), [](const char* t) { return scan(t); }), m, s);
}

Node* firstNode(cmStep* s) { return s->nodes.count() > 0 ? s->nodes.at(0) : nullptr; }

// The step's bits for the running limit that holds it (at most one is set).
constexpr int kScheddLimit = static_cast<int>(0x80000000u);
constexpr int kUserLimit = 0x08000000;
constexpr int kGroupLimit = 0x10000000;

void holdBy(cmStep* s, int bit) { s->flags = (s->flags & ~(kScheddLimit | kUserLimit | kGroupLimit)) | bit; }

// The bit of the running limit of the step's schedd, user or group that keeps it waiting, the
// schedd's first; 0 when none holds.
int ownerLimitBit(const cmStep* s) {
  const cmMachine* schedd = s->schedd_machine;
  if (schedd != nullptr && schedd->schedd_max_running >= 0 && schedd->scheduled_steps >= schedd->schedd_max_running)
    return kScheddLimit;
  if (const UserRec* u = s->user_rec;
      u != nullptr && u->max_steps_running >= 0 && u->steps_running >= u->max_steps_running)
    return kUserLimit;
  if (const GroupRec* g = s->group_rec;
      g != nullptr && g->max_steps_running >= 0 && g->steps_running >= g->max_steps_running)
    return kGroupLimit;
  return 0;
}

// Whether a running limit of the step's schedd, user or group keeps it waiting (logged, and
// the limit's bit set; the bits are cleared when none holds).
bool ownerLimitHolds(cmStep* s) {
  const int bit = ownerLimitBit(s);
  if (bit == kScheddLimit) {
    const cmMachine* schedd = s->schedd_machine;
    dprintfx(D_NEGOTIATE, "\tSchedd on machine %s running %d steps with maximum of %d; step skipped\n",
             schedd->name().c_str(), int(schedd->scheduled_steps), schedd->schedd_max_running);
  } else if (bit == kUserLimit) {
    const UserRec* u = s->user_rec;
    dprintfx(D_NEGOTIATE, "\tUser %s running %d real steps, %d virtual steps with maximum of %d; step skipped\n",
             u->name.c_str(), int(u->steps_running), u->steps_running.virt(), u->max_steps_running);
  } else if (bit == kGroupLimit) {
    const GroupRec* g = s->group_rec;
    dprintfx(D_NEGOTIATE, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d; step skipped\n",
             g->name.c_str(), int(g->steps_running), g->steps_running.virt(), g->max_steps_running);
  }
  holdBy(s, bit);
  return bit != 0;
}

// A step the cycle does not reach (no machine has a free starter, or its run class is not
// scanned again) would keep the running-limit bit an earlier cycle gave it: each cycle
// first rewrites the bit of every idle step that carries one, so a query shows only limits
// that hold.
void refreshOwnerLimitBits(BTreeManager<cmStep, cmStep>& idle) {
  std::vector<cmStep*> marked;
  idle.scan(
      [](cmStep* s, void* out, void*) {
        if ((s->flags & (kScheddLimit | kUserLimit | kGroupLimit)) == 0) return;
        s->get_ref("refreshOwnerLimitBits");
        static_cast<std::vector<cmStep*>*>(out)->push_back(s);
      },
      &marked, nullptr);
  for (cmStep* s : marked) {
    Step::writeLock(s, "refreshOwnerLimitBits");
    holdBy(s, ownerLimitBit(s));
    Step::unlock(s, "refreshOwnerLimitBits");
    s->rel_ref("refreshOwnerLimitBits");
  }
}

// Whether the class's own running limit is reached (logged).
bool classBusy(const ClassRec* c) {
  if (c == nullptr || c->max_steps_running < 0 || c->steps_running < c->max_steps_running) return false;
  dprintfx(D_NEGOTIATE, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n", c->name.c_str(),
           int(c->steps_running), c->steps_running.virt(), c->max_steps_running);
  return true;
}

// Whether the machine's memory holds the step's image (all in KB). why holds the reason when
// not.
bool memoryFits(cmMachine* m, cmStep* s, string& why) {
  const int64_t image = s->stepVars().imageSize;
  const int largePage = s->stepVars().largePage;
  const int64_t swap = std::max<int64_t>(m->swapSpace(), 0);
  const int64_t real = std::max<int64_t>(m->freeRealMemory(), 0) * 1024;
  const int64_t large = std::max<int64_t>(m->largePageFree(), 0) * std::max<int64_t>(m->largePageSize(), 0) / 1024;
  const QvCluster* cluster = QvConfig::this_cluster;
  const bool plusReal =
      cluster != nullptr && cluster->vm_image_algorithm() == "free_paging_space_plus_free_real_memory";
  // The names are needed only to say why the machine is refused.
  string stepId, machineName;
  const char* step = "";
  const char* machine = "";
  auto names = [&] {
    stepId = s->id();
    machineName = m->name();
    step = stepId.c_str();
    machine = machineName.c_str();
  };
  if (plusReal) {
    if (largePage == 2) {
      if (large >= image) return true;
      names();
      why.sprintf(
          "Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine %s is less "
          "than the image_size requirement (%lld KB) of step.",
          step, static_cast<long long>(large), machine, static_cast<long long>(image));
      return false;
    }
    if (largePage == 1) {
      if (swap + real + large >= image) return true;
      names();
      why.sprintf(
          "Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory (%lld KB) of "
          "machine %s is less than  image_size requirement (%lld KB) of Step %s.",
          static_cast<long long>(swap), static_cast<long long>(real), static_cast<long long>(large), machine,
          static_cast<long long>(image), step);
      return false;
    }
    if (swap + real >= image) return true;
    names();
    why.sprintf(
        "Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than image_size "
        "requirement (%lld KB) of Step %s.",
        static_cast<long long>(swap), static_cast<long long>(real), machine, static_cast<long long>(image), step);
    return false;
  }
  if (largePage == 2) {
    names();
    why.sprintf(
        "Step %s has specified large_page = M. Machine %s can not be used for this step unless "
        "vm_image_algorithm = free_paging_space_plus_free_real_memory.",
        step, machine);
    return false;
  }
  // Only the sum above treats a negative figure as none; alone, the swap is taken as reported.
  const int64_t reportedSwap = m->swapSpace();
  if (reportedSwap >= image) return true;
  names();
  why.sprintf("Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.",
              static_cast<long long>(reportedSwap), machine, static_cast<long long>(image), step);
  return false;
}

// Whether the machine has an adapter for each of the step's adapter requirements, and each
// such switch adapter is ready. A requirement the machine has no adapter for ends the test at
// once (the step's machine maps should have left the machine out); the adapters not ready are
// each logged before the machine is refused. why holds the reason when not; caller names the
// check in the internal-error line.
bool adaptersReady(cmMachine* m, cmStep* s, string& why, const char* caller) {
  if (s->adapterReqs.count() == 0) return true;
  const string machine = m->name();
  int notReady = 0;
  for (AdapterReq* req : s->adapterReqs) {
    if (req == nullptr) continue;
    QvAdapter* a = m->get_adapter(*req);
    if (a == nullptr) {
      dprintfx(D_ALWAYS,
               "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, machine will not be "
               "used\n",
               caller, machine.c_str(), req->network.c_str());
      why.sprintf("machine %s has no adapter for requirement %s", machine.c_str(), req->network.c_str());
      return false;
    }
    if (a->isA(QV_ADAPTER_SWITCH) && !a->isReady()) {
      dprintfx(D_NEGOTIATE, "check_machine %s, adapter %s not ready\n", machine.c_str(), a->adapterName().c_str());
      if (notReady++ == 0)
        why.sprintf("adapter %s of machine %s is not ready", a->adapterName().c_str(), machine.c_str());
    }
  }
  return notReady == 0;
}

}  // namespace

void floatingResources(QvResourceList& list) {
  const QvCluster* cluster = QvConfig::this_cluster;
  if (cluster == nullptr || cluster->floating_resources().empty()) return;
  string error;
  if (ResourceResolver::configureFloating(cluster->floating_resources(), list, error) < 0) {
    dprintfx(D_ALWAYS, "FLOATING_RESOURCES cannot be used: %s\n", error.c_str());
    list.clear();
  }
}

namespace {

// The task whose requirements stand for the node's: its first task that is not a master.
const Task* requirementTaskOf(const Node* n) {
  const Task* task = nullptr;
  for (const Task* t : n->tasks) {
    if (task == nullptr) task = t;
    if (t->kind != Task::MASTER) return t;
  }
  return task;
}

}  // namespace

uint64_t perTaskAmount(const Node* n, const string& resource) {
  const Task* task = requirementTaskOf(n);
  if (task == nullptr) return 0;
  uint64_t amount = 0;
  for (const QvResourceReq* req : task->resourceReqs)
    if (req->amount > 0 && strcasecmp(req->name.c_str(), resource.c_str()) == 0)
      amount += static_cast<uint64_t>(req->amount);
  return amount;
}

namespace {

// What the step holds of the floating resource on machine m: each node's tasks there times its
// per-task amount (the requirements of its first task that is not a master).
uint64_t floatingHeldOn(cmStep* s, const cmMachine* m, const string& resource) {
  uint64_t held = 0;
  for (Node* n : s->nodes) {
    NodeMachineUsage* u = n->machineUsage(m->name().c_str());
    if (u == nullptr || u->count <= 0) continue;
    held += perTaskAmount(n, resource) * static_cast<uint64_t>(n->initiatorCount > 0 ? n->initiatorCount : 1) *
            static_cast<uint64_t>(u->count);
  }
  return held;
}

// Whether the step's floating shares count as held (not while a preemption search counts it
// as preempted).
bool floatingCounted(const cmStep* s, const cmStep* self) {
  return s != self && s->preemptMarks().floating_released == 0;
}

}  // namespace

void bookFloatingHeld(QvResourceList& list, const cmStep* self, const FloatingHolder& holds) {
  if (list.size() == 0) return;
  cm* c = cm::thecm;
  std::vector<cmMachine*> machines = cm_paths::pathMachines(c->serverpath);
  for (cmMachine* m : machines) {
    m->lockMachine(QV_FUNC_NAME);
    for (cmStep* s : c->machineSteps.on(m)) {
      if (floatingCounted(s, self) && holds(s))
        for (int i = 0; i < list.size(); i++) {
          QvResource* r = list.at(i);
          r->consume(floatingHeldOn(s, m, r->name()), s->id());
        }
    }
    m->unlockMachine(QV_FUNC_NAME);
  }
  cm_paths::releasePathMachines(machines);
}

void floatingResourcesLeft(QvResourceList& list, const cmStep* self, const FloatingHolder& holds) {
  floatingResources(list);
  if (list.size() == 0) return;
  for (cmStep* s : cm::thecm->machineSteps.holding()) {
    if (floatingCounted(s, self) && (!holds || holds(s))) {
      std::vector<const cmMachine*> seen;
      for (int i = 0; i < s->run_mach_count && i < static_cast<int>(s->run_mach.size()); i++) {
        const cmMachine* m = s->run_mach[i];
        if (m == nullptr || std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
        seen.push_back(m);
        for (int r = 0; r < list.size(); r++) list.at(r)->consume(floatingHeldOn(s, m, list.at(r)->name()), s->id());
      }
    }
  }
}

string floatingShortfall(cmStep* step, const std::function<int(const Node*)>& tasksOf, const FloatingHolder& holds,
                         const FloatingAsked& asked, const std::map<string, uint64_t>* alsoHeld) {
  QvResourceList floating;
  floatingResources(floating);
  if (floating.size() == 0) return string();
  if (holds) bookFloatingHeld(floating, step, holds);
  for (int r = 0; r < floating.size(); r++) {
    const QvResource* res = floating.at(r);
    if (asked && !asked(*res)) continue;
    uint64_t want = 0;
    for (Node* n : step->nodes) {
      const int tasks = tasksOf(n);
      if (tasks > 0) want += perTaskAmount(n, res->name()) * static_cast<uint64_t>(tasks);
    }
    if (want == 0) continue;
    uint64_t left = holds ? res->availableNow(0) : res->total();
    if (alsoHeld != nullptr)
      if (auto it = alsoHeld->find(res->name()); it != alsoHeld->end())
        left = left > it->second ? left - it->second : 0;
    if (want > left) {
      string why;
      why.sprintf("the cluster has %llu of floating resource %s left and step %s asks for %llu",
                  static_cast<unsigned long long>(left), res->name().c_str(), step->id().c_str(),
                  static_cast<unsigned long long>(want));
      return why;
    }
  }
  return string();
}

int floatingTotalResolution(cmStep* step, const char* caller, const FloatingHolder& holds) {
  QvResourceList floating;
  floatingResources(floating);
  const string sid = step->id();
  if (holds) bookFloatingHeld(floating, step, holds);
  ResourceResolver r({}, &floating);
  r.initResolveResources(nullptr);
  dprintfx(D_RESOURCE, "CONS %s: called initResolveResources for step %s\n", caller, sid.c_str());
  const int when = holds ? ResourceResolver::NOW : ResourceResolver::IDEAL;
  int sum = 0;
  for (Node* n : step->nodes) {
    r.initializeResourceReqState(*n);
    sum += r.resolveResources(*n, when, nullptr, 0);
    dprintfx(D_RESOURCE, "CONS %s: called resolveResources %s on cluster for step %s. allResolved=%d\n", caller,
             holds ? "NOW" : "IDEAL", sid.c_str(), sum);
  }
  return sum;
}

namespace {

// Whether the step's first node asks for any consumable resource (its own or its tasks').
bool needsConsumables(cmStep* s) {
  Node* n = firstNode(s);
  if (n == nullptr) return false;
  if (n->resourceReqs.count() > 0) return true;
  for (Task* t : n->tasks)
    if (t->resourceReqs.count() > 0) return true;
  return false;
}

// Whether the node's consumable resources (the first node's when none is named) fit now:
// those drawing on the cluster's floating resources there (less what the steps holding
// machines hold of them when held is set; a later moment's placement judges those itself),
// the others on the machine. The trial leaves nothing booked.
bool consumablesFit(cmMachine* m, cmStep* s, Node* node = nullptr, bool held = true) {
  Node* n = node != nullptr ? node : firstNode(s);
  if (n == nullptr) return true;
  static const char* const me = "cm::negotiate_steps";
  // Every step is tried on every machine: its id is made only for the traces that print it.
  const string sid = dprintf_flag_is_set(D_RESOURCE) ? s->id() : string();
  const char* state = step_state::name(s->state());
  // The floating resources as the steps holding machines leave them.
  QvResourceList floating;
  if (held)
    floatingResourcesLeft(floating, s);
  else
    floatingResources(floating);
  ResourceResolver r({m}, &floating);
  r.initializeResourceReqState(*n);
  dprintfx(D_RESOURCE, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n", me, sid.c_str(),
           state, 0);
  r.initResolveResources(nullptr);
  dprintfx(D_RESOURCE, "CONS %s: called initResolveResources on the cluster for step %s (STATE: %s) mpl: %d.\n", me,
           sid.c_str(), state, 0);
  r.initResolveResources(m);
  dprintfx(D_RESOURCE, "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", me,
           m->name().c_str(), sid.c_str(), state, 0);
  const int onCluster = r.resolveResources(*n, ResourceResolver::NOW, nullptr, 0);
  dprintfx(D_RESOURCE, "CONS %s: called resolveResources NOW for step %s (STATE: %s) mpl: %d.  allResolved=%d.\n", me,
           sid.c_str(), state, 0, onCluster == 0 ? 1 : 0);
  // Under the backfill scheduler the machine's resources are use counters over its virtual
  // spaces: at a later space's moment, or now for a step that would still run at the top dog's
  // start, the worst of the spaces the step spans is judged (what has ended by then is free
  // there, the top dog's share taken).
  const ResourceAmountTime& rt = ResourceAmountTime::get();
  const bool spans = cm::thecm->scheduler() != nullptr && cm::thecm->scheduler()->kind() == Scheduler::BACKFILL &&
                     rt.numberVirtualSpaces >= 2 &&
                     (rt.currentVirtualSpace >= 1 || rt.lastInterferingVirtualSpace >= 1);
  const int onMachine = r.resolveResources(*n, spans ? ResourceResolver::FUTURE : ResourceResolver::NOW, m, 0);
  dprintfx(D_RESOURCE,
           "CONS %s: called resolveResources %s on machine %s for step %s (STATE: %s) mpl: %d.  allResolved=%d.\n", me,
           spans ? "FUTURE" : "NOW", m->name().c_str(), sid.c_str(), state, 0, onMachine == 0 ? 1 : 0);
  // Only a trial: what fitted is taken back either way.
  r.undoResolveResources(*n, m, 0);
  dprintfx(D_RESOURCE, "CONS %s: called undoResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", me,
           m->name().c_str(), sid.c_str(), state, 0);
  r.undoResolveResources(*n, nullptr, 0);
  dprintfx(D_RESOURCE, "CONS %s: called undoResolveResources for step %s (STATE: %s) mpl: %d.\n", me, sid.c_str(),
           state, 0);
  return onCluster == 0 && onMachine == 0;
}

}  // namespace

bool cm::machine_fits(cmMachine* m, cmStep* step, string& why, bool capacity, Node* node, bool masterRules,
                      bool consumables) {
  const string cls = step->className();
  if (!m->isAvailable()) {
    why.sprintf("machine %s is not available", m->name().c_str());
    return false;
  }
  if (!adaptersReady(m, step, why, QV_FUNC_NAME)) return false;
  if (!capacity && m->runClass(cls) == nullptr) {
    why.sprintf("machine %s has no initiator of class %s", m->name().c_str(), cls.c_str());
    return false;
  }
  if (capacity && m->freeInitiators(cls) <= 0) {
    why.sprintf("machine %s has no free initiator of class %s", m->name().c_str(), cls.c_str());
    return false;
  }
  // The gang scheduler shares a machine by time slices: it judges a step that wants its
  // machines alone, and the steps a machine may run, slice by slice itself.
  const bool gang = scheduler_ != nullptr && scheduler_->kind() == Scheduler::GANG;
  if (capacity && !gang && m->steps_running > 0 &&
      (step->nodeUsage == Step::NOT_SHARED || step->nodeUsage == Step::SLICE_NOT_SHARED)) {
    why.sprintf("Machine %s is running steps, job %s asks for not shared nodes", m->name().c_str(), step->id().c_str());
    if (!step->host_list.empty())
      cm_paths::explain(step, 13, "%s: 2544-862 Machine %s is running steps, Step %s asks for not shared nodes.\n",
                        m->name().c_str(), step->id().c_str());
    return false;
  }
  // A step that took the machine alone keeps every other step off it.
  if (capacity && !gang && m->exclusive_use > 0) {
    why.sprintf("Machine %s is busy; it is being used exclusively", m->name().c_str());
    if (!step->host_list.empty())
      cm_paths::explain(step, 14,
                        "%s: 2544-863 Machine %s is busy running steps and is being used exclusively when Step %s is "
                        "being considered.\n",
                        m->name().c_str(), step->id().c_str());
    return false;
  }
  if (capacity && m->freeStarters() <= 0) {
    why.sprintf("machine %s has no free starter", m->name().c_str());
    return false;
  }
  if (capacity && !gang && m->steps_running >= max_steps_running_per_machine_) {
    why.sprintf(
        "WLM(check_resources): Machine %s has %d real steps running. Scheduling a new step %s would exceed the number "
        "of allowed steps %d.",
        m->name().c_str(), int(m->steps_running), step->id().c_str(), max_steps_running_per_machine_);
    cm_paths::explain(
        step, 27,
        "%1$s: 2544-877 Machine %2$s has %3$d steps running. Scheduling a new step %4$s would exceed the number "
        "of allowed steps %5$d.\n",
        m->name().c_str(), m->steps_running, step->id().c_str(), max_steps_running_per_machine_);
    return false;
  }
  if (step->rejectedAt(m->name()) != 0) {
    why.sprintf("step %s was recently rejected by machine %s", step->id().c_str(), m->name().c_str());
    return false;
  }
  if (judge(m->start_expr, m, step) != TRUE_) {
    why.sprintf("START is not true on machine %s (%s)", m->name().c_str(), m->start_expr.c_str());
    return false;
  }
  for (int i = 0; i < step->run_mach_count && i < static_cast<int>(step->run_mach.size()); i++) {
    if (step->run_mach[i] == m) {
      why.sprintf("Machine %s already assigned to step %s; step skipped", m->name().c_str(), step->id().c_str());
      return false;
    }
  }
  // A master-only machine serves only as the first machine of a parallel step.
  if (masterRules && m->hasFlag(cmMachine::MASTER_ONLY)) {
    if (step->run_mach_count > 0) {
      why = "Skip master only machine for step with machines assigned";
      return false;
    }
    if (step->type != Step::PARALLEL && step->type != Step::PVM) {
      why = "This machine can only be used as a parallel job master";
      return false;
    }
  } else if (masterRules && step->run_mach_count == 0 && step->class_rec != nullptr &&
             (step->class_rec->flags & ClassRec::MASTER_NODE) != 0) {
    // The class wants its steps' first machine to be one kept for masters.
    why = "This machine is not reserved for master use only, and job requires a master";
    dprintfx(D_NEGOTIATE, "\t%s\n", why.c_str());
    return false;
  }
  // Each node requirement is judged by its own tasks' needs.
  Node* n = node != nullptr ? node : firstNode(step);
  if (consumables && !consumablesFit(m, step, n, capacity)) {
    why.sprintf("consumable resources of step %s are not available on machine %s", step->id().c_str(),
                m->name().c_str());
    dprintfx(D_NEGOTIATE, "\t%s\n", why.c_str());
    return false;
  }
  if (capacity && !cpus_fit(m, step, n, why)) {
    dprintfx(D_NEGOTIATE, "\t%s\n", why.c_str());
    return false;
  }
  if (!memoryFits(m, step, why)) {
    dprintfx(D_NEGOTIATE, "%s\n", why.c_str());
    return false;
  }
  if (m->disk() < step->disk_needed) {
    why.sprintf("\tdisk space %lld does not meet required value %lld", static_cast<long long>(m->disk()),
                static_cast<long long>(step->disk_needed));
    dprintfx(D_NEGOTIATE, "%s\n", why.c_str());
    return false;
  }
  Verdict r = n != nullptr ? judgeStatement("REQUIREMENTS", n->requirements, m, step) : TRUE_;
  if (r == FALSE_) {
    why.sprintf("REQUIREMENTS of step %s are false on machine %s", step->id().c_str(), m->name().c_str());
    return false;
  }
  if (r == UNKNOWN_) {
    why.sprintf("REQUIREMENTS of step %s cannot yet be determined on machine %s", step->id().c_str(),
                m->name().c_str());
    return false;
  }
  return true;
}

namespace {

// Whether the step's adapter requirements can be served on the machine now: every
// requirement is named by an adapter of the machine that can serve the first node's tasks.
// A step without adapter requirements needs none. What the test takes on is given back.
bool adaptersServe(cmMachine* m, cmStep* s) {
  if (s->adapterReqs.count() == 0) return true;
  Node* n = firstNode(s);
  if (n == nullptr) return true;
  std::vector<QvAdapter*> adapters;
  for (Context* c : m->adapters())
    if (auto* a = dynamic_cast<QvAdapter*>(c)) adapters.push_back(a);
  bool all = true;
  for (int i = 0; i < s->adapterReqs.count() && all; i++) {
    AdapterReq* req = s->adapterReqs.at(i);
    bool served = false;
    for (QvAdapter* a : adapters) {
      if (!a->matches(*req)) continue;
      a->clearReqs();
      const int tasks = a->canService(*n, {req}, QvAdapter::NOW, 0, nullptr);
      a->clearReqs();
      if (tasks > 0) {
        served = true;
        break;
      }
    }
    all = served;
  }
  return all;
}

// The idle steps of each class, best first (the idle queue's order). The cycle holds
// "Update Queues" for its whole length, under which every step is filed and stamped: no step
// leaves the negotiator and no stamp changes under it, so the queues take no reference on
// their steps (two id strings each, twice a cycle, for every idle step).
//
// fresh() gives the steps of a class a run class flagged for rescan would look at: those
// whose step_stamp is not older than its run_stamp, in queue order. Every other step would be
// bypassed, which with the bypass trace off leaves nothing behind, so a machine need not walk
// the whole queue to pass them over.
class ClassQueues {
 public:
  explicit ClassQueues(BTreeManager<cmStep, cmStep>& idle) {
    idle.scan(
        [](cmStep* s, void* self, void*) {
          Queue& q = static_cast<ClassQueues*>(self)->byClass_[s->class_rec];
          q.steps.push_back(s);
          q.stamps.push_back(s->step_stamp);
        },
        this, nullptr);
    for (auto& entry : byClass_) {
      Queue& q = entry.second;  // a named reference: clang 14 cannot capture a structured binding
      q.byStamp.resize(q.steps.size());
      for (size_t i = 0; i < q.byStamp.size(); i++) q.byStamp[i] = i;
      std::stable_sort(q.byStamp.begin(), q.byStamp.end(),
                       [&q](size_t a, size_t b) { return q.stamps[a] < q.stamps[b]; });
    }
  }
  ClassQueues(const ClassQueues&) = delete;
  ClassQueues& operator=(const ClassQueues&) = delete;
  const std::vector<cmStep*>& of(ClassRec* c) const {
    auto it = byClass_.find(c);
    return it != byClass_.end() ? it->second.steps : empty_;
  }
  // The steps of class c stamped at or after since, in queue order: the class queue itself
  // when that is all of it (a run class never scanned, or scanned before any of them was
  // stamped), else out, filled. A copy of the whole queue for each machine made a cycle of
  // machines never scanned (the first cycle that places) grow with steps x machines.
  const std::vector<cmStep*>& fresh(ClassRec* c, double since, std::vector<cmStep*>& out) const {
    out.clear();
    auto it = byClass_.find(c);
    if (it == byClass_.end()) return out;
    const Queue& q = it->second;
    auto from =
        std::partition_point(q.byStamp.begin(), q.byStamp.end(), [&q, since](size_t i) { return q.stamps[i] < since; });
    if (from == q.byStamp.begin()) return q.steps;
    std::vector<size_t> at(from, q.byStamp.end());
    std::sort(at.begin(), at.end());
    out.reserve(at.size());
    for (size_t i : at) out.push_back(q.steps[i]);
    return out;
  }

 private:
  struct Queue {
    std::vector<cmStep*> steps;   // queue order
    std::vector<double> stamps;   // steps' step_stamp, by the same index
    std::vector<size_t> byStamp;  // indexes, oldest stamp first
  };
  std::map<ClassRec*, Queue> byClass_;
  const std::vector<cmStep*> empty_;
};

// The machines of the server path in its order, each with a reference given back at the end.
class PathMachines {
 public:
  explicit PathMachines(BTreeManager<cmMachine, cmMachine>& path) {
    path.scan(
        [](cmMachine* m, void* out, void*) {
          m->get_ref("cm::do_negotiations");
          static_cast<std::vector<cmMachine*>*>(out)->push_back(m);
        },
        &machines_, nullptr);
  }
  ~PathMachines() {
    for (cmMachine* m : machines_) m->rel_ref("cm::do_negotiations");
  }
  PathMachines(const PathMachines&) = delete;
  PathMachines& operator=(const PathMachines&) = delete;
  const std::vector<cmMachine*>& all() const { return machines_; }

 private:
  std::vector<cmMachine*> machines_;
};

std::atomic<bool> g_groupLike{true};
std::atomic<int> g_likeTaken{0};

// A walk of one class queue on one machine that found nothing, and what it read of the
// machine: another machine alike in all of it gets the same result.
struct LikeWalk {
  const ClassRec* cls = nullptr;
  double runStamp = 0.0;
  std::string start;
  bool masterOnly = false;
  int64_t swap = 0, real = 0, largeFree = 0, largeSize = 0, disk = 0;
  int result = 0;
  std::string walker;  // the machine that made the walk (for the trace of those taking it)
  cm_judge::MachineReads reads;

  void take(cmMachine* m, const ClassRec* c, const RunClassRec* rc) {
    walker = m->name().c_str();
    cls = c;
    runStamp = rc->run_stamp;
    start = m->start_expr.c_str();
    masterOnly = m->hasFlag(cmMachine::MASTER_ONLY);
    swap = m->swapSpace();
    real = m->freeRealMemory();
    largeFree = m->largePageFree();
    largeSize = m->largePageSize();
    disk = m->disk();
  }
  bool alike(cmMachine* m, const ClassRec* c, const RunClassRec* rc) const {
    return cls == c && runStamp == rc->run_stamp && masterOnly == m->hasFlag(cmMachine::MASTER_ONLY) &&
           swap == m->swapSpace() && real == m->freeRealMemory() && largeFree == m->largePageFree() &&
           largeSize == m->largePageSize() && disk == m->disk() && start == m->start_expr.c_str() && reads.sameOn(m);
  }
};

// At most this many walks are kept for a pass: machines that differ in more ways than that
// are walked each on its own.
constexpr size_t kLikeWalks = 16;

// The trace of machines that only look: with D_NEGOTIATE, a machine whose every run class is
// free and was scanned with nothing changed since logs that it looks and one "Checking class"
// line a class, and nothing else happens on it. Of a run of such machines in path order whose
// class lines read alike, the first logs its lines and the rest one line together when the run
// ends (before the next line of the pass), so a pass over a thousand idle like machines writes
// a few lines, not two thousand. Only the trace is grouped: each machine is judged as before.
class QuietRun {
 public:
  // What one "Checking class" line prints.
  struct ClassLine {
    const RunClassRec* rc;
    int max, used, steps;
    bool operator==(const ClassLine& o) const {
      return max == o.max && used == o.used && steps == o.steps && rc->name == o.rc->name;
    }
  };
  // Fills lines with the class lines a machine with these run classes would log when it only
  // looks; false (lines then unset) when it would do or log more. find gives a run class's
  // class record, size a class's queue size as the "Checking class" line prints it.
  template <typename Find, typename QueueSize>
  static bool onlyLooks(const std::vector<RunClassRec*>& classes, Find find, QueueSize size,
                        std::vector<ClassLine>* lines) {
    lines->clear();
    for (const RunClassRec* rc : classes) {
      auto* c = find(rc);
      const bool stamped = rc->run_stamp != 0.0 && (rc->scan_flags & RunClassRec::kRescan) == 0;
      const bool classFull = c != nullptr && c->max_steps_running >= 0 && c->steps_running >= c->max_steps_running;
      if (rc->used >= rc->max || classFull || !stamped) return false;
      lines->push_back(ClassLine{rc, rc->max, int(rc->used), size(c)});
    }
    return true;
  }
  // Whether a machine that only looks, with these class lines, joins the run; it then logs
  // nothing itself.
  bool join(const std::vector<ClassLine>& lines, const char* name) {
    if (!open_ || lines != lines_) return false;
    if (more_++ == 0) next_ = name;
    last_ = name;
    return true;
  }
  // Logs the line of the machines that joined the run, and starts the next run at a machine
  // that only looks (lines given), or at none.
  void restart(int pass, const std::vector<ClassLine>* lines = nullptr, const char* name = "") {
    if (more_ > 0)
      dprintfx(D_NEGOTIATE,
               "Machines %s to %s (%d) look as machine %s did, pass=%d: every run class scanned, nothing new\n",
               next_.c_str(), last_.c_str(), more_, first_.c_str(), pass);
    more_ = 0;
    open_ = lines != nullptr;
    if (open_) {
      lines_ = *lines;
      first_ = name;
    }
  }

 private:
  bool open_ = false;
  std::vector<ClassLine> lines_;
  std::string first_, next_, last_;
  int more_ = 0;
};

}  // namespace

void cm::TEST_groupLikeMachines(bool on) { g_groupLike.store(on); }

int cm::TEST_likeWalksTaken() { return g_likeTaken.load(); }

void cm::do_negotiations() {
  cm::QueuesHold hold(*this, QV_FUNC_NAME);
  const time_t now = qv_time();
  const double cycleStart = stepStampNow();
  // The free starters of the path's machines as the cycle begins: every pass pair that places
  // a step books at least one of them, so no more pairs than this can place anything (a start
  // that gives its machine back, a job key short, must not make the cycle spin).
  int64_t room = 0;
  {
    PathMachines machines(serverpath);
    // Run classes whose deferral has run out are scanned in full again; those whose class
    // was flagged since their last scan look at the steps stamped since.
    for (cmMachine* m : machines.all()) {
      m->lockMachine(QV_FUNC_NAME);
      room += m->freeStarters();
      for (RunClassRec& rc : m->run_classes) {
        if (rc.run_stamp == 0.0) continue;
        if (rc.defer_stamp != 0 && now - rc.defer_stamp > rescan_queue_interval_) {
          dprintfx(D_NEGOTIATE, "Machine %s class %s defer time passed, will rescan all steps\n", m->name().c_str(),
                   rc.name.c_str());
          rc.scan_flags &= ~RunClassRec::kRescan;
          rc.run_stamp = 0.0;
          rc.defer_stamp = 0;
        } else if (ClassRec* c = do_find_class(rc.name.c_str()); c != nullptr && (c->flags & ClassRec::RESCAN)) {
          rc.scan_flags |= RunClassRec::kRescan;
        }
      }
      m->unlockMachine(QV_FUNC_NAME);
    }
    for (auto& [name, c] : classes_) c->flags &= ~ClassRec::RESCAN;
    refreshOwnerLimitBits(idle_steps);
    dprintfx(D_NEGOTIATE, "Count of available servers is %d\n", static_cast<int>(machines.all().size()));
  }
  // A pass gives a machine one step at most, so the passes run in pairs (preferences, then
  // requirements) until a pair places nothing: one cycle fills every machine's free starters
  // and class initiators. The machines that took steps have their load raised after each pair,
  // so the next pair sees the path in the order the next cycle would.
  std::vector<cmMachine*> touched;
  int selected = 0;
  for (int64_t pair = 0; pair <= room; pair++) {
    int placed = negotiate_machs(&touched, 1);
    placed += negotiate_machs(&touched, 0);
    if (!touched.empty()) {
      adjust_loadavg_machs(touched);
      touched.clear();
    }
    selected += placed;
    if (placed == 0) break;
  }
  if (selected != 0) {
    // The next cycle follows at once: it takes what came while this one held the queues, and
    // the cycle after the last placement starts the parallel steps that have their minimum.
    dprintfx(D_NEGOTIATE, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
    negotiate_event.do_post(1);
  } else {
    // A cycle that found nothing to give starts the parallel steps that have their minimum.
    start_minimum_steps();
  }
  cycle_wanted.store(0);
  hold.release();
  const double seconds = (stepStampNow() - cycleStart) / 1e6;
  cumulative_dispatch_time += seconds;
  dprintfx(D_NEGOTIATE, "Do_negotiations time = %f seconds, cumulative = %f\n", seconds, cumulative_dispatch_time);
  // The cycle's length at every debug level: what a site (and the benchmark) reads of the
  // cycle without the negotiation trace's lines for every step and machine.
  dprintfx(D_ALWAYS, "Negotiation cycle time = %f seconds\n", seconds);
}

int cm::negotiate_machs(std::vector<cmMachine*>* touched, int pass) {
  int result = 0;
  const double passStamp = stepStampNow();
  PathMachines machines(serverpath);
  ClassQueues queues(idle_steps);
  const bool traceBypass = dprintf_flag_is_set(D_PROC);
  // The traces never change the walks made: a machine that takes a like machine's walk says
  // so in one line, and only walks really made log their steps.
  const bool groupLike = g_groupLike.load(std::memory_order_relaxed);
  const bool traceTaken = dprintf_flag_is_set(D_NEGOTIATE);
  std::deque<LikeWalk> walks;
  std::vector<cmStep*> fresh;
  QuietRun quiet;
  std::vector<QuietRun::ClassLine> classLines;
  for (cmMachine* m : machines.all()) {
    m->lockMachine(QV_FUNC_NAME);
    const string name = m->name();
    if (m->hasFlag(cmMachine::SERVERPATH_CHANGE) || !m->isAvailable()) {
      if (traceTaken) quiet.restart(pass);
      dprintfx(D_NEGOTIATE, "Machine %s is no longer available.\n", name.c_str());
      m->unlockMachine(QV_FUNC_NAME);
      continue;
    }
    // One step per machine per pass, and none in the second pass for a machine that took
    // one in the first.
    if (pass == 1) {
      m->clearFlag(cmMachine::TOOK_STEP);
    } else if (m->hasFlag(cmMachine::TOOK_STEP)) {
      m->unlockMachine(QV_FUNC_NAME);
      continue;
    }
    if (m->steps_running >= m->max_starters || m->freeStarters() <= 0 ||
        m->steps_running >= max_steps_running_per_machine_) {
      if (traceTaken) quiet.restart(pass);
      dprintfx(D_NEGOTIATE, "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d\n", name.c_str(),
               int(m->steps_running), m->steps_running.virt(), m->max_starters);
      m->unlockMachine(QV_FUNC_NAME);
      continue;
    }
    cmStep* candidate = nullptr;
    // The run classes in class-name order (the machine keeps them in its policy's order).
    std::vector<RunClassRec*> classes;
    for (RunClassRec& rc : m->run_classes) classes.push_back(&rc);
    std::sort(classes.begin(), classes.end(),
              [](const RunClassRec* a, const RunClassRec* b) { return strcmp(a->name.c_str(), b->name.c_str()) < 0; });
    const auto queueSize = [&](ClassRec* c) { return c != nullptr ? static_cast<int>(queues.of(c).size()) : 0; };
    bool quietNow = false;  // this machine only looks, and its lines are the run's
    if (traceTaken) {
      const bool looks = QuietRun::onlyLooks(
          classes, [&](const RunClassRec* rc) { return do_find_class(rc->name.c_str()); }, queueSize, &classLines);
      quietNow = looks && quiet.join(classLines, name.c_str());
      if (!quietNow) quiet.restart(pass, looks ? &classLines : nullptr, name.c_str());
    }
    if (!quietNow) dprintfx(D_NEGOTIATE, "Looking for step to run on machine %s, pass=%d\n", name.c_str(), pass);
    for (RunClassRec* rc : classes) {
      ClassRec* c = do_find_class(rc->name.c_str());
      const std::vector<cmStep*>& queue = queues.of(c);
      if (!quietNow)
        dprintfx(D_NEGOTIATE, "\tChecking class %s max=%d count=%d steps=%d\n", rc->name.c_str(), rc->max,
                 int(rc->used), queueSize(c));
      if (rc->used >= rc->max) {
        dprintfx(D_NEGOTIATE, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n", rc->name.c_str(), int(rc->used),
                 rc->max);
        continue;
      }
      if (classBusy(c)) continue;
      if (rc->run_stamp != 0.0 && (rc->scan_flags & RunClassRec::kRescan) == 0) continue;
      const LikeWalk* like = nullptr;
      if (groupLike && c != nullptr)
        for (const LikeWalk& w : walks)
          if (w.alike(m, c, rc)) {
            like = &w;
            break;
          }
      int r = 0;
      if (like != nullptr) {
        r = like->result;
        g_likeTaken.fetch_add(1, std::memory_order_relaxed);
        if (traceTaken)
          dprintfx(D_NEGOTIATE, "\t\tMachine %s takes the walk of like machine %s for class %s: result %d\n",
                   name.c_str(), like->walker.c_str(), rc->name.c_str(), r);
      } else if (c != nullptr) {
        // With the bypass trace off only the steps the walk would not bypass are walked.
        const std::vector<cmStep*>* walk = &queue;
        if (!traceBypass) walk = &queues.fresh(c, rc->run_stamp, fresh);
        if (groupLike) {
          LikeWalk w;
          w.take(m, c, rc);
          bool bound = false;
          r = negotiate_steps(m, rc, *walk, candidate, pass, &w.reads, &bound);
          if (r != 1 && !bound) {
            w.result = r;
            if (walks.size() >= kLikeWalks) walks.pop_front();
            walks.push_back(std::move(w));
          }
        } else {
          r = negotiate_steps(m, rc, *walk, candidate, pass);
        }
      }
      if (pass == 0 && r != 1) {
        if (rc->run_stamp == 0.0) rc->defer_stamp = 0;
        if (rc->defer_stamp == 0 && r == -1) rc->defer_stamp = qv_time();
        rc->scan_flags &= ~RunClassRec::kRescan;
        rc->run_stamp = passStamp;
        dprintfx(D_NEGOTIATE, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n", rc->run_stamp,
                 static_cast<int>(rc->defer_stamp));
      }
    }
    if (candidate != nullptr) {
      result = 1;
      // An assignment changes what later walks see.
      walks.clear();
      if (assign_step(m, candidate, touched) == 1) {
        // The start works on the step's schedd and queues; the machine is not needed for it.
        m->unlockMachine(QV_FUNC_NAME);
        start_step(candidate);
        m->lockMachine(QV_FUNC_NAME);
      }
    }
    m->unlockMachine(QV_FUNC_NAME);
  }
  if (traceTaken) quiet.restart(pass);
  return result;
}

namespace {

// One walk of negotiate_steps over a class's queue for one machine: what would print, asked
// once for the walk (with the flags off a judgement formats and allocates nothing: no step id,
// no statement text), the machine's START and the steps' statements, each parsed once, and
// the statements whose line the walk logged. Used by the walk's thread only.
class StepWalk {
 public:
  // What the examination of one step found.
  enum Outcome {
    kRefused = 0,         // not for this machine
    kAdmitted = 1,        // the step may run here
    kRefusedForNow = -1,  // refused for a reason that can pass with time
    kGoesOn = 2,          // a stage passed: the next one judges
  };

  StepWalk(cmMachine* m, RunClassRec* rc, cmStep*& candidate, int pass, cm_judge::MachineReads* reads, bool* bound)
      : m_(m),
        rc_(rc),
        candidate_(candidate),
        pass_(pass),
        name_(m->name()),
        mname_(name_.c_str()),
        proc_(dprintf_flag_is_set(D_PROC)),
        neg_(dprintf_flag_is_set(D_NEGOTIATE)),
        cons_(dprintf_flag_is_set(D_RESOURCE)),
        judge_(m),
        machineBound_(bound != nullptr ? *bound : ownBound_) {
    judge_.noteReads(reads);
  }

  // The step (its write lock held) judged on the machine; an admitted step becomes the
  // candidate when there is none or it orders before it. The first refusal ends the step's
  // examination.
  Outcome examine(cmStep* s) {
    sid_ = string();
    Outcome r = placeable(s);
    if (r == kGoesOn) r = machineServes(s);
    if (r == kGoesOn) r = requirementsMet(s);
    if (r != kGoesOn) return r;
    if (candidate_ == nullptr || step_prio_compare(candidate_, s) > 0) candidate_ = s;
    return kAdmitted;
  }

 private:
  // The step's id, made only for a line that prints it.
  const char* step(cmStep* s) {
    if (sid_.length() == 0) sid_ = s->id();
    return sid_.c_str();
  }
  // What the step is whatever the machine: its stamp, its rejections, its schedd, its owners'
  // limits, and the machine's START.
  Outcome placeable(cmStep* s);
  // What the machine has for it: the machines it already holds, master use, adapters,
  // consumables, CPUs, memory and disk.
  Outcome machineServes(cmStep* s);
  // Its REQUIREMENTS, and on the first pass its PREFERENCES.
  Outcome requirementsMet(cmStep* s);

  cmMachine* const m_;
  RunClassRec* const rc_;
  cmStep*& candidate_;
  const int pass_;
  const string name_;
  const char* const mname_;
  const bool proc_;
  const bool neg_;
  const bool cons_;
  cm_judge::MachineJudgements judge_;
  // The statements whose line this walk logged; the last one is asked first.
  std::unordered_set<const std::string*> logged_;
  const std::string* lastLogged_ = nullptr;
  bool ownBound_ = false;
  bool& machineBound_;
  string sid_;
};

StepWalk::Outcome StepWalk::placeable(cmStep* s) {
  if (s->step_stamp < rc_->run_stamp) {
    if (proc_)
      dprintfx(D_PROC, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", step(s), mname_, rc_->run_stamp,
               s->step_stamp);
    return kRefused;
  }
  if (proc_) dprintfx(D_PROC, "Machine %s looking at step %s:\n", mname_, step(s));
  // A Gridframe step needs a partition, which only the backfill scheduler makes.
  if (keepGridframeStepIdle(*s)) return kRefused;
  if (!s->rejected_machs.empty()) machineBound_ = true;
  if (!s->rejected_machs.empty() && s->rejectedAt(name_) != 0) {
    if (proc_) dprintfx(D_PROC, "\tStep %s was recently rejected by machine %s - step skipped\n", step(s), mname_);
    return kRefused;
  }
  // Our queues keep a step of a schedd that is not up (its schedd going down is not
  // followed everywhere yet): it is passed over, and looked at again once the class is
  // rescanned or its deferral runs out.
  if ((s->flags & kStepScheddDown) != 0 || s->schedd_machine == nullptr ||
      !s->schedd_machine->hasFlag(cmMachine::SCHEDD_UP)) {
    if (neg_) dprintfx(D_NEGOTIATE, "\tSchedd for step %s is not available; step skipped\n", step(s));
    return kRefusedForNow;
  }
  if (ownerLimitHolds(s)) return kRefused;
  if (judge_.start(s) != cm_judge::TRUE_) {
    if (proc_) dprintfx(D_PROC, "\tStart expression could not be evaluated or evaluated to FALSE\n");
    return kRefusedForNow;
  }
  return kGoesOn;
}

StepWalk::Outcome StepWalk::machineServes(cmStep* s) {
  cmMachine* m = m_;
  const bool neg = neg_;
  if (s->run_mach_count > 0) {
    machineBound_ = true;
    if (m->hasFlag(cmMachine::MASTER_ONLY)) {
      if (neg) dprintfx(D_NEGOTIATE, "\tSkip master only machine for step with machines assigned\n");
      return kRefused;
    }
    bool mine = false;
    for (int i = 0; i < s->run_mach_count && i < static_cast<int>(s->run_mach.size()); i++)
      if (s->run_mach[i] == m) mine = true;
    if (mine) {
      if (neg) dprintfx(D_NEGOTIATE, "\tMachine %s already assigned to step %s; step skipped\n", mname_, step(s));
      return kRefused;
    }
  } else {
    if (m->hasFlag(cmMachine::MASTER_ONLY) && s->type != Step::PARALLEL && s->type != Step::PVM) {
      if (neg) dprintfx(D_NEGOTIATE, "\tThis machine can only be used as a parallel job master\n");
      return kRefused;
    }
    if (!m->hasFlag(cmMachine::MASTER_ONLY) && s->class_rec != nullptr &&
        (s->class_rec->flags & ClassRec::MASTER_NODE) != 0) {
      if (neg) dprintfx(D_NEGOTIATE, "\tThis machine is not reserved for master use only, and job requires a master\n");
      return kRefusedForNow;
    }
  }
  if (s->adapterReqs.count() != 0) machineBound_ = true;
  if (!adaptersServe(m, s)) {
    if (neg) dprintfx(D_NEGOTIATE, "\tUser space step cannot be assigned, adapter not available.\n");
    return kRefusedForNow;
  }
  // A step whose first node asks for no consumable resource fits whatever the machine has;
  // the trial is made (and traced) only when its trace is on.
  const bool needs = needsConsumables(s);
  if (cons_ || needs) {
    // Only a step that asks for them is judged by the machine's own consumables; the trial
    // the trace alone makes says nothing of this machine that a like one would not say.
    if (needs) machineBound_ = true;
    if (!consumablesFit(m, s)) return kRefusedForNow;
  }
  string why;
  if (cpus_judged(s)) machineBound_ = true;
  if (!cpus_fit(m, s, nullptr, why)) {
    if (neg) dprintfx(D_NEGOTIATE, "\t%s\n", why.c_str());
    return kRefusedForNow;
  }
  if (!memoryFits(m, s, why)) {
    if (neg) dprintfx(D_NEGOTIATE, "%s\n", why.c_str());
    return kRefused;
  }
  if (m->disk() < s->disk_needed) {
    if (neg)
      dprintfx(D_NEGOTIATE, "\tdisk space %lld does not meet required value %lld\n", static_cast<long long>(m->disk()),
               static_cast<long long>(s->disk_needed));
    return kRefused;
  }
  return kGoesOn;
}

StepWalk::Outcome StepWalk::requirementsMet(cmStep* s) {
  Node* n = firstNode(s);
  const std::string* statement = nullptr;
  cm_judge::Verdict v =
      n != nullptr ? judge_.statement("REQUIREMENTS", n->requirements, s, &statement) : cm_judge::TRUE_;
  // The walk parses each statement text once, and says so once: steps of one requirements
  // text (most of a queue, often) share the line.
  if (neg_ && statement != nullptr && statement != lastLogged_) {
    if (logged_.insert(statement).second) dprintfx(D_NEGOTIATE, "requirement str %s \n", statement->c_str());
    lastLogged_ = statement;
  }
  if (v == cm_judge::UNKNOWN_) {
    if (neg_) dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s\n", step(s));
    return kRefusedForNow;
  }
  if (v == cm_judge::TRUE_ && pass_ == 1 && n != nullptr && n->preferences.length() > 0) {
    v = judge_.statement("PREFERENCES", n->preferences, s);
    if (v == cm_judge::UNKNOWN_) {
      if (neg_) dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", step(s));
      v = cm_judge::FALSE_;
    }
  }
  if (v == cm_judge::FALSE_) {
    if (proc_) dprintfx(D_PROC, "\tRequirements FALSE; step skipped\n");
    return kRefused;
  }
  return kGoesOn;
}

}  // namespace

int cm::negotiate_steps(cmMachine* m, RunClassRec* rc, const std::vector<cmStep*>& queue, cmStep*& candidate, int pass,
                        cm_judge::MachineReads* reads, bool* bound) {
  StepWalk walk(m, rc, candidate, pass, reads, bound);
  int result = 0;
  for (cmStep* s : queue) {
    if (result == 1) break;
    // A step started (or taken away) earlier in this cycle is no longer to be placed.
    if (s->state() != STATE_IDLE) continue;
    Step::writeLock(s, QV_FUNC_NAME);
    const StepWalk::Outcome r = walk.examine(s);
    // A refusal that can pass with time defers the run class.
    if (r != StepWalk::kRefused) result = r;
    Step::unlock(s, QV_FUNC_NAME);
  }
  return result;
}

void cm::adjust_loadavg_machs(const std::vector<cmMachine*>& machines, const std::vector<int>* counts) {
  // The machines that took steps carry more load now and move down the server path.
  for (size_t i = 0; i < machines.size(); i++) {
    cmMachine* m = machines[i];
    m->lockMachine(QV_FUNC_NAME);
    if (m->hasFlag(cmMachine::ON_SERVERPATH) && serverpath.dequeue(m)) {
      m->clearFlag(cmMachine::ON_SERVERPATH);
      m->adjust_loadavg(counts != nullptr && i < counts->size() ? (*counts)[i] : 1);
      m->update_serverpath(true);
    }
    m->clearFlag(cmMachine::TOOK_STEP);
    m->unlockMachine(QV_FUNC_NAME);
  }
}

int cm::assign_step(cmMachine* machine, cmStep* step, std::vector<cmMachine*>* touched, Node* node, int share,
                    bool counts) {
  // The node's machine usage is what the schedd and the startd read the step's share of
  // this machine from (its nodes and tasks there). Without a node named the machine serves
  // the first.
  if (node == nullptr) node = firstNode(step);
  // A share of tasks is that many instances of the node's tasks per machine (one task each
  // when the node fixes none), so cmStep::tasksOn reads the share back.
  const int perInstance = node != nullptr && node->initiatorCount > 0 ? node->initiatorCount : 1;
  const int instances = share > 0 ? std::max(1, share / perInstance) : 1;
  if (node != nullptr)
    for (int i = 0; i < instances; i++) node->addMachine(machine->name().c_str());
  machine->setFlag(cmMachine::TOOK_STEP);
  if (step->run_mach.size() <= static_cast<size_t>(step->run_mach_count))
    step->run_mach.resize(step->run_mach_count + 1);
  step->run_mach[step->run_mach_count++] = machine;
  if (step->first_machine == nullptr) step->first_machine = machine;
  step->addMachineStatus(machine->name().c_str());
  dprintfx(D_FULLDEBUG | D_NEGOTIATE, "Machine %s assigned to step %s as processor %d.\n", machine->name().c_str(),
           step->id().c_str(), step->run_mach_count);
  RunClassRec* rc = machine->runClass(step->className());
  if (rc == nullptr) {
    string why;
    why.sprintf("Server run class record not found for step %s", step->id().c_str());
    qvexcept(why.c_str(), __FILE__, __LINE__);
  }
  const int tasks = share > 0                                     ? instances * perInstance
                    : node != nullptr && node->initiatorCount > 0 ? node->initiatorCount
                                                                  : step->tasksPerMachine();
  step->task_count += tasks;
  if (counts) {
    rc->used++;
    machine->steps_running++;
    machine->tasks_running += tasks;
    if (step->takesMachinesAlone()) machine->exclusive_use = 1;
    for (AccountRec* r : {static_cast<AccountRec*>(step->class_rec), static_cast<AccountRec*>(step->user_rec),
                          static_cast<AccountRec*>(step->group_rec)})
      if (r != nullptr) r->cur_total_tasks += tasks;
    if (step->user_class_rec != nullptr) step->user_class_rec->cur_total_tasks += tasks;
  }
  if (external_scheduler_) return 1;
  if (touched == nullptr) {
    dprintfx(D_ALWAYS, "Start command in progress when internal scheduler enabled.\n");
    return 1;
  }
  // The node's consumable resources on the machine are the step's now (release_machines
  // gives them back).
  if (Node* n = node) {
    QvResourceList floating;
    floatingResources(floating);
    ResourceResolver r({machine}, &floating);
    const int rc =
        share > 0 ? r.useResources(*n, tasks, step->id(), machine, 0) : r.useResources(*n, step->id(), machine, 0);
    dprintfx(D_RESOURCE, "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n", QV_FUNC_NAME,
             machine->name().c_str(), step->id().c_str(), step_state::name(step->state()), 0);
    if (rc < 0)
      dprintfx(D_ALWAYS, "Consumable resources of step %s no longer fit on machine %s\n", step->id().c_str(),
               machine->name().c_str());
  }
  // Its adapter requirements take their windows here (release_machines gives them back).
  book_adapter_windows(step, machine, node, share > 0 ? tasks : 0);
  // So do its CPUs, for a step with a resource-set request (a share: its tasks).
  book_cpus(step, machine, node, share > 0 ? tasks : 0);
  // Where a parallel step waits while it collects machines (a serial step starts at once).
  // The step's minimum and maximum of machines over all its node requirements.
  const int have = step->run_mach_count;
  int min = 0, max = 0;
  for (Node* n : step->nodes) {
    const int lo = n->minInstances > 0 ? n->minInstances : 1;
    min += lo;
    max += n->maxInstances > lo ? n->maxInstances : lo;
  }
  if (min == 0) min = max = 1;
  const string sid = step->id();
  auto fatal = [&](const char* text) {
    string why;
    why.sprintf(text, sid.c_str());
    qvexcept(why.c_str(), __FILE__, __LINE__);
  };
  if (max == 1) {
    touched->push_back(machine);
    return 1;
  }
  if (have == max) {
    if (min == max) {
      if (!assignedQueue.dequeue(step)) fatal("Step %s not in assigned servers queue.");
      for (int i = 0; i + 1 < have; i++) touched->push_back(step->run_mach[i]);
    } else if (!minimumpath.dequeue(step)) {
      fatal("Step %s not in minimum servers queue.");
    }
    touched->push_back(machine);
    return 1;
  }
  if (have == min) {
    if (min != 1 && !assignedQueue.dequeue(step)) fatal("Step %s not in assigned servers queue.");
    if (!minimumpath.enqueue(step, nullptr)) fatal("Step %s already in minimum servers queue.");
    for (int i = 0; i < have; i++) touched->push_back(step->run_mach[i]);
    return 0;
  }
  if (have == 1) {
    if (!assignedQueue.enqueue(step))
      dprintfx(D_ALWAYS, "ERROR %s %d: Step %s already in assigned servers queue.\n", __FILE__, __LINE__, sid.c_str());
    return 0;
  }
  if (have > min) touched->push_back(machine);
  return 0;
}

namespace {

// now + limit, or INT_MAX when the sum does not fit.
int endTime(int now, int64_t limit) {
  int64_t end = static_cast<int64_t>(now) + limit;
  return end > INT_MAX ? INT_MAX : static_cast<int>(end);
}

}  // namespace

void cm::start_step(cmStep* step) {
  // A parallel step started with its minimum waits no longer (taken out before its queues,
  // so leaving them does not give its machines back).
  minimumpath.dequeue(step);
  if (step->type == Step::GRIDFRAME && step->gfPartition() == nullptr) {
    // Its partition is what a Gridframe step runs on: without one it is not started at all.
    dprintfx(D_ALWAYS, "GF: ERROR: Gridframe step %s has no partition; it is not started.\n", step->id().c_str());
    release_machines(step);
    step->removeDispatchData();
    return;
  }
  int key = createJobKey();
  if (key < 0) {
    dprintfx(D_ALWAYS, "Step %s cannot start: every job key is in use\n", step->id().c_str());
    release_machines(step);
    // Nothing was sent: the machines it was given leave its machine list too, or its next
    // start order would name them.
    step->removeDispatchData();
    return;
  }
  dequeue_step(step);
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
           step_state::name(step->previousState()), step_state::name(step->state()), step_state::name(STATE_PENDING));
  step->setState(STATE_PENDING);
  const int now = static_cast<int>(qv_time());
  // The key taken above, and the accounting key the JOB_START record carries.
  step->dispatched(now, key);
  step->updateOldestQVVersion();
  dprintfx(D_NEGOTIATE, "step %s dispatch time is %d\n", step->id().c_str(), now);
  step->soft_limit_passed = 0;
  const int64_t hard = step->stepVars().wallClockLimit.hard();
  dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", step->id().c_str(), static_cast<int>(hard));
  if (hard != -1) {
    step->expected_end_time = step->planned_end_time = endTime(now, hard);
    dprintfx(D_NEGOTIATE, "step %s end time is %d\n", step->id().c_str(), step->expected_end_time);
  }
  const int64_t soft = step->stepVars().wallClockLimit.soft();
  dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", step->id().c_str(), static_cast<int>(soft));
  if (soft != -1) {
    step->soft_limit_end_time = endTime(static_cast<int>(qv_time()), soft);
    dprintfx(D_NEGOTIATE, "step %s soft limit end time is %d\n", step->id().c_str(), step->soft_limit_end_time);
  }
  step->dispatchCount++;
  add_step_queue(step);
  step->refreshMachineList();
  judge_suspendability(*this, step, "");
  // A gang step that preempted others starts once they have given their machines up.
  if (scheduler_ != nullptr && scheduler_->kind() == Scheduler::GANG && !step->gang_preempted.empty() &&
      layers_.startOrderThread) {
    layers_.startOrderThread(step, false);
    return;
  }
  queueSchedd(step->schedd_machine, new JobStartCommand(step));
}

/*
 * Decides whether a node's resource requirements fit, books them, takes bookings back and charges
 * resources to a step. A null machine selects the cluster's floating resources; otherwise the
 * machine's own are used and floating names are skipped, so a full check needs both kinds of pass.
 * A booking lives in two places, the resolved amount on the resource and the state per mpl level
 * on the requirement, and both must change together. resolveResources books, undoResolveResources
 * reverses it, and useResources does the actual consuming, testing current availability itself
 * rather than relying on bookings.
 */
#include "qvapi/machine/ResourceResolver.h"

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {

// amount x tasks; false when the product does not fit 64 bits (it then fits nothing).
bool need(uint64_t amount, int tasks, uint64_t* out) {
  // A negative task count is taken as 0. An amount of 2^62 for 4 tasks is 2^64, which overflows
  // and gives false.
  uint64_t t = tasks < 0 ? 0 : static_cast<uint64_t>(tasks);
  return !__builtin_mul_overflow(amount, t, out);
}

// Grows the list on demand: with one level stored, asking for mpl 3 makes it four long, the new
// ones UNRESOLVED. The reference is good only until the list grows again.
int& stateAt(QvResourceReq& req, int mpl) {
  if (mpl < 0) mpl = 0;
  if (static_cast<int>(req.mplStates.size()) <= mpl) req.mplStates.resize(mpl + 1, QvResourceReq::UNRESOLVED);
  return req.mplStates[mpl];
}

// Reads without growing, so const callers can use it; a level that was never stored counts as
// UNRESOLVED.
int stateOf(const QvResourceReq& req, int mpl) {
  if (mpl < 0 || mpl >= static_cast<int>(req.mplStates.size())) return QvResourceReq::UNRESOLVED;
  return req.mplStates[mpl];
}

int resolvedState(int when) {
  return when == ResourceResolver::IDEAL    ? QvResourceReq::IDEAL
         : when == ResourceResolver::FUTURE ? QvResourceReq::FUTURE
                                            : QvResourceReq::REAL;
}

}  // namespace

ResourceResolver::ResourceResolver(const std::vector<QvMachine*>& machines, QvResourceList* floating,
                                   const std::vector<string>* scheduleBy)
    : machines_(machines), floating_(floating) {
  // A null list means no filter, while an empty list means that no requirement takes part.
  if (scheduleBy != nullptr) {
    filtered_ = true;
    scheduleBy_ = *scheduleBy;
  }
}

int ResourceResolver::configureFloating(const std::vector<string>& words, QvResourceList& list, string& error) {
  string text;
  for (const string& w : words) {
    text += w;
    text += " ";
  }
  std::vector<ResourceSpec> specs;
  if (parseResourceSpecs(text.c_str(), specs, error) < 0) return -1;
  for (const ResourceSpec& s : specs) {
    // A cluster has no CPU count for "ALL" to stand for.
    if (s.all) {
      error = "floating resource \"";
      error += s.name;
      error += "\" cannot be ALL";
      return -1;
    }
  }
  // Reached only when no spec is ALL, so a refused configuration leaves the list as it was.
  return list.configure(specs, 0);
}

// One task speaks for the node: the first that is not MASTER, or the first of all when there are
// only masters. For a MASTER followed by a parallel task it is the second. Null when the node has
// no tasks.
const Task* ResourceResolver::requirementTask(const Node& node) {
  const Task* first = nullptr;
  for (const Task* t : node.tasks) {
    if (first == nullptr) first = t;
    if (t->kind != Task::MASTER) return t;
  }
  return first;
}

bool ResourceResolver::takesPart(const QvResourceReq& req) const {
  // Callers rely on this: they cast the amount to unsigned, and resolveHowManyResources divides by
  // it.
  if (req.amount <= 0) return false;
  if (!filtered_) return true;
  for (const string& n : scheduleBy_) {
    if (n == req.name) return true;
  }
  return false;
}

bool ResourceResolver::isFloating(const string& name) const {
  return floating_ != nullptr && floating_->find(name) != nullptr;
}

// A null result has two meanings. With missing false the requirement belongs to the other kind of
// pass and callers skip it; with missing true the machine lacks the resource and the checking
// methods fail. A name on the floating list wins over a machine resource of the same name.
QvResource* ResourceResolver::target(const QvResourceReq& req, QvMachine* machine, bool* missing) const {
  *missing = false;
  if (machine == nullptr) return floating_ != nullptr ? floating_->find(req.name) : nullptr;
  if (isFloating(req.name)) return nullptr;
  QvResource* r = machine->resources().find(req.name);
  // A resource dropped from the configuration only waits for its steps' releases.
  if (r == nullptr || !r->configured()) {
    *missing = true;
    return nullptr;
  }
  return r;
}

uint64_t ResourceResolver::available(const QvResource& r, int when, int mpl) {
  // IDEAL asks what would fit on an empty machine, so usage and mpl play no part.
  if (when == IDEAL) return r.total();
  if (when == FUTURE) return r.availableVirtual(mpl);
  return r.availableNow(mpl);
}

// Covers the requirements of all tasks, not just those of requirementTask. Levels already stored
// are kept and reset, with at least one present. Amounts booked on the resources are not touched
// here.
void ResourceResolver::initializeResourceReqState(Node& node) {
  for (QvResourceReq* req : node.resourceReqs) {
    size_t n = req->mplStates.empty() ? 1 : req->mplStates.size();
    req->mplStates.assign(n, QvResourceReq::UNRESOLVED);
  }
  for (Task* t : node.tasks) {
    for (QvResourceReq* req : t->resourceReqs) {
      size_t n = req->mplStates.empty() ? 1 : req->mplStates.size();
      req->mplStates.assign(n, QvResourceReq::UNRESOLVED);
    }
  }
}

void ResourceResolver::initResolveResources(QvMachine* machine) {
  if (machine != nullptr) {
    machine->initResolveResources();
  } else if (floating_ != nullptr) {
    floating_->initResolveResources();
  }
}

void ResourceResolver::initFuture() {
  for (QvMachine* m : machines_) m->initFuture();
  if (floating_ != nullptr) floating_->initFuture();
}

// Does not stop at the first shortage: requirements that fit stay booked even when the result is
// -1, so a caller giving up must call undoResolveResources with the same machine and mpl. Node
// requirements are booked first.
int ResourceResolver::resolveResources(Node& node, int when, QvMachine* machine, int mpl) {
  int rc = resolveNodeResources(node, when, machine, mpl);
  const Task* task = requirementTask(node);
  if (task == nullptr) return rc;
  for (QvResourceReq* req : task->resourceReqs) {
    if (!takesPart(*req)) continue;
    bool missing = false;
    QvResource* r = target(*req, machine, &missing);
    if (r == nullptr) {
      if (missing) {
        stateAt(*req, mpl) = QvResourceReq::UNRESOLVED;
        rc = -1;
      }
      continue;
    }
    if (stateOf(*req, mpl) != QvResourceReq::UNRESOLVED) continue;  // already booked this pass
    uint64_t want = 0;
    uint64_t avail = available(*r, when, mpl);
    uint64_t booked = r->resolved(mpl);
    // An amount of 3 for 4 initiators wants 12; with 20 available and 10 booked only 10 are left,
    // so it is refused. Testing booked against avail first keeps the unsigned subtraction from
    // wrapping.
    bool fits = need(static_cast<uint64_t>(req->amount), node.initiatorCount, &want) && booked <= avail &&
                want <= avail - booked;
    if (!fits) {
      dprintfx(D_RESOURCE, "CONS: %s needs %llu of %s, %llu available\n", machine ? machine->name().c_str() : "cluster",
               static_cast<unsigned long long>(want), req->name.c_str(),
               static_cast<unsigned long long>(booked > avail ? 0 : avail - booked));
      rc = -1;
      continue;
    }
    r->addResolved(mpl, want);
    stateAt(*req, mpl) = resolvedState(when);
  }
  return rc;
}

// Returns the lowest mpl level at which the node fits and leaves it booked there, or -1 with
// nothing of this node left booked on the levels tried.
int ResourceResolver::resolveResourcesAllMpls(Node& node, int when, QvMachine* machine) {
  // A null machine is tried at level 0 only. Otherwise the resource with the most levels decides:
  // with 1 and 3 levels, mpl 0, 1 and 2 are tried.
  int levels = 1;
  if (machine != nullptr) {
    for (int i = 0; i < machine->resources().size(); ++i) {
      int l = machine->resources().at(i)->levels();
      levels = l > levels ? l : levels;
    }
  }
  for (int mpl = 0; mpl < levels; ++mpl) {
    if (resolveResources(node, when, machine, mpl) == 0) return mpl;
    // Removes what a partly successful attempt booked before the next level is tried.
    undoResolveResources(node, machine, mpl);
  }
  return -1;
}

// Books nothing. The scarcest requirement sets the count, and INT_MAX means that nothing limits
// it.
int ResourceResolver::resolveHowManyResources(const Node& node, int when, QvMachine* machine, int mpl) const {
  // The node's own requirements admit all of its tasks on the machine or none.
  if (machine != nullptr && !nodeResourcesFit(node, when, machine, mpl)) return 0;
  const Task* task = requirementTask(node);
  if (task == nullptr) return INT_MAX;
  // Starting at INT_MAX also keeps the final cast to int in range.
  uint64_t tasks = INT_MAX;
  for (const QvResourceReq* req : task->resourceReqs) {
    if (!takesPart(*req)) continue;
    bool missing = false;
    QvResource* r = target(*req, machine, &missing);
    if (r == nullptr) {
      if (missing) return 0;
      continue;
    }
    uint64_t avail = available(*r, when, mpl);
    uint64_t booked = r->resolved(mpl);
    uint64_t left = booked > avail ? 0 : avail - booked;
    // With 20 available, 5 booked and an amount of 4, the 15 left hold 3 tasks.
    uint64_t fit = left / static_cast<uint64_t>(req->amount);
    if (fit < tasks) tasks = fit;
  }
  return static_cast<int>(tasks);
}

void ResourceResolver::undoResolveResources(Node& node, QvMachine* machine, int mpl) {
  undoNodeResources(node, machine, mpl);
  const Task* task = requirementTask(node);
  if (task == nullptr) return;
  for (QvResourceReq* req : task->resourceReqs) {
    if (!takesPart(*req)) continue;
    bool missing = false;
    QvResource* r = target(*req, machine, &missing);
    // The state guards the subtraction, so a requirement that was never booked, or was already
    // undone, takes nothing off the resource.
    if (r == nullptr || stateOf(*req, mpl) == QvResourceReq::UNRESOLVED) continue;
    uint64_t want = 0;
    // The amount is worked out anew, not remembered, so initiatorCount must be the same as when it
    // was booked.
    if (need(static_cast<uint64_t>(req->amount), node.initiatorCount, &want)) r->subtractResolved(mpl, want);
    stateAt(*req, mpl) = QvResourceReq::UNRESOLVED;
  }
}

// Looks only at the recorded states, so it is meaningful after a resolving pass with a null
// machine.
int ResourceResolver::floatingResourceReqSatisfied(const Node& node, int mpl) const {
  const Task* task = requirementTask(node);
  if (task == nullptr) return 0;
  for (const QvResourceReq* req : task->resourceReqs) {
    if (takesPart(*req) && isFloating(req->name) && stateOf(*req, mpl) == QvResourceReq::UNRESOLVED) return -1;
  }
  return 0;
}

int ResourceResolver::machineResourceReqSatisfied(const Node& node, int mpl) const {
  if (!nodeResourcesResolved(node, mpl)) return -1;
  const Task* task = requirementTask(node);
  if (task == nullptr) return 0;
  for (const QvResourceReq* req : task->resourceReqs) {
    if (takesPart(*req) && !isFloating(req->name) && stateOf(*req, mpl) == QvResourceReq::UNRESOLVED) return -1;
  }
  return 0;
}

int ResourceResolver::useResources(const Node& node, const string& stepId, QvMachine* machine, int mpl) {
  return useResources(node, node.initiatorCount, stepId, machine, mpl);
}

// Tests against availableNow whatever kind of booking was made before. With a null machine only
// floating task requirements are tested and consumed.
int ResourceResolver::useResources(const Node& node, int tasks, const string& stepId, QvMachine* machine, int mpl) {
  // Test everything first, so a refusal takes nothing.
  for (const QvResourceReq* req : node.resourceReqs) {
    if (machine == nullptr || !takesPart(*req) || isFloating(req->name)) continue;
    bool missing = false;
    QvResource* r = target(*req, machine, &missing);
    // Floating names were skipped above, so null here can only mean that the machine lacks the
    // resource.
    if (r == nullptr || static_cast<uint64_t>(req->amount) > r->availableNow(mpl)) return -1;
  }
  const Task* task = requirementTask(node);
  if (task == nullptr) return mustUseNodeResources(node, stepId, machine, mpl);
  for (const QvResourceReq* req : task->resourceReqs) {
    if (!takesPart(*req)) continue;
    bool missing = false;
    QvResource* r = target(*req, machine, &missing);
    if (missing) return -1;
    if (r == nullptr) continue;
    uint64_t want = 0;
    if (!need(static_cast<uint64_t>(req->amount), tasks, &want) || want > r->availableNow(mpl)) return -1;
  }
  mustUseNodeResources(node, stepId, machine, mpl);
  return mustUseResources(*task, tasks, stepId, machine, mpl);
}

// Consumes without testing availability and always returns 0; requirements with no resource to
// draw on are skipped.
int ResourceResolver::mustUseResources(const Task& task, int tasks, const string& stepId, QvMachine* machine, int mpl) {
  for (const QvResourceReq* req : task.resourceReqs) {
    if (!takesPart(*req)) continue;
    bool missing = false;
    QvResource* r = target(*req, machine, &missing);
    if (r == nullptr) continue;
    uint64_t want = 0;
    // A product beyond 64 bits is charged as the largest value, not as the small number it would
    // wrap to.
    if (!need(static_cast<uint64_t>(req->amount), tasks, &want)) want = UINT64_MAX;
    // consume takes no level, so the level must be set on the resource first.
    r->set_mpl_id(mpl);
    r->consume(want, stepId);
  }
  return 0;
}

// Goes through the whole list, not the step's requirements, so resources dropped from the
// configuration are released too. The result counts resources that held usage of the step, not
// amounts.
int ResourceResolver::releaseResources(const string& stepId, QvMachine* machine) {
  QvResourceList* list = machine != nullptr ? &machine->resources() : floating_;
  if (list == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < list->size(); ++i) {
    if (list->at(i)->removeStepUsage(stepId) > 0) ++n;
  }
  return n;
}

// ---- the node's own requirements ------------------------------------------------------------

// A node requirement draws on the machine's resource of its name only; its state per level is
// kept on the node's requirement record as for task requirements.
int ResourceResolver::resolveNodeResources(Node& node, int when, QvMachine* machine, int mpl) {
  if (machine == nullptr) return 0;
  int rc = 0;
  for (QvResourceReq* req : node.resourceReqs) {
    if (!takesPart(*req) || isFloating(req->name)) continue;
    if (stateOf(*req, mpl) != QvResourceReq::UNRESOLVED) continue;  // already booked this pass
    bool missing = false;
    QvResource* r = target(*req, machine, &missing);
    // Not multiplied by the task count: an amount of 100 is 100 whether the node runs 1 task or 8.
    const uint64_t want = static_cast<uint64_t>(req->amount);
    uint64_t left = 0;
    if (r != nullptr) {
      const uint64_t avail = available(*r, when, mpl);
      const uint64_t booked = r->resolved(mpl);
      left = booked > avail ? 0 : avail - booked;
    }
    if (r == nullptr || want > left) {
      dprintfx(D_RESOURCE, "CONS: %s needs %llu of %s for the node, %llu available\n", machine->name().c_str(),
               static_cast<unsigned long long>(want), req->name.c_str(), static_cast<unsigned long long>(left));
      rc = -1;
      continue;
    }
    r->addResolved(mpl, want);
    stateAt(*req, mpl) = resolvedState(when);
  }
  return rc;
}

void ResourceResolver::undoNodeResources(Node& node, QvMachine* machine, int mpl) {
  if (machine == nullptr) return;
  for (QvResourceReq* req : node.resourceReqs) {
    if (!takesPart(*req) || isFloating(req->name) || stateOf(*req, mpl) == QvResourceReq::UNRESOLVED) continue;
    bool missing = false;
    if (QvResource* r = target(*req, machine, &missing)) r->subtractResolved(mpl, static_cast<uint64_t>(req->amount));
    // Cleared even when the resource is no longer found, so the record does not keep a stale
    // booking.
    stateAt(*req, mpl) = QvResourceReq::UNRESOLVED;
  }
}

bool ResourceResolver::nodeResourcesResolved(const Node& node, int mpl) const {
  for (const QvResourceReq* req : node.resourceReqs) {
    if (takesPart(*req) && !isFloating(req->name) && stateOf(*req, mpl) == QvResourceReq::UNRESOLVED) return false;
  }
  return true;
}

bool ResourceResolver::nodeResourcesFit(const Node& node, int when, QvMachine* machine, int mpl) const {
  if (machine == nullptr) return true;
  for (const QvResourceReq* req : node.resourceReqs) {
    if (!takesPart(*req) || isFloating(req->name)) continue;
    // A booked requirement is already part of the resolved amount; testing it again would count it
    // twice.
    if (stateOf(*req, mpl) != QvResourceReq::UNRESOLVED) continue;
    bool missing = false;
    QvResource* r = target(*req, machine, &missing);
    if (r == nullptr) return false;
    const uint64_t avail = available(*r, when, mpl);
    const uint64_t booked = r->resolved(mpl);
    if (booked > avail || static_cast<uint64_t>(req->amount) > avail - booked) return false;
  }
  return true;
}

// The node-level counterpart of mustUseResources: no test, and the amount is charged once per
// call, whatever the number of tasks.
int ResourceResolver::mustUseNodeResources(const Node& node, const string& stepId, QvMachine* machine, int mpl) {
  if (machine == nullptr) return 0;
  for (const QvResourceReq* req : node.resourceReqs) {
    if (!takesPart(*req) || isFloating(req->name)) continue;
    bool missing = false;
    QvResource* r = target(*req, machine, &missing);
    if (r == nullptr) continue;
    r->set_mpl_id(mpl);
    r->consume(static_cast<uint64_t>(req->amount), stepId);
  }
  return 0;
}

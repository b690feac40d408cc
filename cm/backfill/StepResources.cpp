/*
 * Moves the requirement counter of a machine's resources up or down, one resource request per
 * call. The constructor fixes the machine, the direction and whether resources that are not
 * preemptable may change too, a flag that mustChange can work out from a preemption method. The
 * call operator then drops requests that do not apply and adjusts the counter at level 0. A
 * decrease undoes an earlier increase only if it gets the same flag and amounts.
 */
#include "cm/backfill/StepResources.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cm/backfill/HardPreempt.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/model/Requirements.h"

namespace {

// Whether the cluster schedules by the resource: SCHEDULE_BY_RESOURCES names it, or names
// nothing (then every resource counts, as the placement's resolver judges them).
bool schedulesBy(const string& name) {
  // With no cluster set, no resource is filtered out, just as with an empty list.
  const QvCluster* cluster = QvConfig::this_cluster;
  if (cluster == nullptr || cluster->schedule_by_resources().empty()) return true;
  const std::vector<string>& by = cluster->schedule_by_resources();
  return std::find(by.begin(), by.end(), name) != by.end();
}

}  // namespace

StepResources::StepResources(const string& creator, QvMachine* machine, bool mustChange, Direction direction)
    : machine_(machine), mustChange_(mustChange), creator_(creator), direction_(direction) {
  if (direction_ == DECREASE)
    dprintfx(D_RESOURCE, "CONS %s: Process resources on machine %s\n", creator_.c_str(),
             machine_ != nullptr ? machine_->name().c_str() : "");
}

// False for the two suspend-related methods, which limits the change to preemptable resources;
// other values give true.
bool StepResources::mustChange(int method) { return method != BF_SUSPEND && method != BF_ASSIGN_SUSPENDED_STEP; }

// Returns 1 on every path, so the result does not tell whether the counter moved. A null machine
// counts as lacking the resource.
int StepResources::operator()(QvResourceReq* req) {
  const char* me = creator_.c_str();
  const char* machine = machine_ != nullptr ? machine_->name().c_str() : "";
  dprintfx(D_RESOURCE, "CONS %s: Checking existence of %s resource on %s\n", me, req->name.c_str(), machine);
  // Level 0, the only one the backfill scheduler uses.
  if (req->mplStates.empty()) req->mplStates.assign(1, QvResourceReq::UNRESOLVED);
  if (!schedulesBy(req->name)) {
    dprintfx(D_RESOURCE, "CONS %s: Not scheduling by %s\n", me, req->name.c_str());
    return 1;
  }
  QvResource* r = machine_ != nullptr ? machine_->resources().getResource(req->name, 0) : nullptr;
  if (r == nullptr) {
    dprintfx(D_RESOURCE, "CONS %s: %s resource does not exist on %s\n", me, req->name.c_str(), machine);
    return 1;
  }
  const bool preemptable = r->isPreemptable();
  // A zero or negative amount becomes 0, since casting -1 to unsigned would give a huge value.
  const uint64_t amount = req->amount > 0 ? static_cast<uint64_t>(req->amount) : 0;
  if (!mustChange_ && !preemptable) {
    if (direction_ == INCREASE)
      dprintfx(D_RESOURCE,
               "CONS %s: must_change=%s, %s is%s preemptable, increaseRequirementsOnResources will NOT be called\n", me,
               mustChange_ ? "Yes" : "No", req->name.c_str(), preemptable ? "" : " NOT");
    return 1;
  }
  ResourceUsed& used = r->usedAt(0);
  if (direction_ == INCREASE) {
    dprintfx(D_RESOURCE,
             "CONS %s: must_change=%s, %s is%s preemptable, increaseRequirementsOnResources(%lld) will be called\n", me,
             mustChange_ ? "Yes" : "No", req->name.c_str(), preemptable ? "" : " NOT", static_cast<long long>(amount));
    // The sum stops at UINT64_MAX instead of wrapping to a small number.
    uint64_t sum = 0;
    used.setRequirement(__builtin_add_overflow(used.requirement(), amount, &sum) ? UINT64_MAX : sum);
  } else {
    // Stops at 0: taking 5 from a requirement of 3 leaves 0, where unsigned subtraction would
    // wrap.
    used.setRequirement(used.requirement() > amount ? used.requirement() - amount : 0);
  }
  return 1;
}

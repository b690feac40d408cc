// The preemption candidates' sorters of the backfill scheduler.
#include "cm/backfill/HardSorters.h"

#include <algorithm>
#include <cstring>

#include "cm/core/CmStep.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"

// Orders preemption candidates by weight, so that the scheduler can take them from the front of
// the list. Weights are written first, by compute_step_inits, setWeight or compute_step_res, while
// the partition sorters write theirs inside sort. The comparison operators then read them through
// each candidate's index, not its place in the list, so weights stay valid while pointers move.
// Equal weights fall through to the function below, which keeps the result of the unstable
// std::sort determinate.
bool greater_than_heuristic_2(const cmStep* s1, const cmStep* s2) {
  if (s1->preempt_count != s2->preempt_count) return s1->preempt_count < s2->preempt_count;
  if (s1->preempt_time != s2->preempt_time) return s1->preempt_time < s2->preempt_time;
  // The ids are compared as text, so of two ids that differ only in their ending, ".10" goes
  // before ".9". Equal ids give false, so a step never goes before itself, as std::sort requires.
  return strcmp(s1->id().c_str(), s2->id().c_str()) < 0;
}

int StepSorterImpl::initiatorsOf(cmStep* s) {
  int inits = 0;
  for (Node* n : s->nodes) {
    // An instance count of zero falls back to the minimum and then to 1. With maxInstances 0,
    // minInstances 4 and initiatorCount 3 the node adds 4 * 3 = 12; with all three at 0 it adds 1.
    const int instances = std::max(n->maxInstances, n->minInstances > 0 ? n->minInstances : 1);
    inits += instances * (n->initiatorCount > 0 ? n->initiatorCount : 1);
  }
  return inits;
}

void StepSorterImpl::compute_step_inits(bool fill) {
  // Every earlier weight is wiped here, so setWeight has to come after this call. Indices must lie
  // in 0 to size - 1, since the comparisons read with at(), which throws for an index that has no
  // slot.
  step_inits.assign(positions.size(), 0);
  if (!fill) return;
  for (StepPosition* p : positions)
    if (p->index >= 0 && static_cast<size_t>(p->index) < step_inits.size())
      step_inits[static_cast<size_t>(p->index)] = initiatorsOf(p->step);
}

void StepSorterImpl::sort() {
  if (positions.empty()) return;
  // The lambda keeps the call virtual, so one sort serves every derived comparison; this abstract
  // sorter could not be passed to std::sort by value.
  std::sort(positions.begin(), positions.end(), [this](StepPosition* a, StepPosition* b) { return (*this)(a, b); });
}

string StepSorterImpl::getWeightString(StepPosition* p) const {
  string w;
  w.sprintf("%d", step_inits.at(static_cast<size_t>(p->index)));
  return w;
}

string StepSorterImpl::sorterName() const {
  string n;
  n.sprintf("StepSorterImpl req_inits=%d", req);
  return n;
}

void StepSorterImpl::analyze() {
  for (StepPosition* p : positions)
    dprintfx(D_ALWAYS, "BF PR: analyze; %s step_weight[%d] = %s preempts = %d preemptStart = %d\n",
             p->step->id().c_str(), p->index, getWeightString(p).c_str(), p->step->preempt_count,
             static_cast<int>(p->step->preempt_time));
  // The cost is cubic: 100 candidates mean 1,000,000 triples. The three may coincide, so with c
  // equal to a this also reports two candidates that each claim to go before the other.
  for (StepPosition* a : positions)
    for (StepPosition* b : positions)
      for (StepPosition* c : positions)
        if ((*this)(a, b) && (*this)(b, c) && !(*this)(a, c))
          dprintfx(D_ALWAYS, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n", a->index, b->index, c->index,
                   a->index, c->index);
}

bool Global_initiators_Sorter::operator()(StepPosition* a, StepPosition* b) const {
  const int wa = step_inits.at(static_cast<size_t>(a->index)), wb = step_inits.at(static_cast<size_t>(b->index));
  // Ties must be split off here because greater_than_heuristic gives false both ways for them.
  // With req 4, the weights 2, 8, 3 and 4 come out as 4, 8, 3, 2.
  if (wa == wb) return greater_than_heuristic_2(a->step, b->step);
  return greater_than_heuristic(req, wa, wb);
}

string Global_initiators_Sorter::sorterName() const {
  string n;
  n.sprintf("Global_initiators_Sorter req_inits=%d", req);
  return n;
}

// ---- the partition sorters -----------------------------------------------------------------

void Global_partition_Sorter::sort() {
  // The weights must be in place before the base sort, whose comparisons read them. As req is 1, a
  // weight of 1 covers it and a weight of 0 does not, which puts the yes group first.
  step_inits.assign(positions.size(), 0);
  for (StepPosition* p : positions)
    if (p->index >= 0 && static_cast<size_t>(p->index) < step_inits.size())
      step_inits[static_cast<size_t>(p->index)] = (*this)(p) ? 1 : 0;
  StepSorterImpl::sort();
}

// Asks the test and not step_inits, so it also works before sort has run.
string Global_partition_Sorter::getWeightString(StepPosition* p) const { return string((*this)(p) ? "1" : "0"); }

bool UserRec_stepsRunning_Sorter::operator()(StepPosition* p) const { return p->step->user_rec == step->user_rec; }

string UserRec_stepsRunning_Sorter::sorterName() const {
  string n;
  n.sprintf("UserRec_stepsRunning_Sorter req=%d", req);
  return n;
}

bool GroupRec_stepsRunning_Sorter::operator()(StepPosition* p) const { return p->step->group_rec == step->group_rec; }

string GroupRec_stepsRunning_Sorter::sorterName() const {
  string n;
  n.sprintf("GroupRec_stepsRunning_Sorter req=%d", req);
  return n;
}

bool Machine_stepsScheduled_Sorter::operator()(StepPosition* p) const {
  return p->step->schedd_machine == step->schedd_machine;
}

string Machine_stepsScheduled_Sorter::sorterName() const {
  string n;
  n.sprintf("Machine_stepsScheduled_Sorter req=%d", req);
  return n;
}

bool ALL_ENOUGH_Sorter::operator()(StepPosition* p) const {
  // No rule (the same class, or a class the rules do not name) leaves the ENOUGH preset.
  int type = PREEMPT_ENOUGH;
  // The question goes to the scheduled step's rules about the candidate, not the other way round.
  return step->getPreemptRuleForStep(p->step, type) && type == PREEMPT_ALL;
}

string ALL_ENOUGH_Sorter::sorterName() const {
  string n;
  n.sprintf("ALL_ENOUGH_Sorter req=%d", req);
  return n;
}

// ---- the task sorters ----------------------------------------------------------------------

bool UserRec_tasksRunning_Sorter::sameOwner(const StepPosition* p) const { return p->step->user_rec == step->user_rec; }

bool UserRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) const {
  // With req 4, an owner's candidate of weight 2 and a stranger's of weight 8 are unordered: the
  // stranger fails here, and 2 loses to 8 on weight.
  if (!sameOwner(a)) return false;
  return Global_initiators_Sorter::operator()(a, b);
}

void UserRec_tasksRunning_Sorter::sort() {
  if (positions.empty()) return;
  // The split replaces the owner test during sorting. The qualified call below then skips the
  // override and compares weights alone, so the owner's weights must have been computed already.
  const auto others =
      std::stable_partition(positions.begin(), positions.end(), [this](StepPosition* p) { return sameOwner(p); });
  // Among the owner's candidates the comparison is the initiators one, a strict weak ordering.
  std::sort(positions.begin(), others,
            [this](StepPosition* a, StepPosition* b) { return Global_initiators_Sorter::operator()(a, b); });
  std::sort(others, positions.end(),
            [](StepPosition* a, StepPosition* b) { return greater_than_heuristic_2(a->step, b->step); });
}

string UserRec_tasksRunning_Sorter::sorterName() const {
  string n;
  n.sprintf("UserRec_tasksRunning_Sorter req_inits=%d", req);
  return n;
}

// Both the inherited comparison and the inherited sort call this, so overriding it alone switches
// them from user to group.
bool GroupRec_tasksRunning_Sorter::sameOwner(const StepPosition* p) const {
  return p->step->group_rec == step->group_rec;
}

string GroupRec_tasksRunning_Sorter::sorterName() const {
  string n;
  n.sprintf("GroupRec_tasksRunning_Sorter req_inits=%d", req);
  return n;
}

// ---- the machine-count and floating-resource sorters ---------------------------------------

string NumberNodes_Sorter::sorterName() const {
  string n;
  n.sprintf("NumberNodes_Sorter req_nodes=%d", req);
  return n;
}

void QvResource_floating_Sorter::compute_step_res() {
  step_res.assign(positions.size(), 0);
  for (StepPosition* p : positions) {
    const size_t i = static_cast<size_t>(p->index);
    // A skipped candidate keeps amount 0. That includes every candidate if step_inits is still
    // empty, which is why the initiators have to be computed first.
    if (p->index < 0 || i >= step_res.size() || i >= step_inits.size()) continue;
    const QvResourceReq* r = p->step->getQvResourceReq(resource_name);
    const int64_t inits = step_inits[i];
    // The multiplication is done in 64 bits, and the sign tests keep a negative factor from
    // turning into a huge unsigned amount. An amount of 3 with 12 initiators gives 36.
    if (r != nullptr && r->amount > 0 && inits > 0) step_res[i] = static_cast<uint64_t>(r->amount) * inits;
  }
}

bool QvResource_floating_Sorter::operator()(StepPosition* a, StepPosition* b) const {
  const uint64_t ra = step_res.at(static_cast<size_t>(a->index)), rb = step_res.at(static_cast<size_t>(b->index));
  if (ra == rb) return greater_than_heuristic_2(a->step, b->step);
  // Measured against resource_req; the inherited req plays no part in this order. With 40 missing,
  // a holder of 50 goes before one of 36.
  return greater_than_heuristic(resource_req, ra, rb);
}

string QvResource_floating_Sorter::sorterName() const {
  string n;
  n.sprintf("QvResource_floating_Sorter name=%s req=%llu", resource_name != nullptr ? resource_name : "",
            static_cast<unsigned long long>(resource_req));
  return n;
}

string QvResource_floating_Sorter::getWeightString(StepPosition* p) const {
  string w;
  w.sprintf("%llu", static_cast<unsigned long long>(step_res.at(static_cast<size_t>(p->index))));
  return w;
}

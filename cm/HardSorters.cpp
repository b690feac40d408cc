// The preemption candidates' sorters of the backfill scheduler.
#include "cm/HardSorters.h"

#include <algorithm>
#include <cstring>

#include "cm/CmStep.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"

// Orders preemption candidates by weights computed beforehand, so comparisons only read stored
// numbers. The weights in step_inits are found by a candidate's index, not its current place in
// positions, and so stay valid while sorting moves the pointers. compute_step_inits must therefore
// run before sort or analyze, because the at() lookups throw when a weight slot is absent. Equal
// weights fall through to preemption count, then preemption time, then step id.
bool greater_than_heuristic_2(cmStep* s1, cmStep* s2) {
  if (s1->preempt_count != s2->preempt_count) return s1->preempt_count < s2->preempt_count;
  if (s1->preempt_time != s2->preempt_time) return s1->preempt_time < s2->preempt_time;
  return strcmp(s1->id().c_str(), s2->id().c_str()) < 0;
}

int StepSorterImpl::initiatorsOf(cmStep* s) {
  int inits = 0;
  for (Node* n : s->nodes) {
    // Counts below one are raised to one: maxInstances 0, minInstances 3 and initiatorCount 0 give
    // 3 * 1 = 3.
    const int instances = std::max(n->maxInstances, n->minInstances > 0 ? n->minInstances : 1);
    inits += instances * (n->initiatorCount > 0 ? n->initiatorCount : 1);
  }
  return inits;
}

// Discards earlier weights, and even without fill creates the slots that setWeight needs.
void StepSorterImpl::compute_step_inits(bool fill) {
  step_inits.assign(positions.size(), 0);
  if (!fill) return;
  for (StepPosition* p : positions)
    if (p->index >= 0 && static_cast<size_t>(p->index) < step_inits.size())
      step_inits[static_cast<size_t>(p->index)] = initiatorsOf(p->step);
}

void StepSorterImpl::sort() {
  if (positions.empty()) return;
  // The lambda dispatches to the derived class's order; only this sorter's own copy of the list is
  // rearranged.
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
  // Cubic in the number of candidates: 100 of them mean a million triples.
  for (StepPosition* a : positions)
    for (StepPosition* b : positions)
      for (StepPosition* c : positions)
        if ((*this)(a, b) && (*this)(b, c) && !(*this)(a, c))
          dprintfx(D_ALWAYS, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n", a->index, b->index, c->index,
                   a->index, c->index);
}

bool Global_initiators_Sorter::operator()(StepPosition* a, StepPosition* b) const {
  const int wa = step_inits.at(static_cast<size_t>(a->index)), wb = step_inits.at(static_cast<size_t>(b->index));
  if (wa == wb) return greater_than_heuristic_2(a->step, b->step);
  // With req 4, weights 2, 8, 5, 3 sort as 5, 8, 3, 2.
  return greater_than_heuristic(req, wa, wb);
}

string Global_initiators_Sorter::sorterName() const {
  string n;
  n.sprintf("Global_initiators_Sorter req_inits=%d", req);
  return n;
}

bool UserRec_tasksRunning_Sorter::sameOwner(const cmStep* s) const { return s->user_rec == step->user_rec; }

bool UserRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) const {
  const bool ownA = sameOwner(a->step), ownB = sameOwner(b->step);
  // sameOwner is virtual, so the group sorter reuses this whole comparison with its own test.
  if (ownA != ownB) return ownA;
  if (ownA) return Global_initiators_Sorter::operator()(a, b);
  return greater_than_heuristic_2(a->step, b->step);
}

string UserRec_tasksRunning_Sorter::sorterName() const {
  string n;
  n.sprintf("UserRec_tasksRunning_Sorter req_inits=%d", req);
  return n;
}

bool GroupRec_tasksRunning_Sorter::sameOwner(const cmStep* s) const { return s->group_rec == step->group_rec; }

string GroupRec_tasksRunning_Sorter::sorterName() const {
  string n;
  n.sprintf("GroupRec_tasksRunning_Sorter req_inits=%d", req);
  return n;
}

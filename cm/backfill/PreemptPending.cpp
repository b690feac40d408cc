// The starting list and the preempt-pending set of the steps parked for preemption.
#include "cm/backfill/PreemptPending.h"

#include <algorithm>

#include "cm/core/CmStep.h"
#include "cm/backfill/HardPreempt.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"

namespace {
// The tag under which both kinds of container take and give back their step reference, so the two
// calls must use the same one.
const char* const kRef = "JobStartPreemptCollection";

// Removes at most the first match and returns whether there was one. The callers' lists hold a
// pointer once, since addDirect and addIndirect refuse duplicates.
template <typename T>
bool eraseOne(std::vector<T*>& v, const T* x) {
  auto it = std::find(v.begin(), v.end(), x);
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}
}  // namespace

// The method is settled here from the state at creation and does not follow later changes: a step
// in STATE_PREEMPTED gets BF_SUSPEND, any other, or a null one, BF_TERMINATE.
StartingCMStepContainer::StartingCMStepContainer(cmStep* s, time_t made)
    : step(s), method(s != nullptr && s->state() == STATE_PREEMPTED ? BF_SUSPEND : BF_TERMINATE), created(made) {
  if (step != nullptr) step->get_ref(kRef);
}

StartingCMStepContainer::~StartingCMStepContainer() {
  if (step != nullptr) step->rel_ref(kRef);
}

void StartingCMStepContainer::lock_step(cmStep* held) {
  // The caller holds the lock of held already: taking it again would deadlock.
  if (step != nullptr && step == held) return;
  Step::writeLock(step, "void StartingCMStepContainer::lock_step(cmStep*)");
}

// Must get the same held as the matching lock_step, or it would release a lock the caller still
// counts on, or keep one taken here.
void StartingCMStepContainer::unlock_step(cmStep* held) {
  if (step != nullptr && step == held) return;
  Step::unlock(step, "void StartingCMStepContainer::unlock_step(cmStep*)");
}

// An empty list counts as independent, as all_of is true on no elements.
bool StartingCMStepContainer::isIndependentDirectly() const {
  return std::all_of(direct.begin(), direct.end(),
                     [](const PreemptPendingCMStepContainer* p) { return p->isPreempted(); });
}

bool StartingCMStepContainer::isIndependentIndirectly() const {
  return std::all_of(indirect.begin(), indirect.end(),
                     [](const PreemptPendingCMStepContainer* p) { return p->isPreempted(); });
}

// Ready to start only while idle or preempted itself and with each step it waits for out of the
// way. One still running in either list is enough to hold it back.
bool StartingCMStepContainer::isIndependent() const {
  if (step == nullptr) return false;
  const int state = step->state();
  return (state == STATE_IDLE || state == STATE_PREEMPTED) && isIndependentDirectly() && isIndependentIndirectly();
}

PreemptPendingCMStepContainer::PreemptPendingCMStepContainer(cmStep* s) : step(s) {
  if (step != nullptr) step->get_ref(kRef);
}

PreemptPendingCMStepContainer::~PreemptPendingCMStepContainer() {
  if (step != nullptr) step->rel_ref(kRef);
}

void PreemptPendingCMStepContainer::lock_step() {
  Step::writeLock(step, "void PreemptPendingCMStepContainer::lock_step()");
}

int PreemptPendingCMStepContainer::getPreemptMethod() const { return preemptMethod == 0 ? BF_SUSPEND : BF_TERMINATE; }

// The flag set by reportPreempted wins over the state, so a reported step counts as gone even
// while its state still says running. Without the flag, a null step counts as not preempted.
bool PreemptPendingCMStepContainer::isPreempted() const {
  if (preempted) return true;
  if (step == nullptr) return false;
  switch (step->state()) {
    case STATE_COMPLETED:
    case STATE_REMOVED:
    case STATE_VACATED:
    case STATE_CANCELED:
    case STATE_TERMINATED:
    case STATE_PREEMPTED: return true;
    default: return false;
  }
}

bool PreemptPendingCMStepContainer::isPreemptable() const {
  if (step == nullptr) return false;
  const int state = step->state();
  return state == STATE_PENDING || state == STATE_RUNNING;
}

PreemptDependencies::~PreemptDependencies() { clear(); }

void PreemptDependencies::clear() {
  // The links point only inside these two structures: both go at once.
  starting_.clear();
  pending_.clear();
}

StartingCMStepContainer* PreemptDependencies::addStarting(cmStep* step, time_t now) {
  // The entry is held by pointer, so the address returned stays valid as the list grows, until
  // removeStarting or clear.
  starting_.push_back(std::make_unique<StartingCMStepContainer>(step, now));
  return starting_.back().get();
}

// Finds or creates: one container per step, so all starting steps that wait for the same step
// share it and its state.
PreemptPendingCMStepContainer* PreemptDependencies::getPreemptPendingCMStepContainer(cmStep* step) {
  auto it = pending_.find(step);
  if (it == pending_.end()) it = pending_.emplace(step, std::make_unique<PreemptPendingCMStepContainer>(step)).first;
  return it->second.get();
}

StartingCMStepContainer* PreemptDependencies::findStarting(const cmStep* step) const {
  for (const auto& s : starting_)
    if (s->step == step) return s.get();
  return nullptr;
}

PreemptPendingCMStepContainer* PreemptDependencies::findPending(const cmStep* step) const {
  auto it = pending_.find(step);
  return it == pending_.end() ? nullptr : it->second.get();
}

void PreemptDependencies::addDirect(StartingCMStepContainer* s, PreemptPendingCMStepContainer* p) {
  // The list takes p once, but the back link moves to the latest caller. If S1 and then S2 add p,
  // both list it as direct and only S2 is its directPreemptor.
  if (std::find(s->direct.begin(), s->direct.end(), p) == s->direct.end()) s->direct.push_back(p);
  p->directPreemptor = s;
}

void PreemptDependencies::addIndirect(StartingCMStepContainer* s, PreemptPendingCMStepContainer* p) {
  // The two sides are written together, so finding p here means s is already among its preemptors.
  if (std::find(s->indirect.begin(), s->indirect.end(), p) != s->indirect.end()) return;
  s->indirect.push_back(p);
  p->indirectPreemptors.push_back(s);
}

void PreemptDependencies::erasePending(PreemptPendingCMStepContainer* p) {
  // Every starting entry is searched, not just the linked preemptors, because an earlier one may
  // still list p as direct after losing that role. A pointer left behind would dangle.
  for (const auto& s : starting_) {
    eraseOne(s->direct, p);
    eraseOne(s->indirect, p);
  }
  p->indirectPreemptors.clear();
  p->directPreemptor = nullptr;
  const cmStep* key = p->step;  // p goes with its entry
  pending_.erase(key);
}

int PreemptDependencies::removePreemptSuccessDirectDependencies(StartingCMStepContainer* s) {
  // Collected first because erasePending removes entries from s->direct, which would upset a loop
  // over it. With A preempted and B running, A goes, B stays and the result is 1.
  std::vector<PreemptPendingCMStepContainer*> done;
  for (PreemptPendingCMStepContainer* p : s->direct)
    if (p->isPreempted()) done.push_back(p);
  for (PreemptPendingCMStepContainer* p : done) {
    dprintfx(D_NEGOTIATE, "BF PR:   removing direct preempt dependency %s\n", p->step->id().c_str());
    for (StartingCMStepContainer* ip : p->indirectPreemptors) {
      const bool found = eraseOne(ip->indirect, p);
      dprintfx(D_ALWAYS,
               found ? "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n"
                     : "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n",
               ip->step->id().c_str(), p->step->id().c_str());
    }
    erasePending(p);
  }
  return static_cast<int>(done.size());
}

void PreemptDependencies::removeStarting(StartingCMStepContainer* s) {
  removePreemptSuccessDirectDependencies(s);
  // What is left has not been preempted and keeps its pending entry. Its back link is cleared only
  // if it still names s, as another starting step may have taken the role.
  for (PreemptPendingCMStepContainer* p : s->direct)
    if (p->directPreemptor == s) p->directPreemptor = nullptr;
  for (PreemptPendingCMStepContainer* p : s->indirect) {
    const bool found = eraseOne(p->indirectPreemptors, s);
    dprintfx(D_ALWAYS,
             found ? "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n"
                   : "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n",
             p->step->id().c_str(), s->step->id().c_str());
  }
  s->direct.clear();
  s->indirect.clear();
  // An earlier starting entry whose direct-preemptor role s took over keeps the step in its own
  // direct list; that list is left as it is.
  for (auto it = starting_.begin(); it != starting_.end(); ++it)
    if (it->get() == s) {
      // This destroys s, and the iterator is no longer valid, hence the immediate return.
      starting_.erase(it);
      return;
    }
}

std::vector<StartingCMStepContainer*> PreemptDependencies::reportPreempted(PreemptPendingCMStepContainer* p) {
  p->preempted = true;
  // With a direct preemptor the entry stays, and removePreemptSuccessDirectDependencies drops it
  // later.
  if (p->directPreemptor != nullptr) return {p->directPreemptor};
  // Copied before erasePending, which clears the list and destroys p. The caller must not use p
  // after this path.
  std::vector<StartingCMStepContainer*> freed = p->indirectPreemptors;
  erasePending(p);
  return freed;
}

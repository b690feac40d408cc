// The user's order of a user x class queue: a step that arrives takes its place among the
// user's steps of the class, and the neighbours whose keys move leave and re-enter the idle and
// group x class queues around the change (repair_user_order). Callers hold "Update Queues".
#include <map>
#include <vector>

#include "cm/CmStepQueues.h"
#include "cm/cm.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"

namespace {

// The steps of a user x class queue by position, fetched when first asked for and released
// at the end (what repair_user_order reads of the user's order).
class UserOrderNeighbours {
 public:
  explicit UserOrderNeighbours(BTreeManager<cmStep, cmStep>& q) : q_(q), size_(static_cast<size_t>(q.count())) {}
  ~UserOrderNeighbours() {
    for (auto& [at, s] : fetched_) s->rel_ref("cm::repair_user_order");
  }
  UserOrderNeighbours(const UserOrderNeighbours&) = delete;
  UserOrderNeighbours& operator=(const UserOrderNeighbours&) = delete;
  size_t size() const { return size_; }
  cmStep* operator[](size_t at) {
    auto it = fetched_.find(at);
    if (it != fetched_.end()) return it->second;
    cmStep* s = q_.at(static_cast<int>(at), "cm::repair_user_order");
    if (s == nullptr) qvexcept("A user's class queue changed while its order was repaired.", __FILE__, __LINE__);
    fetched_.emplace(at, s);
    return s;
  }

 private:
  BTreeManager<cmStep, cmStep>& q_;
  const size_t size_;
  std::map<size_t, cmStep*> fetched_;
};

}  // namespace

void cm::repair_user_order(cmStep* step) {
  AuxClassRec* uc = step->user_class_rec;
  if (uc == nullptr) return;
  // The user's steps of the class in the user's order, read by position around the new step
  // as far as the repair goes (each with a reference while we move them); nothing enters or
  // leaves that queue meanwhile, so the positions stay. Copying the whole queue for every
  // arriving step made filling a long queue quadratic.
  UserOrderNeighbours mine(uc->user_class_queue);
  const int at = uc->user_class_queue.position(step);
  if (at >= 0) {
    const size_t me = static_cast<size_t>(at);
    // A neighbour whose keys move leaves the idle queue first and comes back after, so the
    // ordered index never sees a key change under it. The new step is not in it yet.
    // The group x class queue is ordered by the same keys: a neighbour leaves it too (the new
    // step enters it after the repair).
    auto lift = [this, step, fn = QV_FUNC_NAME](cmStep* s) {
      if (s == step) return false;
      Step::writeLock(s, fn);
      if (s->group_class_rec != nullptr && s->group_class_rec->user_class_queue.dequeue(s) == 0) {
        string why;
        why.sprintf("Step %s not in group class queue.", s->id().c_str());
        Step::unlock(s, fn);
        qvexcept(why.c_str(), __FILE__, __LINE__);
      }
      const bool wasIdle = idle_steps.dequeue(s) == 1;
      if (wasIdle) globalwaitpath.dequeue(s);  // ordered by the same keys
      return wasIdle;
    };
    auto drop = [this, step, fn = QV_FUNC_NAME](cmStep* s, bool wasIdle) {
      if (s == step) return;
      if (s->group_class_rec != nullptr) s->group_class_rec->user_class_queue.enqueue(s, nullptr);
      if (wasIdle) idle_steps.enqueue(s, nullptr);
      if (wasIdle && isGlobalWaitStep(s)) globalwaitpath.enqueue(s, nullptr);
      Step::unlock(s, fn);
    };
    // Backwards: earlier steps of the user's order that the system order puts after us.
    if (me > 0) {
      dprintfx(D_FULLDEBUG, "Previous step id - %s, Previous StepCnt %u\n", mine[me - 1]->id().c_str(),
               mine[me - 1]->step_seq);
      if (step_prio_compare(mine[me - 1], step) > 0) {
        dprintfx(D_FULLDEBUG, "Reposition previous steps on system queues\n");
        cmStep* cur = step;
        bool curIdle = false;
        for (size_t i = me; i > 0 && step_prio_compare(mine[i - 1], cur) > 0; i--) {
          cmStep* prev = mine[i - 1];
          const bool prevIdle = lift(prev);
          swap_key(cur, prev);
          drop(cur, curIdle);
          cur = prev;
          curIdle = prevIdle;
        }
        drop(cur, curIdle);
      }
    }
    // Forwards: later steps of the user's order that the system order puts before us.
    if (me + 1 < mine.size()) {
      dprintfx(D_FULLDEBUG, "Next step id - %s, Next StepCnt %u\n", mine[me + 1]->id().c_str(), mine[me + 1]->step_seq);
      if (step_prio_compare(mine[me + 1], step) < 0) {
        dprintfx(D_FULLDEBUG, "Reposition following steps on system queues\n");
        cmStep* cur = step;
        bool curIdle = false;
        for (size_t i = me + 1; i < mine.size() && step_prio_compare(mine[i], cur) < 0; i++) {
          cmStep* next = mine[i];
          if (next->state() != STATE_IDLE) continue;
          const bool nextIdle = lift(next);
          swap_key(cur, next);
          drop(cur, curIdle);
          cur = next;
          curIdle = nextIdle;
        }
        drop(cur, curIdle);
      }
    }
  }
}

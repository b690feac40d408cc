// The user's order of a user x class queue: a step that arrives takes its place among the
// user's steps of the class, and the neighbours whose keys move leave and re-enter the idle and
// group x class queues around the change (repair_user_order), or, where only their step counts
// move and no queue order changes, have the counts written in place (rotateUserCounts).
// Callers hold "Update Queues".
#include "cm/core/CmUserOrder.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "cm/core/CmStepQueues.h"
#include "cm/core/cm.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"

namespace {

std::atomic<bool> exchangeByExchange{false};
std::atomic<int> writtenInPlace{0};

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

// Whether s carries the same keys as step but its step count: the ordered bit, the queue
// SYSPRIO and the order key, neither of them with the fixed-SYSPRIO bit. Exchanging keys
// between two such steps moves only their step counts.
bool sameKeysButCount(const cmStep* s, const cmStep* step) {
  return ((s->flags ^ step->flags) & cmStep::kOrderedFlag) == 0 && !(s->flags & Step::SYSPRIO_FIXED) &&
         s->qSysprio == step->qSysprio && s->order_key == step->order_key && s->step_seq != step->step_seq;
}

// Whether the steps of run stand one after the other in q, in run's order, and the record
// after them (if any) stays after the keys step carries (which run's last step takes).
bool standTogether(BTreeManager<cmStep, cmStep>& q, const std::vector<cmStep*>& run, cmStep* step) {
  const int from = q.position(run.front());
  if (from < 0) return false;
  size_t i = 0;
  bool ok = true;
  q.walkFrom(from, [&](cmStep* s) {
    if (i < run.size()) {
      ok = s == run[i++];
      return ok;
    }
    ok = s->step_seq != step->step_seq && step_prio_compare(s, step) > 0;
    return false;
  });
  return ok && i == run.size();
}

// The forward repair when it only passes step counts along: every later step of the user's
// order that the system order puts before step is idle and has step's keys but its count, so
// each exchange of the walk below moves step's count one step on (the counts rotate: step takes
// the first one's, each the next one's, the last step's). When those steps also stand together
// in every ordered queue they are in (idle, global wait, their group x class queue), with
// nothing between them that the new counts would pass, the counts are written in place: no
// queue order changes, so nothing leaves or re-enters a queue. That is the common filing of
// many steps of one owner, class and queue date (the moves are the inversions between the user
// order and the arrival order), which moved every step out of three queues and back. False,
// with nothing changed, when the walk below must do it.
bool rotateUserCounts(cm& c, cmStep* step, size_t me) REQUIRES(c.queuesLock()) {
  AuxClassRec* uc = step->user_class_rec;
  if (exchangeByExchange.load() || (step->flags & Step::SYSPRIO_FIXED)) return false;
  std::vector<cmStep*> run;
  bool plain = true;
  uc->user_class_queue.walkFrom(static_cast<int>(me + 1), [&](cmStep* s) {
    // The walk below ends at the first step the system order puts after step. Between steps
    // of one user with the same keys but the count, that order is the counts' order.
    if (sameKeysButCount(s, step)) {
      if (s->step_seq > step->step_seq) return false;
      plain = s->state() == STATE_IDLE && s->group_class_rec == step->group_class_rec;
    } else {
      // Other keys: the walk's end when the order puts s after step, else a step whose keys
      // the walk would exchange otherwise.
      plain = step_prio_compare(s, step) >= 0 && s->step_seq != step->step_seq;
      return false;
    }
    if (plain) run.push_back(s);
    return plain;
  });
  if (!plain || run.empty()) return false;
  if (!standTogether(c.idle_steps, run, step)) return false;
  if (step->group_class_rec != nullptr && !standTogether(step->group_class_rec->user_class_queue, run, step))
    return false;
  // The walk re-files a step in the global wait when it is a global-wait step: all of them
  // or none, and none may sit there otherwise.
  const bool waits = c.isGlobalWaitStep(step);
  for (cmStep* s : run)
    if (c.isGlobalWaitStep(s) != waits) return false;
  BTreeManager<cmStep, cmStep>& gw = c.globalwaitpath;
  if (waits ? !standTogether(gw, run, step)
            : gw.count() > 0 && std::any_of(run.begin(), run.end(), [&gw](cmStep* s) { return gw.position(s) >= 0; }))
    return false;
  // The counts order the queues, and what orders the queues changes only under "Update
  // Queues" (held here): no step lock is taken, as the walk's exchanges never took the new
  // step's.
  const unsigned carried = step->step_seq;
  step->step_seq = run.front()->step_seq;
  for (size_t i = 0; i + 1 < run.size(); i++) run[i]->step_seq = run[i + 1]->step_seq;
  run.back()->step_seq = carried;
  writtenInPlace.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

void TEST_repairExchangeByExchange(bool on) { exchangeByExchange.store(on); }
int TEST_countsWrittenInPlace() { return writtenInPlace.load(); }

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
        if (rotateUserCounts(*this, step, me)) return;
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

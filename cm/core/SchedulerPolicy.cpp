// The policy check of a host-list placement against the reserved top dogs, and the task
// limits (max_total_tasks) of a step's owners.
#include <algorithm>
#include <cstdint>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmMachineDown.h"
#include "cm/core/CmStep.h"
#include "cm/core/Allocation.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"

// Counts how many reserved top dogs share the step's schedd, group, user and class, then adds each
// count to the steps already counted as running, as if those top dogs had started. Returns -1 at
// the first limit this sum reaches, tried in the order user, group, class, schedd, and 0 when none
// does. The step's flags stay untouched; only an immediate step's message can change.
int Scheduler::check_policy(cmStep* step, const std::vector<Backfill*>& reserved) {
  int schedds = 0, groups = 0, users = 0, classes = 0;
  for (const Backfill* b : reserved) {
    if (b == nullptr) continue;
    // Records are matched by pointer. The null test comes first because two missing records would
    // otherwise compare equal and count as a shared schedd; the three tests below guard the same
    // way. One top dog can add to several counts.
    if (b->schedd != nullptr && b->schedd == step->schedd_machine) schedds++;
    if (b->group != nullptr && b->group == step->group_rec) groups++;
    if (b->user != nullptr && b->user == step->user_rec) users++;
    if (b->class_rec != nullptr && b->class_rec == step->class_rec) classes++;
  }
  const string sid = step->id();
  const bool immediate = (step->flags & Step::IMMEDIATE) != 0;
  // The catalogued explanations go to an immediate step's message only.
  auto explain = [&](int number, const char* format, auto... args) {
    // Leaves before any formatting, so for other steps the log lines are the only trace of a
    // refusal.
    if (!immediate) return;
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, number, format, dprintf_command(), printable(args)...);
    step->negotiatorMessage = step->negotiatorMessage + text;
  };
  // A limit matters here only if at least one reserved top dog shares the user, and a negative
  // maximum means no limit. With a maximum of 5 and 3 virtual steps, two reserved top dogs give 3
  // + 2 >= 5 and the step is refused; with one, 4 is below 5 and the next limit is tried.
  if (UserRec* u = step->user_rec; u != nullptr && users > 0 && u->max_steps_running >= 0 &&
                                   u->steps_running.virt() + users >= u->max_steps_running) {
    dprintfx(D_NEGOTIATE,
             "\tUser %s running %d real steps, %d virtual steps with maximum of %d when top job is being considered\n",
             u->name.c_str(), int(u->steps_running), u->steps_running.virt(), u->max_steps_running);
    explain(7, "%s: 2544-856 User %s running %d steps with maximum of %d when Step %s is being considered.\n",
            u->name.c_str(), u->steps_running, u->max_steps_running, sid.c_str());
    return -1;
  }
  if (GroupRec* g = step->group_rec; g != nullptr && groups > 0 && g->max_steps_running >= 0 &&
                                     g->steps_running.virt() + groups >= g->max_steps_running) {
    dprintfx(D_NEGOTIATE,
             "\tGroup %s running %d real steps, %d virtual steps with maximum of %d when top job is being considered\n",
             g->name.c_str(), int(g->steps_running), g->steps_running.virt(), g->max_steps_running);
    explain(8, "%s: 2544-857 Group %s running %d steps with maximum of %d when Step %s is being considered.\n",
            g->name.c_str(), g->steps_running, g->max_steps_running, sid.c_str());
    return -1;
  }
  if (ClassRec* c = step->class_rec; c != nullptr && classes > 0 && c->max_steps_running >= 0 &&
                                     c->steps_running.virt() + classes >= c->max_steps_running) {
    dprintfx(D_NEGOTIATE,
             "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d) max=%d when top job is being considered\n",
             c->name.c_str(), int(c->steps_running), c->steps_running.virt(), c->max_steps_running);
    explain(9, "%s: 2544-858 Class %s is busy: steps_running=%d,  max=%d when Step %s is being considered.\n",
            c->name.c_str(), c->steps_running, c->max_steps_running, sid.c_str());
    return -1;
  }
  // Tested last, so a step that also meets a user, group or class limit is refused for that one
  // and never gets the two schedd messages below.
  if (cmMachine* m = step->schedd_machine; m != nullptr && schedds > 0 && m->schedd_max_running >= 0 &&
                                           m->scheduled_steps.virt() + schedds >= m->schedd_max_running) {
    dprintfx(D_NEGOTIATE,
             "\tSchedd on machine %s running %d real steps, %d virtual steps with maximum when top job is being "
             "considered\n",
             m->name().c_str(), int(m->scheduled_steps), m->scheduled_steps.virt());
    explain(10,
            "%s: 2544-859 Schedd machine %s is running %d steps with maximum of %d when Step %s is being "
            "considered.\n",
            m->name().c_str(), m->scheduled_steps, m->schedd_max_running, sid.c_str());
    // Appended after message 10, so an immediate step refused here carries both texts, the limit
    // first and the reservation second.
    explain(18,
            "%s: 2544-868 Step %s cannot be scheduled at this time because it requires resources already reserved "
            "for a higher priority step.\n",
            sid.c_str());
    return -1;
  }
  return 0;
}

// Takes the tasks of a placement off the backfill counts of its machines, once for each
// reservation whose machine maps include the machine. A machine found in the maps of two
// reservations is therefore charged twice, and one found in none keeps its counts.
void Scheduler::adjust_resource_count(const std::vector<Backfill*>& reserved,
                                      const std::vector<Machine_Allocation*>& shares, cmStep* step, Node* node) {
  // The factor applied to each share's tasks. A missing node or an initiator count of zero counts
  // as 1, so a share is never multiplied away to nothing. With an initiator count of 4 and a share
  // of 2, the counts drop by 8.
  const int t = node != nullptr && node->initiatorCount > 0 ? node->initiatorCount : 1;
  for (const Machine_Allocation* share : shares) {
    cmMachine* m = share != nullptr ? share->machine : nullptr;
    if (m == nullptr) continue;
    const int index = m->machine_index;
    for (size_t j = 0; j < reserved.size(); j++) {
      const Backfill* b = reserved[j];
      if (b == nullptr) continue;
      // A reservation with a top dog is searched over that step's nodes, one without over all its
      // maps. The loop also stops at the end of the maps: 3 nodes with 2 maps means two lookups.
      const int nodes = b->top_dog != nullptr ? b->top_dog->nodes.count() : static_cast<int>(b->vector_map.size());
      for (int k = 0; k < nodes && k < static_cast<int>(b->vector_map.size()); k++) {
        if (b->vector_map[static_cast<size_t>(k)].test(index) == 0) continue;
        dprintfx(D_NEGOTIATE, "Adjust resource for machine %s, index %d, j %d, n %d\n", m->name().c_str(), index,
                 static_cast<int>(j), k);
        // The class count drops only if the reservation is for the step's own class, while the
        // starters below drop whatever the class, since they are not kept by class.
        if (b->class_rec != nullptr && b->class_rec == step->class_rec)
          m->topDog().backfill_class_inits -= t * share->tasks;
        m->topDog().backfill_starters -= t * share->tasks;
        // The first map holding the machine settles this reservation. Without the break, a machine
        // that suits two nodes of the same top dog would be charged twice for one reservation.
        break;
      }
    }
  }
}

// Checks whether the step's smallest task count still fits under max_total_tasks of its user,
// group, class-user pair and class, in that order. The first limit exceeded decides the reason bit
// and returns -1; 0 means that every limit tested has room.
int Scheduler::check_max_limit(cmStep* step) {
  // The fewest tasks the step can run with.
  int minimum = 0;
  // A negative minimum of instances adds nothing, and an initiator count below 1 counts as 1. Two
  // nodes with minimum 2 and 4 initiators, and minimum 1 and 0 initiators, give 2 * 4 + 1 * 1 = 9.
  for (Node* n : step->nodes) minimum += std::max(0, n->minInstances) * std::max(1, n->initiatorCount);
  // A limit may be filled exactly but not passed: with limit 16 and 8 current tasks, a minimum of
  // 8 fits and 9 does not. A negative limit is no limit. The sum is made in 64 bits so that it
  // cannot overflow an int.
  auto stops = [minimum](int limit, int current) {
    return limit >= 0 && static_cast<int64_t>(current) + minimum > limit;
  };
  // Clears the whole group of bits before setting one, so the flags name just the limit that
  // stopped the step this time, not one from an earlier pass.
  auto hold = [step](int bit) {
    step->flags = (step->flags & ~kMaxLimitBits) | bit;
    return -1;
  };
  if (UserRec* u = step->user_rec) {
    dprintfx(D_FULLDEBUG, "check_max_limit:: UserRec %s, max_total_tasks = %d\n", u->name.c_str(), u->max_total_tasks);
    if (stops(u->max_total_tasks, u->cur_total_tasks.virt())) {
      dprintfx(D_NEGOTIATE, "check_max_limit: user %s requesting minimum %d. max_total_tasks=%d, current=%d.\n",
               u->name.c_str(), minimum, u->max_total_tasks, u->cur_total_tasks.virt());
      return hold(kMaxLimitUser);
    }
  }
  if (GroupRec* g = step->group_rec) {
    dprintfx(D_FULLDEBUG, "check_max_limit:: GroupRec %s, max_total_tasks = %d\n", g->name.c_str(), g->max_total_tasks);
    if (stops(g->max_total_tasks, g->cur_total_tasks.virt())) {
      dprintfx(D_NEGOTIATE, "check_max_limit: group %s requesting minimum %d. max_total_tasks=%d, current=%d.\n",
               g->name.c_str(), minimum, g->max_total_tasks, g->cur_total_tasks.virt());
      return hold(kMaxLimitGroup);
    }
  }
  // Only the backfill scheduler applies the class-user limit; under other kinds the record is
  // ignored even when the step has one.
  if (AuxClassRec* uc = step->user_class_rec;
      kind() == BACKFILL && uc != nullptr && stops(uc->max_total_tasks, uc->cur_total_tasks.virt())) {
    const string uname = step->user_rec != nullptr ? step->user_rec->name : string();
    dprintfx(D_NEGOTIATE, "check_max_limit: class-user %s-%s requesting minimum %d. max_total_tasks=%d, current=%d.\n",
             uc->className().c_str(), uname.c_str(), minimum, uc->max_total_tasks, uc->cur_total_tasks.virt());
    return hold(kMaxLimitClassUser);
  }
  if (ClassRec* c = step->class_rec) {
    dprintfx(D_FULLDEBUG, "check_max_limit:: ClassRec %s, max_total_tasks = %d\n", c->name.c_str(), c->max_total_tasks);
    if (stops(c->max_total_tasks, c->cur_total_tasks.virt())) {
      dprintfx(D_NEGOTIATE, "check_max_limit: class %s requesting minimum %d. max_total_tasks=%d, current=%d.\n",
               c->name.c_str(), minimum, c->max_total_tasks, c->cur_total_tasks.virt());
      return hold(kMaxLimitClass);
    }
  }
  // The backfill scheduler clears the bits itself before each decision.
  if (kind() != BACKFILL) step->flags &= ~kMaxLimitBits;
  return 0;
}

namespace {

// The limit-reason bits of a step's flags that check_global_quotas sets, one per limit.
constexpr int kScheddLimit = static_cast<int>(0x80000000u);
constexpr int kUserLimit = 0x08000000;
constexpr int kGroupLimit = 0x10000000;
constexpr int kClassLimit = 0x04000000;
constexpr int kUserClassLimit = 0x00002000;
// The mask must hold every bit that holdBack can set, or an old reason would survive beside a new
// one. kScheddLimit is the sign bit of a 32-bit int, so test it against zero with !=, not with >.
constexpr int kLimitBits = kScheddLimit | kUserLimit | kGroupLimit | kClassLimit | kUserClassLimit;

// Appends a catalogued explanation to an immediate step's message.
void explainImmediate(cmStep* s, int number, const string& text) {
  // The text arrives already formatted, so callers build it for every step and it is dropped here
  // unless the step is immediate.
  if ((s->flags & Step::IMMEDIATE) == 0) return;
  s->negotiatorMessage = s->negotiatorMessage + text;
  (void)number;
}

}  // namespace

// Decides whether the step may be considered at all: its schedd must be up, its wall clock limit
// given, and the running-step limits of schedd, user, group, class-user pair and class not yet
// reached. Returns -1 at the first failure. The first two failures leave the limit bits as they
// were; the others record their reason through holdBack.
int Scheduler::check_global_quotas(cmStep* step) {
  const string sid = step->id();
  if ((step->flags & kStepScheddDown) != 0) {
    // A peer's report can bring a step here whose schedd is down: that step is passed over,
    // not the daemon stopped.
    dprintfx(D_ALWAYS, "Schedd for step %s is not available; step skipped\n", sid.c_str());
    return -1;
  }
  const int64_t hard = step->stepVars().wallClockLimit.hard();
  dprintfx(D_NEGOTIATE, "Job step %s limit is %d\n", sid.c_str(), static_cast<int>(hard));
  // Only -1 counts as unspecified here; any other value passes on to the limits.
  if (hard == -1) {
    dprintfx(D_ALWAYS, "Job step %s is not scheduled because limit is not specified\n", sid.c_str());
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 2,
                 "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n",
                 dprintf_command());
    explainImmediate(step, 2, text);
    return -1;
  }
  // Ends a refusal by one of the limits: explains it to an immediate step, replaces any earlier
  // limit bit with this one, and yields the -1 that the caller returns.
  auto holdBack = [&](int bit, int number, const string& text) {
    explainImmediate(step, number, text);
    step->flags = (step->flags & ~kLimitBits) | bit;
    return -1;
  };
  // Shared by the limit checks below; each one that fills it returns at once, so it never carries
  // two explanations.
  string text;
  // The virtual count decides, but the step's message shows the real one, so it can report fewer
  // running steps than the maximum. The step itself is not yet counted: at 10 of 10 it would be
  // one too many, hence >= here.
  if (cmMachine* sm = step->schedd_machine;
      sm != nullptr && sm->schedd_max_running >= 0 && sm->scheduled_steps.virt() >= sm->schedd_max_running) {
    dprintfx(D_NEGOTIATE, "\tSchedd on machine %s running %d real steps, %d virtual steps with maximum",
             sm->name().c_str(), int(sm->scheduled_steps), sm->scheduled_steps.virt());
    // Continues the log line begun above, which has no newline; D_NOHEADER keeps a second header
    // out of its middle.
    dprintfx(D_NEGOTIATE | D_NOHEADER, " of %d; step skipped\n", sm->schedd_max_running);
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 10,
                 "%s: 2544-859 Schedd machine %s is running %d steps with maximum of %d when Step %s is being "
                 "considered.\n",
                 dprintf_command(), sm->name().c_str(), int(sm->scheduled_steps), sm->schedd_max_running, sid.c_str());
    return holdBack(kScheddLimit, 10, text);
  }
  if (UserRec* u = step->user_rec;
      u != nullptr && u->max_steps_running >= 0 && u->steps_running.virt() >= u->max_steps_running) {
    dprintfx(D_NEGOTIATE, "\tUser %s running %d real steps, %d virtual steps with maximum of %d;", u->name.c_str(),
             int(u->steps_running), u->steps_running.virt(), u->max_steps_running);
    dprintfx(D_NEGOTIATE | D_NOHEADER, " step skipped\n");
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 7,
                 "%s: 2544-856 User %s running %d steps with maximum of %d when Step %s is being considered.\n",
                 dprintf_command(), u->name.c_str(), int(u->steps_running), u->max_steps_running, sid.c_str());
    return holdBack(kUserLimit, 7, text);
  }
  if (GroupRec* g = step->group_rec;
      g != nullptr && g->max_steps_running >= 0 && g->steps_running.virt() >= g->max_steps_running) {
    dprintfx(D_NEGOTIATE, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d;", g->name.c_str(),
             int(g->steps_running), g->steps_running.virt(), g->max_steps_running);
    dprintfx(D_NEGOTIATE | D_NOHEADER, " step skipped\n");
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 8,
                 "%s: 2544-857 Group %s running %d steps with maximum of %d when Step %s is being considered.\n",
                 dprintf_command(), g->name.c_str(), int(g->steps_running), g->max_steps_running, sid.c_str());
    return holdBack(kGroupLimit, 8, text);
  }
  // Fetched ahead of the class-user check because that check's messages name the class, which may
  // be missing.
  ClassRec* cls = step->class_rec;
  // Comes before the class limit, so when both are reached the step is marked with the narrower
  // reason. Applies to the backfill scheduler only.
  if (AuxClassRec* uc = step->user_class_rec; kind() == BACKFILL && uc != nullptr && uc->max_steps_running >= 0 &&
                                              uc->steps_running.virt() >= uc->max_steps_running) {
    const string cname = cls != nullptr ? cls->name : string();
    const string uname = step->user_rec != nullptr ? step->user_rec->name : string();
    dprintfx(D_NEGOTIATE, "\tClass-user %s-%s is busy: steps_running(real, virt)=(%d, %d) max=%d\n", cname.c_str(),
             uname.c_str(), int(uc->steps_running), uc->steps_running.virt(), uc->max_steps_running);
    // The format picks its arguments by number, so changing their order below also means changing
    // the numbers in the text.
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 31,
                 "%1$s: 2544-881 User %2$s in Class %3$s is busy: steps running=%4$d,  max=%5$d when Step %6$s is "
                 "being considered.\n",
                 dprintf_command(), uname.c_str(), cname.c_str(), int(uc->steps_running), uc->max_steps_running,
                 sid.c_str());
    return holdBack(kUserClassLimit, 31, text);
  }
  if (cls != nullptr && cls->max_steps_running >= 0 && cls->steps_running.virt() >= cls->max_steps_running) {
    dprintfx(D_NEGOTIATE, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d) max=%d\n", cls->name.c_str(),
             int(cls->steps_running), cls->steps_running.virt(), cls->max_steps_running);
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 9,
                 "%s: 2544-858 Class %s is busy: steps_running=%d,  max=%d when Step %s is being considered.\n",
                 dprintf_command(), cls->name.c_str(), int(cls->steps_running), cls->max_steps_running, sid.c_str());
    return holdBack(kClassLimit, 9, text);
  }
  // The backfill scheduler leaves the bits as they are (its decision clears them first).
  if (kind() != BACKFILL) step->flags &= ~kLimitBits;
  return 0;
}

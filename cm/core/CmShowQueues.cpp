// The queue listings for the log (under D_QUEUE): the per-owner and class queues of one step,
// and every user x class and group x class queue.
//
// The records keep one ordered queue per user x class pair (its queued steps); the other
// queues of a listing are the step queues seen through the owner or class: a pair's or a
// class's "not queued" steps are those of it in maxqueued_steps, a class's waiting steps those
// of it in idle_steps, a group x class pair's queued steps the group's steps of the class that
// count as queued. Callers hold "Update Queues".
#include <functional>
#include <set>
#include <vector>

#include "cm/core/cm.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {

using Pick = std::function<bool(cmStep*)>;

void listSteps(BTreeManager<cmStep, cmStep>& queue, const Pick& pick) {
  std::vector<cmStep*> steps;
  struct Walk {
    const Pick* pick;
    std::vector<cmStep*>* out;
  } walk{&pick, &steps};
  queue.scan(
      [](cmStep* s, void* a, void*) {
        auto* w = static_cast<Walk*>(a);
        if ((*w->pick)(s)) {
          s->get_ref("cm::show_queues");
          w->out->push_back(s);
        }
      },
      &walk, nullptr);
  for (cmStep* s : steps) {
    dprintfx(D_QUEUE, "\t\t\tFound step %s\n", s->id().c_str());
    s->rel_ref("cm::show_queues");
  }
}

bool countedQueued(cmStep* s) { return (s->queue_flags & cmStep::COUNTED_QUEUED) != 0; }

}  // namespace

void cm::show_queues(cmStep* step) {
  if (step == nullptr) return;
  const string user = step->user_rec != nullptr ? step->user_rec->name : string("");
  const string group = step->group_rec != nullptr ? step->group_rec->name : string("");
  const string cls = step->class_rec != nullptr ? step->class_rec->name : string("");
  AuxClassRec* uc = step->user_class_rec;
  GroupRec* g = step->group_rec;
  ClassRec* c = step->class_rec;

  dprintfx(D_QUEUE, "\t\tUser %s class %s queued queue\n", user.c_str(), cls.c_str());
  if (uc != nullptr) listSteps(uc->user_class_queue, [](cmStep*) { return true; });
  dprintfx(D_QUEUE, "\t\tUser %s class %s not queued queue\n", user.c_str(), cls.c_str());
  listSteps(maxqueued_steps, [uc](cmStep* s) { return uc != nullptr && s->user_class_rec == uc; });
  dprintfx(D_QUEUE, "\t\tGroup %s class %s queued queue\n", group.c_str(), cls.c_str());
  listSteps(idle_steps, [g, c](cmStep* s) { return s->group_rec == g && s->class_rec == c && countedQueued(s); });
  listSteps(active_steps, [g, c](cmStep* s) { return s->group_rec == g && s->class_rec == c && countedQueued(s); });
  dprintfx(D_QUEUE, "\t\tGroup %s class %s not queued queue\n", group.c_str(), cls.c_str());
  listSteps(maxqueued_steps, [g, c](cmStep* s) { return s->group_rec == g && s->class_rec == c; });
  dprintfx(D_QUEUE, "\t\tClass %s waiting queue\n", cls.c_str());
  listSteps(idle_steps, [c](cmStep* s) { return s->class_rec == c; });
  dprintfx(D_QUEUE, "\t\tClass %s not queued queue\n", cls.c_str());
  listSteps(maxqueued_steps, [c](cmStep* s) { return s->class_rec == c; });
}

void cm::show_queues_usergroup() {
  for (auto& [name, u] : users_) {
    for (auto& [cn, uc] : u->uclasses) {
      dprintfx(D_QUEUE, "\t\tUser %s class %s queued queue\n", u->name.c_str(), cn.c_str());
      listSteps(uc->user_class_queue, [](cmStep*) { return true; });
      dprintfx(D_QUEUE, "\t\tUser %s class %s not queued queue\n", u->name.c_str(), cn.c_str());
      AuxClassRec* pair = uc;
      listSteps(maxqueued_steps, [pair](cmStep* s) { return s->user_class_rec == pair; });
    }
  }
  // A group's classes are those of its steps.
  for (auto& [name, g] : groups_) {
    std::set<std::string> classes;
    for (cmStep* s : stepsOf(nullptr)) {
      if (s->group_rec == g && s->class_rec != nullptr) classes.insert(s->class_rec->name.c_str());
      s->rel_ref("cm::stepsOf");
    }
    for (const std::string& cn : classes) {
      ClassRec* c = do_find_class(cn.c_str());
      GroupRec* grp = g;
      dprintfx(D_QUEUE, "\t\tGroup %s class %s queued queue\n", g->name.c_str(), cn.c_str());
      listSteps(idle_steps,
                [grp, c](cmStep* s) { return s->group_rec == grp && s->class_rec == c && countedQueued(s); });
      listSteps(active_steps,
                [grp, c](cmStep* s) { return s->group_rec == grp && s->class_rec == c && countedQueued(s); });
      dprintfx(D_QUEUE, "\t\tGroup %s class %s not queued queue\n", g->name.c_str(), cn.c_str());
      listSteps(maxqueued_steps, [grp, c](cmStep* s) { return s->group_rec == grp && s->class_rec == c; });
    }
  }
}

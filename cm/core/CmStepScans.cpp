// The negotiator's step walks (scan_steps: one user, one schedd, one job, everything), the
// status walks over the machines (send_status, send_cluster_status), and the filing of steps
// that hold machines in their first machine's pending or running tree.
//
// The walks only collect: every step kept carries a reference of its own, so a step that
// leaves the queues while the caller works on the list stays alive until released.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cm/core/CmScanSteps.h"
#include "cm/core/cm.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/StepState.h"

void ScanSteps::update_step_list(cmStep* step, std::vector<cmStep*>* list, ScanSteps* scanner) {
  if (step == nullptr || list == nullptr || scanner == nullptr) {
    string why;
    why.sprintf("Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step), static_cast<void*>(list),
                static_cast<void*>(scanner));
    qvexcept(why.c_str(), "ScanSteps", __LINE__);
  }
  if (!scanner->check_step(step)) return;
  step->get_ref(nullptr);
  list->push_back(step);
}

void ScanSteps::update_list(cmStep* step, void* list, void* scanner) {
  update_step_list(step, static_cast<std::vector<cmStep*>*>(list), static_cast<ScanSteps*>(scanner));
}

namespace {

// The steps of queue that pick accepts (all without a pick), in queue order, each with a
// reference. Only the collection runs under the queue's lock: check_step may lock the step,
// and a thread holding a step lock may be waiting for this queue.
template <class K>
std::vector<cmStep*> collect(BTreeManager<cmStep, K>& queue, bool (*pick)(cmStep*, const void*), const void* what) {
  struct Walk {
    std::vector<cmStep*> out;
    bool (*pick)(cmStep*, const void*);
    const void* what;
  } walk{{}, pick, what};
  queue.scan(
      [](cmStep* s, void* a, void*) {
        auto* w = static_cast<Walk*>(a);
        if (w->pick != nullptr && !w->pick(s, w->what)) return;
        s->get_ref("cm::scan_steps");
        w->out.push_back(s);
      },
      &walk, nullptr);
  return std::move(walk.out);
}

// Offers the collected steps to scanner and gives the collection's references back.
void offer(std::vector<cmStep*> steps, std::vector<cmStep*>* out, ScanSteps* scanner) {
  for (cmStep* s : steps) {
    ScanSteps::update_step_list(s, out, scanner);
    s->rel_ref("cm::scan_steps");
  }
}

template <class K>
void offerWhere(BTreeManager<cmStep, K>& queue, bool (*pick)(cmStep*, const void*), const void* what,
                std::vector<cmStep*>* out, ScanSteps* scanner) {
  offer(collect(queue, pick, what), out, scanner);
}

template <class K>
void offerAll(BTreeManager<cmStep, K>& queue, std::vector<cmStep*>* out, ScanSteps* scanner) {
  offer(collect(queue, nullptr, nullptr), out, scanner);
}

bool ofClass(cmStep* s, const void* cls) { return s->class_rec == cls; }
bool ofSchedd(cmStep* s, const void* m) { return s->schedd_machine == m; }
bool isHeld(cmStep* s, const void*) { return s->state() == STATE_HOLD; }

// The registered machines that are cmMachines, in name order, each with a reference.
std::vector<cmMachine*> machinesByName(const char* who) {
  std::vector<cmMachine*> out;
  for (const string& name : Machine::machineNames()) {
    Machine* m = Machine::find_machine(name.c_str());
    if (auto* cm_m = dynamic_cast<cmMachine*>(m))
      out.push_back(cm_m);
    else if (m != nullptr)
      m->rel_ref(who);
  }
  return out;
}

}  // namespace

bool cm::machineIsCurrent(const cmMachine* machine) {
  if (machine == nullptr) return false;
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return false;
  QvConfig* stanza = set->findStanza(machine->name().c_str(), STANZA_MACHINE);
  if (stanza != nullptr) stanza->rel_ref(QV_FUNC_NAME);
  set->rel_ref(QV_FUNC_NAME);
  return stanza != nullptr;
}

void cm::scan_steps(std::vector<cmStep*>* out, UserRec* user, ScanSteps* scanner) {
  if (user == nullptr) return;
  // uclasses is ordered by class name.
  for (auto& [cls, uc] : user->uclasses) {
    if (uc == nullptr) continue;
    offerAll(uc->user_class_queue, out, scanner);
    offerAll(uc->not_queued_queue, out, scanner);
  }
}

void cm::scan_steps(std::vector<cmStep*>* out, cmMachine* schedd, ScanSteps* scanner) {
  if (schedd == nullptr) return;
  // Every step the negotiator knows sits in the step index (ordered by step id); its schedd
  // is the machine its job came from.
  offerWhere(global_steppath, &ofSchedd, schedd, out, scanner);
}

void cm::scan_steps(std::vector<cmStep*>* out, string* jobId, ScanSteps* scanner) {
  if (jobId == nullptr) return;
  cmJob* job = jobpath.find(jobId);
  if (job == nullptr) return;
  static const char* const kWho = "void cm::scan_steps(Vector<cmStep*>*, String*, UserCommand*)";
  StepList& steps = job->stepList();
  for (int i = 0; i < steps.size(); i++) {
    Step* listed = steps.step(i);
    if (listed == nullptr) continue;
    string id = listed->id();
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", kWho);
    // A step that left the index (terminated) is not offered, even while its job lists it.
    cmStep* s = global_steppath.find(&id);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", kWho);
    if (s == nullptr) continue;
    if (scanner != nullptr && scanner->check_step(s))
      out->push_back(s);  // keeps the lookup's reference
    else
      s->rel_ref(kWho);
  }
  job->rel_ref(kWho);
}

void cm::scan_steps(std::vector<cmStep*>* out, ScanSteps* scanner) {
  static const char* const kWho = "scan_steps - all";
  cm::QueuesHold hold(*this, kWho);
  // The trees have locks of their own; the machine lock is not taken here because callers
  // of the step queues may hold it while they file steps, and the walk needs no more than
  // a consistent tree.
  for (cmMachine* m : machinesByName(kWho)) {
    if (machineIsCurrent(m)) {
      offerAll(m->running_tree, out, scanner);
      offerAll(m->pending_tree, out, scanner);
    }
    m->rel_ref(kWho);
  }
  // Class by class (name order): its idle steps, best first, then its not-queued ones.
  for (auto& [name, c] : classes_) {
    offerWhere(idle_steps, &ofClass, c, out, scanner);
    offerWhere(maxqueued_steps, &ofClass, c, out, scanner);
  }
  // Steps no class record was made for still count.
  offerWhere(idle_steps, &ofClass, nullptr, out, scanner);
  offerWhere(maxqueued_steps, &ofClass, nullptr, out, scanner);
  dprintfx(D_LOCKING, " LOCK: classpath released for %s\n", kWho);
  std::vector<cmStep*> deferred;
  deferredQueue.scan([&deferred, fn = QV_FUNC_NAME](cmStep* s) {
    s->get_ref(fn);
    deferred.push_back(s);
  });
  offer(std::move(deferred), out, scanner);
  dprintfx(D_LOCKING, " LOCK: deferred released for %s\n", kWho);
  // Held steps are kept in no queue of their own: the index gives them in step-id order.
  offerWhere(global_steppath, &isHeld, nullptr, out, scanner);
  offerAll(completed_steps, out, scanner);
}

int cm::send_status(int (*fn)(cmMachine*, void*), void* arg) {
  static const char* const kWho = "int cm::send_status(int (*)(cmMachine*, void*), void*)";
  std::vector<cmMachine*> current;
  for (cmMachine* m : machinesByName(kWho)) {
    if (machineIsCurrent(m))
      current.push_back(m);
    else
      m->rel_ref(kWho);
  }
  int result = 1;
  for (cmMachine* m : current) {
    if (result != 0 && fn != nullptr) {
      dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in cm::send_status\n",
               m->name().c_str());
      m->lockMachine(QV_FUNC_NAME);
      dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in cm::send_status\n", m->name().c_str());
      // Only machines heard from since the last reconfiguration have anything to report.
      if (m->hasFlag(cmMachine::SCHEDD_SEEN)) result = fn(m, arg);
      m->unlockMachine(QV_FUNC_NAME);
      dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::send_status\n", m->name().c_str());
    }
    m->rel_ref(kWho);
  }
  return result;
}

int cm::send_cluster_status(int (*fn)(cmMachine*, void*), void* arg) { return fn != nullptr ? fn(nullptr, arg) : 1; }

void cm::file_on_machine(cmStep* step) {
  if (step == nullptr) return;
  const int state = step->state();
  const bool running = state == STATE_RUNNING || state == STATE_VACATE_PENDING;
  const bool pending = state == STATE_PENDING || state == STATE_STARTING || state == STATE_RESUME_PENDING;
  // A step filed again without leaving its tree first is moved, never kept in two.
  unfile_on_machine(step);
  if (!running && !pending) return;
  cmMachine* first = !step->run_mach.empty() ? step->run_mach[0] : nullptr;
  if (first == nullptr) return;
  // Also on the machine-steps tree and step list of every machine it uses.
  if ((running ? first->enqueue_running(step) : first->enqueue_pending(step)) == 0) {
    // Another step with the same id is there: a broken index, logged; this one is not filed.
    dprintfx(D_ALWAYS, "Step %s already in %s queue.\n", step->id().c_str(), running ? "running" : "pending");
    return;
  }
  step->tree_machine = first;
}

void cm::unfile_on_machine(cmStep* step) {
  if (step == nullptr) return;
  // The trees hold a reference each; the caller's keeps the step alive through this.
  step->get_ref(QV_FUNC_NAME);
  // Every machine-steps tree that took the step, whatever its machines are now.
  const std::vector<cmMachine*> filed = step->steps_tree_machines;
  for (cmMachine* m : filed) m->leave_machine_steps(step);
  step->steps_tree_machines.clear();
  if (cmMachine* m = step->tree_machine) {
    step->tree_machine = nullptr;
    m->dequeue_running(step);
    m->dequeue_pending(step);
  }
  step->rel_ref(QV_FUNC_NAME);
}

void cm::release_machine_trees() {
  for (cmMachine* m : machinesByName(QV_FUNC_NAME)) {
    for (BTreeManager<cmStep, cmStep>* tree : {&m->running_tree, &m->pending_tree, &m->machine_steps_tree}) {
      std::vector<cmStep*> held;
      tree->scan(
          [](cmStep* s, void* v, void*) {
            s->get_ref("cm::release_machine_trees");
            static_cast<std::vector<cmStep*>*>(v)->push_back(s);
          },
          &held, nullptr);
      for (cmStep* s : held) {
        if (tree == &m->machine_steps_tree)
          m->leave_machine_steps(s);
        else if (s->tree_machine == m)
          s->tree_machine = nullptr;
        tree->dequeue(s);
        s->rel_ref(QV_FUNC_NAME);
      }
    }
    m->rel_ref(QV_FUNC_NAME);
  }
}

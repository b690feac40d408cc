#include "cm/core/CmStartCmd.h"

#include <strings.h>

#include <set>
#include <utility>

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmJudgements.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/core/Scheduler.h"
#include "cm/core/CmGridframe.h"
#include "cm/core/cm.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/debug.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/parms/StartParms.h"

namespace {

constexpr const char* kVerify =
    "int StartCommand::verifyUsage(cmStep*, Vector<cmMachine*>*, Vector<String>&, Vector<String>&, Vector<String>&)";
constexpr const char* kAssignToMach = "void StartCommand::assign_step_to_mach(cmStep*, Node*, int, cmMachine*, int)";
constexpr const char* kStartExt = "StartCommand::start_step_ext";

// The tasks of one node instance.
int tasksPerInstance(const Node* n) { return n->initiatorCount > 0 ? n->initiatorCount : 1; }

// The protocol slots, in this order.
constexpr const char* kProtocols[] = {"MPI", "ZCOM", "MPI_ZCOM", "PVM"};
constexpr int kMpiZcom = 2, kPvm = 3;

const char* nameOf(const cmMachine* m) { return m != nullptr ? m->name().c_str() : ""; }

// Adapter test of the machine-list entry q: each of its u adapter entries must name an adapter
// of the entry's machine.
int adaptersOfEntry(const std::vector<cmMachine*>& machines, size_t q, size_t u, const std::vector<string>& adapters) {
  for (size_t j = 0; j < u; j++) {
    const size_t at = q * u + j;
    if (at >= adapters.size()) break;
    if (machines[q]->get_adapter(adapters[at]) == nullptr) {
      dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n", adapters[at].c_str(), nameOf(machines[q]));
      return StartCommand::API_NO_ADAPTER;
    }
  }
  return 0;
}

// One node instance of `width` entries starting at p: the first fixes the machine, the others
// must name it.
int instanceEntries(const std::vector<cmMachine*>& machines, size_t p, int width) {
  for (int k = 1; k < width; k++) {
    const cmMachine* at = p + k < machines.size() ? machines[p + k] : nullptr;
    if (at != machines[p]) {
      dprintfx(D_ALWAYS, "%s: Found Machine %s instead of %d occurances of %s\n", kVerify,
               at != nullptr ? nameOf(at) : "(none)", width, nameOf(machines[p]));
      return StartCommand::API_BAD_TASK_LIST;
    }
  }
  return 0;
}

// Counts the step on machine m for one node instance of t tasks, as release_machines gives
// it back: one initiator of the step's class and one step on the machine, t tasks on the
// machine, the step and its owners.
void countOnMachine(cmStep* step, cmMachine* m, int t, int i) {
  const string cls = step->className();
  m->lockMachine(kStartExt);
  dprintfx(D_FULLDEBUG | D_NEGOTIATE, "mach_list[%d] = %s added to node\n", i, m->name().c_str());
  RunClassRec* rc = m->runClass(cls);
  if (rc == nullptr) {
    m->unlockMachine(kStartExt);
    string why;
    why.sprintf("Server run class record not found for step %s", step->id().c_str());
    qvexcept(why.c_str(), __FILE__, __LINE__);
    return;
  }
  rc->used++;
  m->tasks_running += t;
  m->steps_running++;
  if (step->takesMachinesAlone()) m->exclusive_use = 1;
  m->setFlag(cmMachine::TOOK_STEP);
  step->task_count += t;
  for (AccountRec* r : {static_cast<AccountRec*>(step->class_rec), static_cast<AccountRec*>(step->user_rec),
                        static_cast<AccountRec*>(step->group_rec)})
    if (r != nullptr) r->cur_total_tasks += t;
  if (step->user_class_rec != nullptr) step->user_class_rec->cur_total_tasks += t;
  dprintfx(D_FULLDEBUG, "(%d) %s (%s)\n", i, m->name().c_str(),
           step->nodeUsage == Step::NOT_SHARED ? "NOT SHARED" : "SHARED");
  dprintfx(D_FULLDEBUG | D_NEGOTIATE,
           "Runclass count %d, machine steps running %d, machine tasks running %d, runclass initiators available %d\n",
           int(rc->used), int(m->steps_running), int(m->tasks_running), rc->max - int(rc->used));
  m->unlockMachine(kStartExt);
}

// Puts the node's instances on their machines: each gets its machine usage of the node, an
// entry in the step's assigned machines and its status record.
void assignNode(cmStep* step, Node* node, const std::vector<cmMachine*>& list) {
  for (size_t i = 0; i < list.size(); i++) {
    cmMachine* m = list[i];
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", kAssignToMach, m->name().c_str());
    m->lockMachine(kAssignToMach);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", kAssignToMach, m->name().c_str());
    node->addMachine(m->name().c_str());
    if (step->run_mach.size() <= static_cast<size_t>(step->run_mach_count))
      step->run_mach.resize(step->run_mach_count + 1);
    step->run_mach[step->run_mach_count++] = m;
    step->addMachineStatus(m->name().c_str());
    dprintfx(D_FULLDEBUG | D_NEGOTIATE, "Machine %s assigned to step %s as machine %d, not shared = %d\n",
             m->name().c_str(), step->id().c_str(), static_cast<int>(i), step->nodeUsage == Step::NOT_SHARED ? 1 : 0);
    m->unlockMachine(kAssignToMach);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", kAssignToMach, m->name().c_str());
  }
}

// The named adapters of one node's machines, checked as the assignment would record them:
// each must exist on its machine and be physical, and a user-space usage needs a switch
// adapter. adapterIndex moves past the node's entries.
int checkNamedAdapters(const std::vector<cmMachine*>& list, Node* node, size_t* adapterIndex, size_t u,
                       const StartCommand::AdapterLists& l) {
  const int t = tasksPerInstance(node);
  for (cmMachine* m : list) {
    for (size_t k = 0; k < u * t && *adapterIndex < l.adapters.size(); k++, (*adapterIndex)++) {
      const size_t at = *adapterIndex;
      QvAdapter* a = m->get_adapter(l.adapters[at]);
      if (a == nullptr) {
        dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n", l.adapters[at].c_str(), nameOf(m));
        return StartCommand::API_NO_ADAPTER;
      }
      if (a->isA(QV_ADAPTER_MANAGER)) {
        dprintfx(D_ALWAYS,
                 "Adapter %s on machine %s is not a physical adapter.  Only physical adapters can be assigned to a "
                 "step\n",
                 l.adapters[at].c_str(), nameOf(m));
        return StartCommand::API_NO_ADAPTER;
      }
      if (at < l.modes.size() && l.modes[at] == "US" && !a->isA(QV_ADAPTER_SWITCH)) {
        dprintfx(D_ALWAYS, "Non-switch adapter requested\n");
        return StartCommand::API_BAD_MODE;
      }
    }
  }
  return 0;
}

// Books the named entries of one node's machines from index first on: each task's u
// usages, with the instance number k mod u, the protocol, IP unless the mode is "US", and in
// user space the named window and memory. The bookings join the step's windows. 0, or
// API_REQ_NOT_MET when an adapter refuses one (what was booked stays with the step until the
// caller gives it back).
int bookNamedAdapters(cmStep* step, const std::vector<cmMachine*>& list, Node* node, size_t first, size_t u,
                      const StartCommand::AdapterLists& l) {
  const int t = tasksPerInstance(node);
  const int mpl = step->mpl_id > 0 ? step->mpl_id : 0;
  size_t at = first;
  dprintfx(D_FULLDEBUG,
           "Processing %d node instances, %d tasks per node instance, each task using %d adapter usages, starting "
           "with %d\n",
           static_cast<int>(list.size()), t, static_cast<int>(u), static_cast<int>(first));
  for (cmMachine* m : list) {
    for (size_t k = 0; k < u * t && at < l.adapters.size(); k++, at++) {
      auto* a = dynamic_cast<QvAdapter*>(m->get_adapter(l.adapters[at]));
      if (a == nullptr) return StartCommand::API_NO_ADAPTER;  // checked before; the list changed meanwhile
      const string protocol = at < l.protocols.size() ? l.protocols[at] : string();
      const bool ip = !(at < l.modes.size() && l.modes[at] == "US");
      const int window = at < l.windows.size() ? l.windows[at] : -1;
      const uint64_t memory = at < l.memory.size() ? l.memory[at] : 0;
      const int instance = static_cast<int>(k % u);
      dprintfx(D_FULLDEBUG,
               "%s: %s: Device = %s, Protocol = %s, Subsystem = %s, Window = %d, Memory = %llu, instance = %d\n",
               "assign_step_ext", a->adapterName().c_str(), l.adapters[at].c_str(), protocol.c_str(), ip ? "IP" : "US",
               window, static_cast<unsigned long long>(memory), instance);
      QvError* why = nullptr;
      QvAdapterUsage* usage = a->bookNamed(protocol, ip, window, memory, instance, mpl, &why);
      if (usage == nullptr) {
        dprintfx(D_ALWAYS, "Adapter %s on machine %s cannot take the usage named for step %s.\n",
                 l.adapters[at].c_str(), nameOf(m), step->id().c_str());
        if (why != nullptr) why->explain(0);
        delete why;
        return StartCommand::API_REQ_NOT_MET;
      }
      a->get_ref("cmStep::windows");
      step->windows.push_back(cmStep::WindowBooking{m, a, usage});  // keeps bookNamed()'s reference
      note_window_usage(step, m, a, *usage);
      string text;
      dprintfx(D_FULLDEBUG, "%s\n", usage->to_string(text).c_str());
    }
  }
  return StartCommand::API_OK;
}

// Books the node's CPUs on each machine of its list, as the internal schedulers' placement
// does: every machine takes the tasks of the instances it was named for. A machine that
// cannot give them fails the start (API_REQ_NOT_MET) rather than starting the step on CPUs
// another step holds; what was booked stays with the step until the caller gives it back.
int bookNodeCpus(cmStep* step, Node* node, const std::vector<cmMachine*>& list) {
  const int t = tasksPerInstance(node);
  for (const auto& [m, n] : machine_tally(list)) {
    m->lockMachine(kAssignToMach);
    string why;
    const bool fits = cpus_fit(m, step, node, why, n * t);
    if (fits) book_cpus(step, m, node, n * t);
    m->unlockMachine(kAssignToMach);
    if (!fits) {
      dprintfx(D_ALWAYS, "CPUs of step %s cannot be assigned: %s\n", step->id().c_str(), why.c_str());
      return StartCommand::API_REQ_NOT_MET;
    }
  }
  return StartCommand::API_OK;
}

}  // namespace

StartCommand::~StartCommand() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

void StartCommand::do_command() {
  dprintfx(D_FULLDEBUG, "Got Start command\n");
  StartParms* p = new StartParms;
  p->get_ref(__PRETTY_FUNCTION__);
  const int decoded = decodeRequest(p);
  dprintfx(D_FULLDEBUG, "After route of StartParms\n");
  if (!decoded) {
    dprintfx(D_ALWAYS, "Error found processing Start command\n");
    p->rel_ref(__PRETTY_FUNCTION__);
    status_ = reply(API_INIT_FAILED);
    return;
  }
  cm* c = cm::thecm;
  if (c == nullptr || !c->external_scheduler()) {
    dprintfx(D_ALWAYS, "Internal scheduler on, can't start job.\n");
    p->rel_ref(__PRETTY_FUNCTION__);
    status_ = reply(API_INTERNAL_SCHEDULER);
    return;
  }
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "%s not an adminstrator, job start command rejected.\n", requesterText());
    p->rel_ref(__PRETTY_FUNCTION__);
    status_ = reply(API_NOT_ADMIN);
    return;
  }
  const string stepId = p->stepId;
  const std::vector<string> machineNames = p->machineList;
  AdapterLists lists{p->adapterList, p->protocolList, p->modeList, p->windowList, p->memoryList};
  p->rel_ref(__PRETTY_FUNCTION__);
  dprintfx(D_FULLDEBUG, "Received Start Command for step %s\n", stepId.c_str());

  cmStep* s = c->findStep(stepId);
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "Step %s not found by Start command.\n", stepId.c_str());
    status_ = reply(API_NO_STEP);
    return;
  }
  cm::QueuesHold hold(*c, "StartCommand::do_command");
  Step::writeLock(s, "virtual void StartCommand::do_command()");
  int result = API_OK;
  const int state = s->state();
  // An idle step must be counted as queued. A preempted one waits in its preempted queue, which
  // reassign_step checks: one re-learned as preempted after a restart was never counted as
  // queued, and would otherwise never be resumed.
  const bool queued = (s->queue_flags & cmStep::COUNTED_QUEUED) != 0 || state == STATE_PREEMPTED;
  if (!queued || (state != STATE_IDLE && state != STATE_PREEMPTED)) {
    dprintfx(D_ALWAYS, "Step %s is not in a valid state to be started.\n", stepId.c_str());
    result = API_BAD_STATE;
  } else if (s->type == Step::GRIDFRAME) {
    // An external start gives machines, never the partition a Gridframe step runs on.
    dprintfx(D_ALWAYS, "Step %s is a Gridframe step: %s Start command rejected.\n", stepId.c_str(),
             kGridframeBackfillOnly);
    result = API_REQ_NOT_MET;
  } else if (state == STATE_PREEMPTED) {
    // A preempted step resumes where it ran: its own machines are tested, not the request's.
    std::vector<cmMachine*> accepted;
    for (cmMachine* m : s->run_mach) {
      if (m == nullptr) continue;
      result = check_mach_locked(s, m, &accepted);
      if (result != API_OK) break;
    }
    if (result == API_OK) result = start_step_ext(s, accepted, lists);
  } else {
    std::vector<cmMachine*> accepted;
    for (const string& name : machineNames) {
      Machine* found = Machine::find_machine(name.c_str());
      auto* m = dynamic_cast<cmMachine*>(found);
      if (m == nullptr) {
        if (found != nullptr) found->rel_ref(__PRETTY_FUNCTION__);
        dprintfx(D_ALWAYS, "Cannot find machine %s.\n", name.c_str());
        result = API_MACHINE_UNAVAILABLE;
        break;
      }
      result = check_mach_locked(s, m, &accepted);
      m->rel_ref(__PRETTY_FUNCTION__);  // the machine registry keeps the record
      if (result != API_OK) break;
    }
    if (result == API_OK) {
      for (size_t k = 0; k < lists.adapters.size(); k++)
        dprintfx(D_FULLDEBUG, "Device = %s, Protocol = %s, Subsystem = %s, window = %d, Memory = %llu\n",
                 lists.adapters[k].c_str(), k < lists.protocols.size() ? lists.protocols[k].c_str() : "",
                 k < lists.modes.size() ? lists.modes[k].c_str() : "", k < lists.windows.size() ? lists.windows[k] : -1,
                 static_cast<unsigned long long>(k < lists.memory.size() ? lists.memory[k] : 0));
      result = start_step_ext(s, accepted, lists);
      if (result == API_OK && s->nodes.count() > 0) {
        c->start_step(s);
        if (s->state() == STATE_PENDING) {
          dprintfx(D_FULLDEBUG, "Started step %s\n", stepId.c_str());
        } else {
          // start_step gave the machines back (no job key was free).
          dprintfx(D_ALWAYS, "%s: Cannot start step %s.  rc = %d\n", kStartExt, stepId.c_str(), API_LIST_ERROR);
          result = API_LIST_ERROR;
        }
      }
    }
  }
  Step::unlock(s, "virtual void StartCommand::do_command()");
  hold.release();
  s->rel_ref(__PRETTY_FUNCTION__);
  status_ = reply(result);
  if (!status_) dprintfx(D_ALWAYS, "Error sending ack for Start command.\n");
}

int StartCommand::check_mach_locked(cmStep* step, cmMachine* m, std::vector<cmMachine*>* accepted) {
  const char* me = "virtual void StartCommand::do_command()";
  dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", me, m->name().c_str());
  m->lockMachine(me);
  dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", me, m->name().c_str());
  const int result = check_mach(step, m, accepted);
  m->unlockMachine(me);
  dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", me, m->name().c_str());
  return result;
}

int StartCommand::check_mach(cmStep* step, cmMachine* m, std::vector<cmMachine*>* accepted) {
  if (!m->hasFlag(cmMachine::ON_SERVERPATH)) {
    dprintfx(D_ALWAYS, "Machine %s not available.\n", m->name().c_str());
    return API_MACHINE_UNAVAILABLE;
  }
  const string cls = step->className();
  RunClassRec* rc = m->runClass(cls);
  if (rc == nullptr) {
    dprintfx(D_ALWAYS, "Run class %s not found on machine %s.\n", cls.c_str(), m->name().c_str());
    return API_NO_INITIATOR;
  }
  if (rc->used >= rc->max) {
    dprintfx(D_ALWAYS, "count %d max_count %d.\n", int(rc->used), rc->max);
    dprintfx(D_ALWAYS, "Initiator for class %s not available on machine %s.\n", cls.c_str(), m->name().c_str());
    return API_NO_INITIATOR;
  }
  dprintfx(D_FULLDEBUG, "machine:%s class: %s starter_inuse=%d\n", m->name().c_str(), cls.c_str(), int(rc->used));
  // The statement is built in a string of the text's own length: a requirement of any size
  // is judged whole. A step that names its machines (a host list) is not judged by them.
  cm_judge::MachineJudgements judge(m);
  for (Node* n : step->nodes) {
    if (!step->host_list.empty()) break;
    if (judge.statement("REQUIREMENTS", n->requirements, step) != cm_judge::TRUE_) {
      dprintfx(D_ALWAYS, "Requirements not met on machine %s.\n", m->name().c_str());
      return API_REQ_NOT_MET;
    }
  }
  int inUse = 0;
  for (const RunClassRec& r : m->run_classes) inUse += r.used;
  if (inUse >= m->max_starters) {
    dprintfx(D_ALWAYS, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", m->name().c_str(), inUse,
             m->max_starters);
    return API_MACHINE_UNAVAILABLE;
  }
  accepted->push_back(m);
  return API_OK;
}

namespace {

// The verification of an external scheduler's machine list (StartCommand::verifyUsage), in its
// order: each stage answers API_OK, or the list's first fault.

// The least and most tasks and node instances the step's node requirements take.
struct TaskBounds {
  int minTasks = 0, maxTasks = 0, minInstances = 0, maxInstances = 0;
};

TaskBounds taskBounds(cmStep* step) {
  TaskBounds b;
  for (Node* node : step->nodes) {
    const int t = tasksPerInstance(node);
    b.minTasks += node->minInstances * t;
    b.maxTasks += node->maxInstances * t;
    b.minInstances += node->minInstances;
    b.maxInstances += node->maxInstances;
  }
  return b;
}

// 1. Task bounds: the list holds the step's tasks, between their least and their most.
int verifyTaskBounds(size_t n, const TaskBounds& b) {
  if (static_cast<long long>(n) < b.minTasks || static_cast<long long>(n) > b.maxTasks) {
    dprintfx(D_FULLDEBUG, "%s: Min tasks=%d, Machine List Size=%d, Max tasks=%d\n", kVerify, b.minTasks,
             static_cast<int>(n), b.maxTasks);
    return StartCommand::API_BAD_TASK_LIST;
  }
  return StartCommand::API_OK;
}

// 2 and 3. The grouping of each node instance's tasks; every entry walked gets the adapter
// test.
int verifyTaskGrouping(cmStep* step, const std::vector<cmMachine*>& machines, size_t u,
                       const StartCommand::AdapterLists& l, const TaskBounds& b) {
  const size_t n = machines.size();
  const int blocking = step->stepVars().blocking;
  if (blocking == StepVars::UNSPECIFIED) {
    std::set<const cmMachine*> seen;
    for (size_t q = 0; q < n; q++) {
      if (q > 0 && machines[q] != machines[q - 1] && seen.count(machines[q]) != 0) {
        dprintfx(D_ALWAYS, "%s: Out of order node %s (follows %s)\n", kVerify, nameOf(machines[q]),
                 nameOf(machines[q - 1]));
        return StartCommand::API_OUT_OF_ORDER;
      }
      seen.insert(machines[q]);
    }
    const int distinct = static_cast<int>(seen.size());
    if (distinct < b.minInstances || distinct > b.maxInstances) {
      dprintfx(D_ALWAYS, "%s: Min node instances=%d, Node list size=%d, Max node instances=%d\n", kVerify,
               b.minInstances, distinct, b.maxInstances);
      return StartCommand::API_BAD_TASK_LIST;
    }
  }
  if (blocking != StepVars::UNLIMITED) {
    size_t p = 0;
    for (Node* node : step->nodes) {
      const int width = blocking == StepVars::UNSPECIFIED ? tasksPerInstance(node) : step->stepVars().blockingFactor;
      for (int inst = 0; inst < node->maxInstances && p < n; inst++) {
        if (blocking == StepVars::UNSPECIFIED && p > 0 && machines[p] == machines[p - 1]) {
          dprintfx(D_ALWAYS, "%s: Machine %s assigned to node after  %s\n", kVerify, nameOf(machines[p]),
                   nameOf(machines[p - 1]));
          return StartCommand::API_BAD_TASK_LIST;
        }
        if (int rc = instanceEntries(machines, p, width > 0 ? width : 1)) return rc;
        for (int k = 0; k < width && p < n; k++, p++)
          if (int rc = adaptersOfEntry(machines, p, u, l.adapters)) return rc;
      }
    }
  } else {
    for (size_t q = 0; q < n; q++)
      if (int rc = adaptersOfEntry(machines, q, u, l.adapters)) return rc;
  }
  return StartCommand::API_OK;
}

// 5. Adapter service: user-space requirements are judged at the Average level (the external
// scheduler chose the windows), and every requirement keeps its own level afterwards.
int verifyAdapterService(cmStep* step, const std::vector<cmMachine*>& machines) {
  const size_t n = machines.size();
  cm* c = cm::thecm;
  Scheduler* sched = c != nullptr ? c->scheduler() : nullptr;
  size_t r = 0;
  for (Node* node : step->nodes) {
    std::vector<cmMachine*> list;
    for (int inst = 0; inst < node->maxInstances && r < n; inst++, r += tasksPerInstance(node)) {
      dprintfx(D_FULLDEBUG | D_NEGOTIATE, "%s tmp_run_list:mach_list[%d] = %s added to node\n", kVerify,
               static_cast<int>(r), nameOf(machines[r]));
      list.push_back(machines[r]);
    }
    std::vector<int> levels;
    bool changed = false;
    for (AdapterReq* req : step->adapterReqs) {
      levels.push_back(req->level);
      if (req->usage == AdapterReq::US && req->level != 1) {
        req->level = 1;
        changed = true;
      }
    }
    if (changed) dprintfx(D_FULLDEBUG, "One or more network statements was changed to AVERAGE\n");
    int rc = StartCommand::API_OK;
    if (step->adapterReqs.count() > 0 && sched != nullptr) {
      for (cmMachine* m : list) {
        m->lockMachine(kVerify);
        const bool served = sched->check_adapter_usage(step, m, node, QvAdapter::NOW, 0);
        m->unlockMachine(kVerify);
        if (!served) {
          rc = StartCommand::API_REQ_NOT_MET;
          break;
        }
      }
    }
    if (changed) {
      dprintfx(D_ALWAYS,
               "COMM_LEVEL of network statements in %s was forced to AVERAGE because external scheduler is active\n",
               step->id().c_str());
      for (int i = 0; i < step->adapterReqs.count(); i++) step->adapterReqs.at(i)->level = levels[i];
    }
    if (rc != StartCommand::API_OK) {
      dprintfx(D_ALWAYS, "%s: Adapter check returns API_REQ_NOT_MET \n", step->id().c_str());
      return rc;
    }
  }
  return StartCommand::API_OK;
}

// 6 and 7. Protocols and modes: every task's windows name the same protocols, each a known
// one of one mode (US or IP), MPI_ZCOM and PVM each alone.
int verifyProtocols(cmStep* step, size_t n, size_t u, const StartCommand::AdapterLists& l) {
  if (l.protocols.empty()) {
    dprintfx(D_ALWAYS, "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n",
             step->id().c_str());
    return StartCommand::API_OK;
  }
  dprintfx(D_FULLDEBUG, "%s: Protocols = %d, Machines = %d\n", step->id().c_str(), static_cast<int>(l.protocols.size()),
           static_cast<int>(n));
  if (u == 0 || l.protocols.size() % u != 0) return StartCommand::API_BAD_PROTOCOL_COUNT;
  for (size_t k = 1; k < l.protocols.size() / u; k++) {
    for (size_t j = 0; j < u; j++) {
      if (l.protocols[k * u + j] != l.protocols[j]) {
        dprintfx(D_ALWAYS, "Window %d on task %d has protocol %s but previous tasks had protocol %s.\n",
                 static_cast<int>(j), static_cast<int>(k), l.protocols[k * u + j].c_str(), l.protocols[j].c_str());
        return StartCommand::API_LIST_ERROR;
      }
    }
  }
  string slots[4];
  bool set[4] = {false, false, false, false};
  for (size_t m = 0; m < l.protocols.size(); m++) {
    int slot = -1;
    for (int k = 0; k < 4 && slot < 0; k++)
      if (strcasecmp(l.protocols[m].c_str(), kProtocols[k]) == 0) slot = k;
    if (slot < 0) return StartCommand::API_UNKNOWN_PROTOCOL;
    const string mode = m < l.modes.size() ? l.modes[m] : string("");
    if (!set[slot]) {
      slots[slot] = mode;
      set[slot] = true;
    } else if (slots[slot] != mode) {
      dprintfx(D_ALWAYS, "The protocol for %s communication is specified as both IP and User\n",
               l.protocols[m].c_str());
      return StartCommand::API_MIXED_MODES;
    }
  }
  const int setCount = set[0] + set[1] + set[2] + set[3];
  if (set[kMpiZcom] && setCount > 1) {
    dprintfx(D_ALWAYS, "MPI_ZCOM cannot be specified with any other protocol\n");
    return StartCommand::API_PROTOCOL_NOT_ALONE;
  }
  if (set[kPvm] && setCount > 1) {
    dprintfx(D_ALWAYS, "PVM cannot be specified with any other protocol\n");
    return StartCommand::API_PROTOCOL_NOT_ALONE;
  }
  for (int k = 0; k < 4; k++) {
    if (set[k] && strcasecmp(slots[k].c_str(), "US") != 0 && strcasecmp(slots[k].c_str(), "IP") != 0) {
      dprintfx(D_ALWAYS, "%s is an unrecognized protocol\n", slots[k].c_str());
      return StartCommand::API_BAD_MODE;
    }
  }
  dprintfx(D_ALWAYS, "%s successful\n", kVerify);
  return StartCommand::API_OK;
}

}  // namespace

int StartCommand::verifyUsage(cmStep* step, const std::vector<cmMachine*>& machines, const AdapterLists& l) {
  const size_t n = machines.size();
  const size_t u = n == 0 ? 0 : l.adapters.size() / n;
  const TaskBounds b = taskBounds(step);
  if (int rc = verifyTaskBounds(n, b)) return rc;
  if (int rc = verifyTaskGrouping(step, machines, u, l, b)) return rc;
  if (int rc = verifyAdapterService(step, machines)) return rc;
  return verifyProtocols(step, n, u, l);
}

int StartCommand::start_step_ext(cmStep* step, const std::vector<cmMachine*>& machines, const AdapterLists& l) {
  dprintfx(D_FULLDEBUG, "%s: %s\n", kStartExt, step->id().c_str());
  // A preempted step is resumed where it is; it is not started again.
  if (step->state() == STATE_PREEMPTED) return reassign_step(step);
  if (step->nodes.count() == 0) return API_OK;
  const size_t u = machines.empty() ? 0 : l.adapters.size() / machines.size();
  if (int rc = verifyUsage(step, machines, l)) return rc;
  cm* c = cm::thecm;
  int result = API_OK;
  size_t i = 0, adapterIndex = 0;
  std::vector<std::pair<Node*, cmMachine*>> assigned;
  for (Node* node : step->nodes) {
    const int t = tasksPerInstance(node);
    std::vector<cmMachine*> list;
    for (int inst = 0; inst < node->maxInstances && i < machines.size(); inst++, i += t) {
      list.push_back(machines[i]);
      countOnMachine(step, machines[i], t, static_cast<int>(i));
    }
    assignNode(step, node, list);
    for (cmMachine* m : list) assigned.emplace_back(node, m);
    result = bookNodeCpus(step, node, list);
    if (result != API_OK) break;
    if (u != 0) {
      // The named adapters are checked first, then each entry is booked as named; a booking
      // an adapter refuses fails the start rather than starting the step without it.
      const size_t first = adapterIndex;
      result = checkNamedAdapters(list, node, &adapterIndex, u, l);
      if (result == API_OK) result = bookNamedAdapters(step, list, node, first, u, l);
    }
    if (result != API_OK) break;
  }
  if (result != API_OK) {
    dprintfx(D_ALWAYS, "%s: Cannot start step %s.  rc = %d\n", kStartExt, step->id().c_str(), result);
    release_adapter_windows(step, nullptr);
    // What was counted and assigned goes back: the step stays as it was. release_machines
    // reads the tasks from the machine usages and drops the first node's; the step was Idle,
    // so every usage left is one made here.
    if (c != nullptr) c->release_machines(step);
    for (auto& [node, m] : assigned) node->removeMachine(m->name().c_str());
    return result;
  }
  step->refreshMachineList();
  if (!machines.empty()) step->first_machine = machines[0];
  return API_OK;
}

// The caller holds "Update Queues".
int StartCommand::reassign_step(cmStep* step) {
  cm* c = cm::thecm;
  // The lookup hands back a reference of its own.
  cmStep* found = c != nullptr ? c->systempreemptedpath.find(step) : nullptr;
  if (found != nullptr) found->rel_ref(QV_FUNC_NAME);
  if (found != step) {
    dprintfx(D_ALWAYS,
             " could not find step %s on system preempted steps queue. Request to restart step will be ignored\n",
             step->id().c_str());
    return API_NO_STEP;
  }
  // The preemption gave back its CPUs: its machines must have them again, or it stays
  // preempted where it is.
  string why;
  if (!preempted_cpus_fit(step, why)) {
    dprintfx(D_ALWAYS, "%s: Cannot resume step %s: %s\n", kStartExt, step->id().c_str(), why.c_str());
    return API_REQ_NOT_MET;
  }
  // The preemption kept the step's adapter windows and consumable resources (only its
  // initiators, tasks, steps and CPUs went back), so they are neither tested nor booked again.
  if (step->adapterReqs.count() == 0)
    dprintfx(D_ALWAYS, "%s: No adapter resources need to be assigned. \n", step->id().c_str());
  else
    dprintfx(D_FULLDEBUG, "%s: the step kept its adapter windows while preempted\n", step->id().c_str());
  step->mpl_id = 0;
  // Its machine counts come back once (what preempt_used_resources gave), the leaving of the
  // preempted queues gives back the starters its machines kept as preempted, and the resume
  // order goes to its schedd.
  step->resume();
  for (cmMachine* m : step->run_mach) {
    if (m == nullptr) continue;
    m->lockMachine(kStartExt);
    dprintfx(D_FULLDEBUG | D_NEGOTIATE, "Machine %s reassigned to step %s with %d processors\n", m->name().c_str(),
             step->id().c_str(), step->tasksOn(m));
    dprintfx(D_FULLDEBUG | D_NEGOTIATE,
             "int(cm_machine->steps_running) %d, int(cm_machine->tasks_running) %d, preempted initiators %d\n",
             int(m->steps_running), int(m->tasks_running), m->preempt_count);
    m->unlockMachine(kStartExt);
  }
  return API_OK;
}

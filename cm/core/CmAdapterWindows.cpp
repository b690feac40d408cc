#include "cm/core/CmAdapterWindows.h"

#include <vector>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "qvapi/base/QvError.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/machine/StepSwitchTables.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"

// Switch windows travel with the machine's status to the schedd, which builds the step's
// switch tables from them.
void note_window_usage(cmStep* step, cmMachine* machine, QvAdapter* a, const QvAdapterUsage& u) {
  auto* sw = dynamic_cast<QvSwitchAdapter*>(a);
  Status* st = step->machineStatus(machine->name().c_str());
  if (sw == nullptr || st == nullptr || u.windowIds.empty()) return;
  QvWindowUsage w;
  w.adapter = a->adapterName();
  w.protocol = u.protocol;
  w.networkId = sw->networkId();
  w.logicalId = sw->logicalId();
  w.tasks = u.tasks;
  w.windows = u.windowIds;
  addWindowUsage(*st, w);
}

namespace {

// The index of node among the step's node requirements; without a node named, of the first
// that lists machine (0 when none does).
int nodeIndex(const cmStep* step, const cmMachine* machine, const Node* node) {
  for (int i = 0; i < step->nodes.count(); i++) {
    const Node* n = step->nodes.at(i);
    if (node != nullptr ? n == node : n != nullptr && n->machineUsage(machine->name().c_str()) != nullptr) return i;
  }
  return 0;
}

// A parallel step that names no adapter still talks over the machine's IP interface: the
// adapter whose interface name is the machine's name (for a host-list step, the host-list
// entry of the node requirement the machine serves), with the shared IP requirement req that
// uses it; null when the machine has no such adapter.
QvAdapter* generated_ip_adapter(const cmStep* step, cmMachine* machine, const Node* node, AdapterReq& req) {
  const int index = nodeIndex(step, machine, node);
  const string ifname = step->host_list.empty()                               ? machine->name()
                        : static_cast<size_t>(index) < step->host_list.size() ? step->host_list[index]
                                                                              : string();
  QvAdapter* a = ifname.length() > 0 ? machine->get_adapter_by_ifname(ifname) : nullptr;
  if (a == nullptr) return nullptr;
  req.network = a->adapterName();
  req.protocol = "NOT SPECIFIED";
  req.sharing = AdapterReq::SHARED;
  req.usage = AdapterReq::IP;
  return a;
}

// The generated IP adapter is booked once per task there, up to the first refusal. The number
// booked.
int book_generated_ip(cmStep* step, cmMachine* machine, const Node* node, int tasks, int mpl) {
  AdapterReq req;
  QvAdapter* a = generated_ip_adapter(step, machine, node, req);
  if (a == nullptr) return 0;
  int booked = 0;
  for (int i = 0; i < tasks; i++) {
    QvError* why = nullptr;
    QvAdapterUsage* u = a->book(req, 1, mpl, &why);
    if (u == nullptr) {
      dprintfx(D_ALWAYS, "Adapter %s of machine %s cannot take a shared IP use of step %s.\n", a->adapterName().c_str(),
               machine->name().c_str(), step->id().c_str());
      if (why != nullptr) why->explain(0);
      delete why;
      break;
    }
    a->get_ref("cmStep::windows");
    step->windows.push_back(cmStep::WindowBooking{machine, a, u});  // keeps book()'s reference on u
    booked++;
  }
  dprintfx(D_NEGOTIATE, "Adapter req't generated for step %s; adding adapter, Shared, IP, protocol %s, tasks %d\n",
           step->id().c_str(), req.protocol.c_str(), tasks);
  return booked;
}

// The tasks a booking of the step on a machine counts: its share there when one is named, else
// the node's tasks per instance.
int bookedTasks(const cmStep* step, const Node* node, int share) {
  return share > 0                                     ? share
         : node != nullptr && node->initiatorCount > 0 ? node->initiatorCount
                                                       : step->tasksPerMachine();
}

// An adapter of the machine that may take a booking of req: one that has not failed and that
// req names.
QvAdapter* bookable(Context* c, const AdapterReq& req) {
  auto* a = dynamic_cast<QvAdapter*>(c);
  if (a == nullptr || a->failure() != 0 || !a->matches(req)) return nullptr;
  return a;
}

}  // namespace

int book_adapter_windows(cmStep* step, cmMachine* machine, const Node* node, int share) {
  if (step == nullptr || machine == nullptr) return 0;
  const int mpl = step->mpl_id > 0 ? step->mpl_id : 0;
  const int tasks = bookedTasks(step, node, share);
  if (step->adapterReqs.count() == 0)
    return step->type == Step::PARALLEL ? book_generated_ip(step, machine, node, tasks, mpl) : 0;
  int booked = 0;
  for (AdapterReq* req : step->adapterReqs) {
    if (req == nullptr) continue;
    dprintfx(D_NEGOTIATE, "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n",
             step->id().c_str(), req->sharing == AdapterReq::NOT_SHARED, req->usage == AdapterReq::US,
             req->protocol.c_str(), tasks);
    QvError* why = nullptr;
    bool done = false;
    for (Context* c : machine->adapters()) {
      QvAdapter* a = bookable(c, *req);
      if (a == nullptr) continue;
      QvError* refused = nullptr;
      QvAdapterUsage* u = a->book(*req, tasks, mpl, &refused);
      if (u == nullptr) {
        if (refused != nullptr) {
          delete why;
          why = refused;
        }
        continue;
      }
      a->get_ref("cmStep::windows");
      step->windows.push_back(cmStep::WindowBooking{machine, a, u});  // keeps book()'s reference on u
      note_window_usage(step, machine, a, *u);
      booked++;
      done = true;
      break;
    }
    if (!done) {
      dprintfx(D_ALWAYS, "Adapter requirement %s of step %s is not booked on machine %s.\n", req->format().c_str(),
               step->id().c_str(), machine->name().c_str());
      if (why != nullptr) why->explain(0);
    }
    delete why;
  }
  return booked;
}

int plan_adapter_windows(const cmStep* step, cmMachine* machine, const Node* node, int share) {
  if (step == nullptr || machine == nullptr) return 0;
  const int mpl = step->mpl_id > 0 ? step->mpl_id : 0;
  const int tasks = bookedTasks(step, node, share);
  int planned = 0;
  if (step->adapterReqs.count() == 0) {
    AdapterReq req;
    QvAdapter* a = step->type == Step::PARALLEL ? generated_ip_adapter(step, machine, node, req) : nullptr;
    QvAdapterUsage u;
    if (a == nullptr || !a->plannedUsage(req, 1, mpl, u)) return 0;
    for (; planned < tasks && a->testScheduleWithRequirements(u); planned++) a->increaseRequirement(u);
    return planned;
  }
  for (AdapterReq* req : step->adapterReqs) {
    if (req == nullptr) continue;
    for (Context* c : machine->adapters()) {
      // A manager refuses every booking (it is no physical adapter).
      QvAdapter* a = bookable(c, *req);
      if (a != nullptr && a->isA(QV_ADAPTER_MANAGER)) a = nullptr;
      QvAdapterUsage u;
      if (a == nullptr || !a->plannedUsage(*req, tasks, mpl, u) || !a->testScheduleWithRequirements(u)) continue;
      a->increaseRequirement(u);
      planned++;
      break;
    }
  }
  return planned;
}

int rebook_recorded_windows(cmStep* step, cmMachine* machine) {
  if (step == nullptr || machine == nullptr) return -1;
  Status* st = step->machineStatus(machine->name().c_str());
  if (st == nullptr || st->windowUsages().empty()) return -1;
  const std::vector<string> recorded = st->windowUsages();
  const std::vector<QvWindowUsage> usages = windowUsagesOf(*st);
  release_adapter_windows(step, machine);  // a second report replaces the first's bookings
  const int mpl = step->mpl_id > 0 ? step->mpl_id : 0;
  int booked = 0;
  for (const QvWindowUsage& w : usages) {
    auto* a = dynamic_cast<QvAdapter*>(machine->get_adapter(w.adapter));
    if (a == nullptr) {
      dprintfx(D_ALWAYS, "Adapter %s recorded for step %s is not on machine %s; its windows are not booked.\n",
               w.adapter.c_str(), step->id().c_str(), machine->name().c_str());
      continue;
    }
    for (size_t i = 0; i < w.windows.size(); i++) {
      QvError* why = nullptr;
      QvAdapterUsage* u = a->bookNamed(w.protocol, false, w.windows[i], 0, static_cast<int>(i), mpl, &why);
      if (u == nullptr) {
        dprintfx(D_ALWAYS, "Window %d of adapter %s recorded for step %s on machine %s is not booked again.\n",
                 w.windows[i], w.adapter.c_str(), step->id().c_str(), machine->name().c_str());
        if (why != nullptr) why->explain(0);
        delete why;
        continue;
      }
      a->get_ref("cmStep::windows");
      step->windows.push_back(cmStep::WindowBooking{machine, a, u});  // keeps bookNamed()'s reference
      booked++;
    }
  }
  // The status keeps what it recorded (the switch tables are built from it).
  st->setWindowUsages(recorded);
  dprintfx(D_NEGOTIATE, "Step %s booked %d recorded window(s) again on machine %s\n", step->id().c_str(), booked,
           machine->name().c_str());
  return booked;
}

int release_adapter_windows(cmStep* step, cmMachine* machine) {
  if (step == nullptr) return 0;
  int released = 0;
  std::vector<cmStep::WindowBooking> kept;
  for (cmStep::WindowBooking& b : step->windows) {
    if (machine != nullptr && b.machine != machine) {
      kept.push_back(b);
      continue;
    }
    if (b.adapter->unbook(b.usage) != 0)
      dprintfx(D_ALWAYS, "Window booking of step %s on machine %s was not found on its adapter\n", step->id().c_str(),
               b.machine != nullptr ? b.machine->name().c_str() : "?");
    if (Status* st = b.machine != nullptr ? step->machineStatus(b.machine->name().c_str()) : nullptr)
      st->setWindowUsages({});
    b.usage->rel_ref("cmStep::windows");
    b.adapter->rel_ref("cmStep::windows");
    released++;
  }
  step->windows = std::move(kept);
  return released;
}

int move_adapter_windows(cmStep* step, cmMachine* machine, int from, int to) {
  if (step == nullptr || machine == nullptr || from == to) return 0;
  int moved = 0;
  for (cmStep::WindowBooking& b : step->windows) {
    if (b.machine != machine || b.usage->mpl != from) continue;
    if (b.adapter->moveUsage(b.usage, to) != 0) {
      dprintfx(D_ALWAYS, "Window booking of step %s on machine %s was not found on its adapter\n", step->id().c_str(),
               machine->name().c_str());
      continue;
    }
    moved++;
  }
  return moved;
}

int adapter_windows_on(const cmStep* step, const cmMachine* machine) {
  if (step == nullptr) return 0;
  int n = 0;
  for (const cmStep::WindowBooking& b : step->windows) n += b.machine == machine;
  return n;
}

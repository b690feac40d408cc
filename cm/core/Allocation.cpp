/*
 * Carries reference-counted CPU and adapter usages from the resource-set check through a machine's
 * share to the machine usage of a node requirement, and keeps the sorted lists a placement search
 * works on. A share holds one reference for each non-null pointer in its two vectors, so whatever
 * adds or removes a pointer must take or give back a reference in the same operation. The three
 * list types share linkInOrder and freeChain and differ in their key. An Accumulator gathers
 * shares and slots by node requirement and frees them at its end.
 */
#include "cm/core/Allocation.h"

#include <algorithm>
#include <cstddef>

#include "cm/core/CmMachine.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/model/GfPartition.h"
#include "qvapi/model/MachineUsage.h"

namespace {

template <class T>
void holdAll(const std::vector<T*>& usages) {
  for (T* u : usages)
    if (u != nullptr) u->get_ref(nullptr);
}

template <class T>
void releaseAll(const std::vector<T*>& usages) {
  for (T* u : usages)
    if (u != nullptr) u->rel_ref(nullptr);
}

// Drops the first n entries of usages (references already passed on).
template <class T>
void dropFront(std::vector<T*>& usages, size_t n) {
  // The count is capped, so asking for more than is held empties the vector. No reference is
  // released here; the caller has already done that.
  usages.erase(usages.begin(), usages.begin() + static_cast<std::ptrdiff_t>(std::min(n, usages.size())));
}

// The machine's switch adapter of that name: one of its own adapters or one its adapter
// managers manage. Null when the machine has none (any more).
QvAdapter* switchAdapterNamed(const cmMachine* machine, const string& name) {
  if (machine == nullptr) return nullptr;
  // Name and kind must both fit: an ethernet adapter that bears the wanted name is no match.
  auto isIt = [&name](const QvAdapter* a) { return a->isA(QV_ADAPTER_SWITCH) != 0 && a->adapterName() == name; };
  for (Context* c : machine->adapters()) {
    auto* a = dynamic_cast<QvAdapter*>(c);
    if (a == nullptr) continue;
    if (isIt(a)) return a;
    QvAdapter* found = nullptr;
    if (auto* manager = dynamic_cast<QvAdapterManager*>(a)) {
      manager->traverse([&](QvAdapter* managed) {
        if (isIt(managed)) found = managed;
        // The answer tells the manager whether to go on, so the walk ends at the first match.
        return found == nullptr;
      });
    }
    if (found != nullptr) return found;
  }
  return nullptr;
}

// Links e into the singly linked list at *head after every element that precedes it
// (precedes(existing, e)), so equal keys keep their insertion order.
template <class T, class Precedes>
void linkInOrder(T* e, T** head, Precedes precedes) {
  // precedes must answer true for equal keys, or a new element would land before its equals. With
  // free counts 8, 4, 4 a new 4 passes all three and goes last, while a new 9 becomes the head
  // because 8 >= 9 fails.
  if (*head == nullptr || !precedes(*head, e)) {
    e->next = *head;
    *head = e;
    return;
  }
  T* at = *head;
  while (at->next != nullptr && precedes(at->next, e)) at = at->next;
  e->next = at->next;
  at->next = e;
}

// Frees e and every element after it.
template <class T>
void freeChain(T* e) {
  while (e != nullptr) {
    // Read before the delete, as e's fields are gone after it.
    T* after = e->next;
    delete e;
    e = after;
  }
}

}  // namespace

// Unlike assignment, copying takes max_tasks along.
Machine_Allocation::Machine_Allocation(const Machine_Allocation& other)
    : machine(other.machine),
      max_tasks(other.max_tasks),
      tasks(other.tasks),
      pref_level(other.pref_level),
      rset_instances(other.rset_instances),
      cpu_usages(other.cpu_usages),
      adapter_usages(other.adapter_usages) {
  holdAll(cpu_usages);
  holdAll(adapter_usages);
}

Machine_Allocation::~Machine_Allocation() {
  releaseAll(cpu_usages);
  releaseAll(adapter_usages);
}

Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& other) {
  if (this == &other) return *this;
  machine = other.machine;
  tasks = other.tasks;
  pref_level = other.pref_level;
  rset_instances = other.rset_instances;
  // The new references first: other may share usages with this one.
  holdAll(other.cpu_usages);
  holdAll(other.adapter_usages);
  releaseAll(cpu_usages);
  releaseAll(adapter_usages);
  cpu_usages = other.cpu_usages;
  adapter_usages = other.adapter_usages;
  return *this;
}

void Machine_Allocation::addUsages(const std::vector<CpuUsage*>& cpus, const std::vector<QvAdapterUsage*>& adapters,
                                   int instances, int prefLevel) {
  holdAll(cpus);
  holdAll(adapters);
  // Holding usages 0, 1 and adding 2, 3 gives 2, 3, 0, 1, so the latest check's usages are handed
  // out first. The instance count and level are replaced, not summed.
  cpu_usages.insert(cpu_usages.begin(), cpus.begin(), cpus.end());
  adapter_usages.insert(adapter_usages.begin(), adapters.begin(), adapters.end());
  rset_instances = instances;
  pref_level = prefLevel;
}

void Machine_Allocation::assignUsages(NodeMachineUsage* usage, int n) {
  if (usage == nullptr || n <= 0) return;
  const size_t count = static_cast<size_t>(n);
  // A share without CPU usages leaves those of the machine usage as they are; otherwise they are
  // replaced, not extended.
  if (!cpu_usages.empty()) {
    const size_t k = std::min(count, cpu_usages.size());
    usage->cpuUsages.clear();
    for (size_t i = 0; i < k; i++) {
      if (cpu_usages[i] == nullptr) continue;
      usage->cpuUsages.append(cpu_usages[i]);
      // Given up after the append, so that the usage is never without a holder in between.
      cpu_usages[i]->rel_ref(nullptr);
    }
    dropFront(cpu_usages, k);
  }
  if (!adapter_usages.empty()) {
    const size_t k = std::min(count, adapter_usages.size());
    for (size_t i = 0; i < k; i++) {
      QvAdapterUsage* stored = adapter_usages[i];
      if (stored == nullptr) continue;
      // The adapter is looked up by name at hand-out, because the machine may have lost it since
      // the check. The machine usage gets a clone, so the stored object stays separate.
      if (QvAdapter* adapter = switchAdapterNamed(machine, stored->adapterName)) {
        QvAdapterUsage* added = stored->clone();
        usage->addAdapter(adapter, added);
        string text;
        dprintfx(D_FULLDEBUG, "AFNT :#Machine_Alocation# added AU to machine usage of machine %s AU=%s \n",
                 machine->name().c_str(), added->to_string(text).c_str());
      }
      // Done whether or not an adapter was found, since dropFront below just forgets the pointers.
      stored->rel_ref(nullptr);
    }
    dropFront(adapter_usages, k);
  }
}

void Machine_Allocation::scrubUsages() {
  // A negative count is taken as 0; cast unchecked it would become a huge size and nothing would
  // be released.
  const size_t keep = static_cast<size_t>(std::max(0, tasks));
  if (cpu_usages.size() > keep) {
    // The tail is released before resize drops its pointers: with tasks 2 and four usages, the
    // last two go.
    releaseAll(std::vector<CpuUsage*>(cpu_usages.begin() + static_cast<std::ptrdiff_t>(keep), cpu_usages.end()));
    cpu_usages.resize(keep);
  }
  if (adapter_usages.size() > keep) {
    releaseAll(
        std::vector<QvAdapterUsage*>(adapter_usages.begin() + static_cast<std::ptrdiff_t>(keep), adapter_usages.end()));
    adapter_usages.resize(keep);
  }
}

void Machine_Tasks::order_insert(Machine_Tasks** head) {
  linkInOrder(this, head,
              [](const Machine_Tasks* at, const Machine_Tasks* e) { return at->free_tasks >= e->free_tasks; });
}

void Machine_Tasks::delete_list() {
  Machine_Tasks* at = this;
  while (at != nullptr) {
    Machine_Tasks* after = at->next;
    delete at->allocation;
    delete at;
    at = after;
  }
}

void Slot::order_insert(Slot** head) {
  linkInOrder(this, head, [](const Slot* at, const Slot* e) { return at->time <= e->time; });
}

int Slot::within_bound(Slot** head, int count) {
  Slot* at = *head;
  // Stops on element count + 1. For times 1 to 5 and count 2 it stands on 3, and the slots 4 and 5
  // are freed.
  for (int i = 0; i < count && at != nullptr; i++) at = at->next;
  if (at == nullptr || at->next == nullptr) return 0;
  int freed = 0;
  for (const Slot* s = at->next; s != nullptr; s = s->next) freed++;
  freeChain(at->next);
  // freeChain leaves this pointer dangling, so the list is closed here.
  at->next = nullptr;
  return freed;
}

void Slot::delete_list() { freeChain(this); }

void Slot::find_delete(Slot** head, const cmMachine* machine) {
  // Walking the links instead of the slots lets the head be unlinked like any other. The loop ends
  // after one deletion, so a later slot of the same machine stays.
  for (Slot** link = head; *link != nullptr; link = &(*link)->next) {
    if ((*link)->machine != machine) continue;
    Slot* gone = *link;
    *link = gone->next;
    delete gone;
    return;
  }
}

void Step_Task::order_insert(Step_Task** head) {
  linkInOrder(this, head, [](const Step_Task* at, const Step_Task* e) { return at->end_time <= e->end_time; });
}

void Step_Task::delete_list() { freeChain(this); }

// A negative request gives an empty accumulator, though the trace shows the number as it came.
Accumulator::Accumulator(int n) : max_nodes(std::max(0, n)) {
  dprintfx(D_FULLDEBUG, "max_nodes from totalTasks requested %d \n", n);
  const size_t size = static_cast<size_t>(max_nodes);
  run_list = std::make_unique<UiList<Machine_Allocation>[]>(size);
  non_pref_list = std::make_unique<UiList<Machine_Allocation>[]>(size);
  slots.assign(size, nullptr);
  run_list_cpu.resize(size);
  num_slots.assign(size, 0);
}

Accumulator::~Accumulator() {
  // max_nodes is the length of the arrays made in the constructor. It is a public field, but
  // changing it would make this loop overrun them or miss entries.
  for (int i = 0; i < max_nodes; i++) {
    for (UiList<Machine_Allocation>* list : {&run_list[i], &non_pref_list[i]}) {
      while (Machine_Allocation* share = list->delete_first()) delete share;
    }
    if (slots[static_cast<size_t>(i)] != nullptr) slots[static_cast<size_t>(i)]->delete_list();
  }
  if (partition != nullptr) partition->rel_ref(nullptr);
}

void Accumulator::addShare(int node, Machine_Allocation* share) {
  qv_assert(node >= 0 && node < max_nodes, "A placement share names no node requirement of its accumulator.");
  // A share without a machine is filed like an ordinary one. Of several master-only shares the
  // latest comes first.
  if (share->machine != nullptr && share->machine->hasFlag(cmMachine::MASTER_ONLY)) {
    run_list[node].insert_first(share);
  } else {
    run_list[node].insert_last(share);
  }
}

int Accumulator::traverseMachineAllocations(const GenericFunctor<Machine_Allocation>* f) {
  for (int i = 0; i < max_nodes; i++) {
    for (UiList<Machine_Allocation>* list : {&run_list[i], &non_pref_list[i]}) {
      UiList<Machine_Allocation>::cursor_t at = nullptr;
      while (Machine_Allocation* share = list->next(at)) (*f)(*share);
    }
  }
  return 0;
}

Backfill::Backfill(const char* caller, int n, int machines) {
  dprintfx(D_FULLDEBUG, "%s max_nodes from totalTasks requested %d \n", caller, n);
  reallocate_vector_map_to_run(n, machines);
}

void Backfill::reallocate_vector_map_to_run(int n, int machines) {
  // A negative count gives an empty map.
  max_nodes = std::max(0, n);
  vector_map.assign(static_cast<size_t>(max_nodes), BitVector(machines));
}

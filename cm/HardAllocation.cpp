#include "cm/HardAllocation.h"

Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& other) {
  if (this == &other) return *this;
  machine = other.machine;
  tasks = other.tasks;
  pref_level = other.pref_level;
  rset_instances = other.rset_instances;
  return *this;
}

void Machine_Tasks::order_insert(Machine_Tasks** head) {
  if (*head == nullptr || (*head)->free_tasks < free_tasks) {
    next = *head;
    *head = this;
    return;
  }
  // After the last element with at least as many free tasks.
  Machine_Tasks* at = *head;
  while (at->next != nullptr && at->next->free_tasks >= free_tasks) at = at->next;
  next = at->next;
  at->next = this;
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

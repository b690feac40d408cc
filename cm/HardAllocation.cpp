/*
 * Implements the copy of a machine's share and the upkeep of two singly linked lists, machines by
 * free tasks and slots by time. Elements are linked in place, and the list functions free them
 * with delete, so they must come from new.
 */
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
  // The strict comparison sends an element equal to the head past it, which keeps insertion order.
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
    // The successor is read first because the element is gone after the delete.
    Machine_Tasks* after = at->next;
    delete at->allocation;
    delete at;
    at = after;
  }
}

void Slot::order_insert(Slot** head) {
  if (*head == nullptr || (*head)->time > time) {
    next = *head;
    *head = this;
    return;
  }
  Slot* at = *head;
  while (at->next != nullptr && at->next->time <= time) at = at->next;
  next = at->next;
  at->next = this;
}

int Slot::within_bound(Slot** head, int count) {
  Slot* at = *head;
  // Walks count links to the last slot to keep: with five slots and a count of 2 it stops at the
  // third and frees two.
  for (int i = 0; i < count && at != nullptr; i++) at = at->next;
  if (at == nullptr || at->next == nullptr) return 0;
  int freed = 0;
  for (Slot* s = at->next; s != nullptr; freed++) {
    Slot* after = s->next;
    delete s;
    s = after;
  }
  at->next = nullptr;
  return freed;
}

void Slot::delete_list() {
  Slot* at = this;
  while (at != nullptr) {
    Slot* after = at->next;
    delete at;
    at = after;
  }
}

void Slot::find_delete(Slot** head, const cmMachine* machine) {
  // link addresses the pointer that leads to the slot, so unlinking the head updates *head without
  // a case of its own.
  for (Slot** link = head; *link != nullptr; link = &(*link)->next) {
    if ((*link)->machine != machine) continue;
    Slot* gone = *link;
    *link = gone->next;
    delete gone;
    return;
  }
}

/*
 * Books one class's initiators on one machine and carries the effect into the class's shared free
 * counts. Each booking method reads the free initiators, changes in_use_, reads them again, caps
 * both readings with the caller's free starters and books only the difference in class_. Amounts
 * are kept as changes from space to space, so a range takes one change at its start and the
 * opposite one after its end. class_ must be bound before a booking.
 */
#include "cm/core/CmRunClassResources.h"

#include <algorithm>

namespace {

int spaces() { return ResourceAmountTime::get().numberVirtualSpaces; }

// Adds to the change already booked at k. An index outside the spaces is dropped, so overSpaces
// may pass to + 1 when its range ends at the last space.
void addChange(ResourceAmount<int>& a, int k, int x) {
  if (k < 0 || k >= spaces() || x == 0) return;
  a.setChange(k, a.change(k) + x);
}

// x over the spaces from..to: the change at from, taken back after to.
void overSpaces(ResourceAmount<int>& a, int from, int to, int x) {
  addChange(a, from, x);
  addChange(a, to + 1, -x);
}

}  // namespace

void RunClassResources::increaseVirtualResourcesByRequirements(int before, int after, int beforeLast, int afterLast) {
  const ResourceAmountTime& t = ResourceAmountTime::get();
  const int cur = t.currentVirtualSpace;
  const int last = t.lastInterferingVirtualSpace;
  // Space last has caps of its own, needed only when the range starts at space 0 and reaches
  // beyond it.
  const bool lastToo = cur == 0 && last >= 1;
  int free0 = initiators_ - in_use_.valueAt(cur);
  int freeL0 = lastToo ? initiators_ - in_use_.valueAt(last) : 0;
  overSpaces(in_use_, cur, last, -std::max(in_use_.requirement(), 0));
  int free1 = initiators_ - in_use_.valueAt(cur);
  int freeL1 = lastToo ? initiators_ - in_use_.valueAt(last) : 0;
  free0 = std::min(before, free0);
  free1 = std::min(after, free1);
  freeL0 = std::min(beforeLast, freeL0);
  freeL1 = std::min(afterLast, freeL1);
  // A machine counts once however many initiators it frees, so its count moves only when the
  // capped figure crosses zero.
  if (free0 <= 0 && free1 > 0) overSpaces(class_->machines_with_free, cur, cur, 1);
  const int g = std::max(free1 - free0, 0);
  overSpaces(class_->free_initiators, cur, last, g);
  if (lastToo) {
    if (freeL0 <= 0 && freeL1 > 0) overSpaces(class_->machines_with_free, last, last, 1);
    // Space last ends with a gain of max(freeL1 - freeL0, 0), not g.
    const int gainL = freeL1 - freeL0;
    // Space last already holds g from the booking over cur..last. With g = 2 and gainL = 1 this
    // books -1 and leaves 1; a negative gainL takes back all of g.
    overSpaces(class_->free_initiators, last, last, gainL >= 0 ? gainL - g : -g);
  }
}

void RunClassResources::decreaseVirtualResourcesByRequirements(int before, int after, int beforeLast, int afterLast) {
  const ResourceAmountTime& t = ResourceAmountTime::get();
  const int cur = t.currentVirtualSpace;
  const int last = t.lastInterferingVirtualSpace;
  const bool lastToo = cur == 0 && last >= 1;
  int free0 = initiators_ - in_use_.valueAt(cur);
  int freeL0 = lastToo ? initiators_ - in_use_.valueAt(last) : 0;
  overSpaces(in_use_, cur, last, std::max(in_use_.requirement(), 0));
  int free1 = initiators_ - in_use_.valueAt(cur);
  int freeL1 = lastToo ? initiators_ - in_use_.valueAt(last) : 0;
  free0 = std::min(before, free0);
  free1 = std::min(after, free1);
  freeL0 = std::min(beforeLast, freeL0);
  freeL1 = std::min(afterLast, freeL1);
  if (free0 > 0 && free1 <= 0) overSpaces(class_->machines_with_free, cur, cur, -1);
  const int loss = std::max(free0 - free1, 0);
  overSpaces(class_->free_initiators, cur, last, -loss);
  if (lastToo) {
    if (freeL0 > 0 && freeL1 <= 0) overSpaces(class_->machines_with_free, last, last, -1);
    // Space last ends with a loss of max(freeL0 - freeL1, 0), not loss.
    const int lossL = freeL0 - freeL1;
    // With loss = 2 and lossL = 1, space last stands at -2 and gets 1 back, ending at -1.
    overSpaces(class_->free_initiators, last, last, lossL >= 0 ? loss - lossL : loss);
  }
}

void RunClassResources::decreaseRealResourcesByRequirements(int before, int after, int beforeSpace0, int afterSpace0) {
  const int last = ResourceAmountTime::get().lastInterferingVirtualSpace;
  const int r = std::max(in_use_.requirement(), 0);
  int freeR0 = initiators_ - in_use_.real();
  int freeV0 = initiators_ - in_use_.valueAt(0);
  // The use counts in real time and in every space up to last.
  in_use_.setReal(in_use_.real() + r);
  // Raising the real amount lifts the later spaces too, so r comes off after last: real 1, r = 1
  // and last = 1 give 2, 2, 1 over three spaces.
  addChange(in_use_, last + 1, -r);
  int freeR1 = initiators_ - in_use_.real();
  int freeV1 = initiators_ - in_use_.valueAt(0);
  freeR0 = std::min(before, freeR0);
  freeR1 = std::min(after, freeR1);
  freeV0 = std::min(beforeSpace0, freeV0);
  freeV1 = std::min(afterSpace0, freeV1);
  ResourceAmount<int>& machines = class_->machines_with_free;
  if (freeR0 > 0 && freeR1 <= 0) {
    machines.decreaseReal(1, last);
    // Space 0 had already lost it (or never had it free): give it back there.
    if (freeV0 <= 0 || freeV1 > 0) overSpaces(machines, 0, 0, 1);
  } else if (freeV0 > 0 && freeV1 <= 0) {
    overSpaces(machines, 0, 0, -1);
  }
  const int x = std::max(freeR0 - freeR1, 0);
  const int y = std::max(freeV0 - freeV1, 0);
  class_->free_initiators.decreaseReal(x, last);
  // decreaseReal took x from space 0 too, so adding x - y leaves it down by its own loss y.
  overSpaces(class_->free_initiators, 0, 0, x - y);
}

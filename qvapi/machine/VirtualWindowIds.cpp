/*
 * Works out which window ids are taken at a space by adding the real holders to the per-space
 * differences up to that space. Claims and releases write those differences for the range that
 * ResourceAmountTime describes at the time of the call, so its current and last interfering spaces
 * must be set beforehand. Ids chosen by claimUnnamed are also logged in picks_, from which
 * releaseUnnamed and resetFrom remove them.
 */
#include "qvapi/machine/VirtualWindowIds.h"

#include <algorithm>
#include <set>

#include "lib/ResourceAmount.h"

// An entry that reaches 0 is erased, so +1 followed by -1 leaves an empty map, which is what
// unchanged() tests for. A negative k is ignored; claimReal relies on this to write only the
// closing change.
void VirtualWindowIds::add(int k, int id, int q) {
  if (k < 0 || q == 0) return;
  if (k >= static_cast<int>(changes_.size())) changes_.resize(static_cast<size_t>(k) + 1);
  std::map<int, int>& space = changes_[static_cast<size_t>(k)];
  const int v = space[id] + q;
  if (v == 0)
    space.erase(id);
  else
    space[id] = v;
}

// With current space 2, last interfering space 4 and 8 spaces, a claim writes +1 at 2 and -1 at 5,
// so the id counts as taken at 2 to 4 only. If the last interfering space is 7, there is no space
// 8 and no closing change.
void VirtualWindowIds::spread(int k, int id, int q) {
  const ResourceAmountTime& t = ResourceAmountTime::get();
  add(k, id, q);
  const int after = t.lastInterferingVirtualSpace + 1;
  if (after >= 0 && after < t.numberVirtualSpaces) add(after, id, -q);
}

void VirtualWindowIds::releaseVirtual(const std::vector<int>& ids) {
  const int cur = ResourceAmountTime::get().currentVirtualSpace;
  for (int id : ids) spread(cur, id, -1);
}

void VirtualWindowIds::claimVirtual(const std::vector<int>& ids) {
  const int cur = ResourceAmountTime::get().currentVirtualSpace;
  for (int id : ids) spread(cur, id, 1);
}

void VirtualWindowIds::claimReal(const std::vector<int>& ids) {
  for (int id : ids) {
    real_[id]++;
    spread(-1, id, 1);
  }
}

void VirtualWindowIds::releaseReal(const std::vector<int>& ids) {
  const ResourceAmountTime& t = ResourceAmountTime::get();
  const int after = t.lastInterferingVirtualSpace + 1;
  for (int id : ids) {
    auto it = real_.find(id);
    if (it == real_.end()) continue;
    // A zero entry must not stay, because at() lists the keys of real_ unfiltered for a negative
    // space.
    if (--it->second == 0) real_.erase(it);
    if (after >= 0 && after < t.numberVirtualSpaces) add(after, id, 1);
  }
}

int VirtualWindowIds::valueAt(int space, int id) const {
  auto held = real_.find(id);
  int v = held != real_.end() ? held->second : 0;
  for (int k = 0; k <= space && k < static_cast<int>(changes_.size()); ++k) {
    const std::map<int, int>& c = changes_[static_cast<size_t>(k)];
    auto it = c.find(id);
    if (it != c.end()) v += it->second;
  }
  return v;
}

int VirtualWindowIds::claimUnnamed(int n, const std::vector<int>& good) {
  if (n <= 0) return 0;
  const ResourceAmountTime& t = ResourceAmountTime::get();
  const int cur = t.currentVirtualSpace < 0 ? 0 : t.currentVirtualSpace;
  const int last = t.lastInterferingVirtualSpace < cur ? cur : t.lastInterferingVirtualSpace;
  int taken = 0;
  for (int id : good) {
    if (taken >= n) break;
    bool free = true;
    // An id free at the current space may be claimed from a later one, so the whole range is
    // checked.
    for (int k = cur; k <= last && free; ++k) free = valueAt(k, id) <= 0;
    if (!free) continue;
    spread(cur, id, 1);
    picks_.push_back(Pick{cur, id});
    taken++;
  }
  return taken;
}

int VirtualWindowIds::releaseUnnamed(int n) {
  const int cur = ResourceAmountTime::get().currentVirtualSpace;
  int given = 0;
  // Walking backwards keeps the erase harmless to the loop: only entries already visited move.
  for (size_t i = picks_.size(); i > 0 && given < n; --i) {
    if (picks_[i - 1].space != cur) continue;
    spread(cur, picks_[i - 1].id, -1);
    picks_.erase(picks_.begin() + static_cast<long>(i - 1));
    given++;
  }
  return given;
}

void VirtualWindowIds::resetFrom(int space) {
  const int from = space < 0 ? 0 : space;
  if (from < static_cast<int>(changes_.size())) changes_.resize(static_cast<size_t>(from));
  picks_.erase(std::remove_if(picks_.begin(), picks_.end(), [from](const Pick& p) { return p.space >= from; }),
               picks_.end());
}

std::vector<int> VirtualWindowIds::at(int space) const {
  std::set<int> ids;
  for (const auto& [id, holders] : real_) ids.insert(id);
  if (space < 0) return std::vector<int>(ids.begin(), ids.end());
  for (int k = 0; k <= space && k < static_cast<int>(changes_.size()); ++k)
    for (const auto& [id, q] : changes_[static_cast<size_t>(k)]) ids.insert(id);
  std::vector<int> out;
  // A negative change can cancel a real holder, so an id found in the maps is not necessarily
  // taken.
  for (int id : ids)
    if (valueAt(space, id) > 0) out.push_back(id);
  return out;
}

bool VirtualWindowIds::unchanged() const {
  for (const std::map<int, int>& c : changes_)
    if (!c.empty()) return false;
  return true;
}

/*
 * Keeps three sets of window ids (all, bad, taken) under one lock and builds the adapter's
 * bookings, switch table entries and failure handling on them. Booking picks listed ids that are
 * neither bad nor taken; giving them back removes the taken marks and leaves the bad ones alone. A
 * failure marks windows bad and raises a flag, which a restore through the switch driver or a
 * plain reset lowers. Use counts take the larger of this process's level 0 bookings and the
 * reported figure.
 */
#include "qvapi/machine/QvSwitchAdapter.h"

#include <algorithm>
#include <cstdint>

#include "qvapi/log/dprintf.h"
#include "qvapi/thread/LockTrace.h"

namespace {
const char* const kWindowLock = "Adapter Window List";
}

void QvWindowIds::setWindows(const std::vector<int>& ids) {
  QV_WRITE_LOCK(lock_, kWindowLock);
  ids_ = std::set<int>(ids.begin(), ids.end());
  // Taken ids that left the list are dropped, so a later release of them finds nothing to erase.
  // With 0 and 3 taken and a new list of 0, 1 and 2, just 0 stays taken.
  std::set<int> keep;
  for (int id : taken_) {
    if (ids_.count(id)) keep.insert(id);
  }
  taken_ = keep;
  QV_RELEASE_LOCK(lock_, kWindowLock);
}

int QvWindowIds::markBad(int id, bool bad) {
  QV_WRITE_LOCK(lock_, kWindowLock);
  int rc = -1;
  if (ids_.count(id)) {
    if (bad)
      bad_.insert(id);
    else
      bad_.erase(id);
    rc = 0;
  }
  QV_RELEASE_LOCK(lock_, kWindowLock);
  return rc;
}

int QvWindowIds::usableCount() const {
  QV_READ_LOCK(lock_, kWindowLock);
  int n = 0;
  for (int id : ids_) n += bad_.count(id) ? 0 : 1;
  QV_RELEASE_LOCK(lock_, kWindowLock);
  return n;
}

int QvWindowIds::freeCount() const {
  QV_READ_LOCK(lock_, kWindowLock);
  int n = 0;
  for (int id : ids_) n += bad_.count(id) || taken_.count(id) ? 0 : 1;
  QV_RELEASE_LOCK(lock_, kWindowLock);
  return n;
}

bool QvWindowIds::take(int n, std::vector<int>& out) {
  QV_WRITE_LOCK(lock_, kWindowLock);
  std::vector<int> picked;
  for (int id : ids_) {
    if (static_cast<int>(picked.size()) >= n) break;
    if (!bad_.count(id) && !taken_.count(id)) picked.push_back(id);
  }
  // Picking and marking are separate steps so that a short pick changes neither taken_ nor out. An
  // n of zero or less succeeds with nothing picked.
  bool ok = static_cast<int>(picked.size()) >= n;
  if (ok) {
    for (int id : picked) taken_.insert(id);
    out.insert(out.end(), picked.begin(), picked.end());
  }
  QV_RELEASE_LOCK(lock_, kWindowLock);
  return ok;
}

bool QvWindowIds::takeId(int id) {
  QV_WRITE_LOCK(lock_, kWindowLock);
  const bool ok = std::find(ids_.begin(), ids_.end(), id) != ids_.end() && !bad_.count(id) && !taken_.count(id);
  if (ok) taken_.insert(id);
  QV_RELEASE_LOCK(lock_, kWindowLock);
  return ok;
}

void QvWindowIds::release(const std::vector<int>& ids) {
  QV_WRITE_LOCK(lock_, kWindowLock);
  for (int id : ids) taken_.erase(id);
  QV_RELEASE_LOCK(lock_, kWindowLock);
}

std::vector<int> QvWindowIds::badWindows() const {
  QV_READ_LOCK(lock_, kWindowLock);
  std::vector<int> out(bad_.begin(), bad_.end());
  QV_RELEASE_LOCK(lock_, kWindowLock);
  return out;
}

std::vector<int> QvWindowIds::windowList() const {
  QV_READ_LOCK(lock_, kWindowLock);
  std::vector<int> out(ids_.begin(), ids_.end());
  QV_RELEASE_LOCK(lock_, kWindowLock);
  return out;
}

std::vector<int> QvWindowIds::takenList() const {
  QV_READ_LOCK(lock_, kWindowLock);
  std::vector<int> out(taken_.begin(), taken_.end());
  QV_RELEASE_LOCK(lock_, kWindowLock);
  return out;
}

int QvWindowIds::setBadWindows(const std::vector<int>& bad) {
  QV_WRITE_LOCK(lock_, kWindowLock);
  bad_.clear();
  for (int id : bad) {
    if (ids_.count(id)) bad_.insert(id);
  }
  const int n = static_cast<int>(bad_.size());
  QV_RELEASE_LOCK(lock_, kWindowLock);
  return n;
}

bool QvSwitchAdapter::assignWindows(QvAdapterUsage& u) {
  // IP use and a usage without windows succeed with no ids, so no window is marked taken for them.
  if (u.ipMode || u.windows == 0) return true;
  return windows_.take(u.windows, u.windowIds);
}

bool QvSwitchAdapter::assignNamedWindow(QvAdapterUsage& u, int window) {
  if (!windows_.takeId(window)) return false;
  u.windowIds.push_back(window);
  return true;
}

void QvSwitchAdapter::returnWindows(QvAdapterUsage& u) {
  windows_.release(u.windowIds);
  // With the list cleared, a second return releases nothing; otherwise it could free ids that
  // another usage has taken since.
  u.windowIds.clear();
}

std::vector<int> QvSwitchAdapter::goodWindowIds() const {
  const std::vector<int> bad = windows_.badWindows();
  std::vector<int> good;
  // badWindows() copies a std::set, so bad is sorted, as binary_search requires.
  for (int id : windows_.windowList())
    if (!std::binary_search(bad.begin(), bad.end(), id)) good.push_back(id);
  return good;
}

int QvSwitchAdapter::windowsInUse() const {
  const int mine = usedWindows(NOW, 0);
  // Taking the larger avoids counting a booking twice when the report already includes it: 3
  // booked here and 2 reported give 3.
  return mine > reportedInUse_ ? mine : reportedInUse_;
}

int QvSwitchAdapter::freeWindowsNow() const {
  const int free = totalWindows() - windowsInUse();
  // The reported use may exceed the good windows: 4 good and 6 in use give 0, not -2.
  return free < 0 ? 0 : free;
}

uint64_t QvSwitchAdapter::rcxtBlocksInUse() const {
  // The sum sticks at UINT64_MAX on overflow, so freeRcxtBlocks() then reads 0 instead of working
  // from a small wrapped value.
  uint64_t mine = 0;
  // A preempted step keeps its windows, and its blocks with them.
  for (const QvAdapterUsage* u : booked_)
    if (u != nullptr && u->mpl == 0 && __builtin_add_overflow(mine, u->rcxtBlocks, &mine)) mine = UINT64_MAX;
  return mine > reportedRcxtInUse_ ? mine : reportedRcxtInUse_;
}

uint64_t QvSwitchAdapter::freeRcxtBlocks() const {
  const uint64_t used = rcxtBlocksInUse();
  return used >= rcxtBlocks_ ? 0 : rcxtBlocks_ - used;
}

bool QvSwitchAdapter::notSharedInUse() const { return reportedNotShared_ || exclusiveInUse(NOW, 0); }

void QvSwitchAdapter::addToSwitchTable(const QvAdapterUsage& u, int firstTask, QvSwitchTable& t) const {
  // Windows are dealt out in task order: 4 windows and 2 tasks give perTask 2, so index 3 goes to
  // firstTask + 1. With no tasks, or fewer windows than tasks, perTask is 0 and every entry gets
  // firstTask.
  int perTask = u.tasks > 0 ? static_cast<int>(u.windowIds.size()) / u.tasks : 0;
  for (size_t i = 0; i < u.windowIds.size(); ++i) {
    QvSwitchTable::Entry e;
    e.task = firstTask + (perTask > 0 ? static_cast<int>(i) / perTask : 0);
    e.window = u.windowIds[i];
    e.networkId = networkId_;
    e.logicalId = logicalId_;
    t.entries.push_back(e);
  }
}

int QvSwitchAdapter::failWindows(const std::vector<int>& windows) {
  int marked = 0;
  for (int w : windows) marked += windows_.markBad(w) == 0 ? 1 : 0;
  if (marked > 0) failed_.store(true);
  return marked;
}

int QvSwitchAdapter::restoreWindows() {
  int still = 0;
  // The loop walks a copy, so markBad() can take the lock and erase from the set meanwhile.
  for (int w : windows_.badWindows()) {
    string why;
    if (SwitchTableDriver::current()->clean(name_, w, why) < 0) {
      dprintfx(D_FULLDEBUG, "%s: window %d of adapter %s is still bad: %s\n", __PRETTY_FUNCTION__, w, name_.c_str(),
               why.c_str());
      still++;
    } else {
      windows_.markBad(w, false);
    }
  }
  if (still == 0) failed_.store(false);
  return still;
}

int QvSwitchAdapter::refreshStatus(string& error) {
  const std::vector<int> all = windows_.windowList();
  std::vector<int> held;
  // The driver is asked before available_ is touched, so a failed call leaves the previous list in
  // place.
  if (SwitchTableDriver::current()->status(name_, all, held, error) != 0) return -1;
  const std::vector<int> bad = windows_.badWindows();
  available_.clear();
  for (int w : all)
    if (std::find(held.begin(), held.end(), w) == held.end() && std::find(bad.begin(), bad.end(), w) == bad.end())
      available_.push_back(w);
  return 0;
}

void QvSwitchAdapter::resetBadWindows() {
  windows_.setBadWindows({});
  failed_.store(false);
}

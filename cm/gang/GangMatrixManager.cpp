/*
 * Keeps a newest-first list of referenced matrices and answers node and identifier lookups by
 * scanning it from the front. Adding a matrix matches its node names against the registered
 * machines, and pruning uses those marks to drop committed matrices that no longer add a node.
 * Machines therefore have to be registered before the matrices that name them are added.
 */
#include "cm/gang/GangMatrixManager.h"

#include <time.h>

#include "qvapi/log/dprintf.h"

namespace {

// The identifier as the log shows it: the time it stands for.
string idText(int64_t id) {
  time_t t = static_cast<time_t>(id);
  char buf[64] = {0};
  if (ctime_r(&t, buf) == nullptr) return string("?");
  string s(buf);
  if (s.length() > 0 && s[s.length() - 1] == '\n') s = s.substr(0, s.length() - 1);
  return s;
}

}  // namespace

MatrixManager::~MatrixManager() {
  ExclusiveHold g(lock_);
  for (Entry& e : list_) {
    dprintfx(D_FULLDEBUG, "%s: Removing Gang Matrix with id = %s (reference count=%d) from managed list\n",
             __PRETTY_FUNCTION__, idText(e.matrix->id()).c_str(), e.matrix->display_ref());
    e.matrix->rel_ref(__PRETTY_FUNCTION__);
  }
  list_.clear();
  names_.clear();
}

void MatrixManager::registerMachine(int index, const string& name) {
  if (index < 0) return;
  ExclusiveHold g(lock_);
  // Registering index 3 first leaves 0 to 2 as empty names, which addMatrix skips when matching.
  if (static_cast<size_t>(index) >= names_.size()) names_.resize(static_cast<size_t>(index) + 1);
  names_[static_cast<size_t>(index)] = name;
}

void MatrixManager::addMatrix(GangSchedulingMatrix* m) {
  if (m == nullptr) return;
  m->get_ref(__PRETTY_FUNCTION__);
  std::vector<string> nodes;
  m->getNodeList(nodes);
  ExclusiveHold g(lock_);
  dprintfx(D_FULLDEBUG, "%s: Adding Gang Matrix with id = %s (reference count=%d) to managed list\n",
           __PRETTY_FUNCTION__, idText(m->id()).c_str(), m->display_ref());
  // The marks are fixed here: a machine registered later is not marked in entries already listed.
  Entry e{m, std::vector<bool>(names_.size(), false)};
  for (const string& n : nodes)
    for (size_t i = 0; i < names_.size(); i++)
      if (names_[i].length() > 0 && names_[i] == n) e.nodes[i] = true;
  list_.insert(list_.begin(), std::move(e));
  pruneLocked();
}

void MatrixManager::processList() {
  ExclusiveHold g(lock_);
  pruneLocked();
}

void MatrixManager::pruneLocked() {
  std::vector<bool> covered(names_.size(), false);
  // Walks newest to oldest, gathering covered nodes. With committed 3 {n1}, 2 {n0} and 1 {n0, n1},
  // the first two cover both nodes, so 1 adds nothing and goes.
  for (size_t i = 0; i < list_.size();) {
    Entry& e = list_[i];
    const int64_t untilCommit = e.matrix->timeUntilCommit();
    dprintfx(D_FULLDEBUG, "%s: Looking at Gang Matrix with id = %s on managed list, timeUntilCommit = %d\n",
             __PRETTY_FUNCTION__, idText(e.matrix->id()).c_str(), static_cast<int>(untilCommit));
    // A matrix due this very second (0) still counts as uncommitted. It is kept and covers
    // nothing, so older committed matrices for its nodes stay.
    if (untilCommit >= 0) {
      i++;
      continue;
    }
    bool addsCover = false;
    // Both bounds are needed because names_ may have grown since the entry's marks were made.
    for (size_t n = 0; n < e.nodes.size() && n < covered.size(); n++)
      if (e.nodes[n] && !covered[n]) addsCover = true;
    if (!addsCover) {
      dprintfx(D_FULLDEBUG, "%s: Removing committed Gang Matrix with id = %s from managed list\n", __PRETTY_FUNCTION__,
               idText(e.matrix->id()).c_str());
      e.matrix->rel_ref(__PRETTY_FUNCTION__);
      // Erasing moves the next older entry into slot i, so i must not advance.
      list_.erase(list_.begin() + static_cast<long>(i));
      continue;
    }
    for (size_t n = 0; n < e.nodes.size() && n < covered.size(); n++)
      if (e.nodes[n]) covered[n] = true;
    i++;
  }
}

NodeSchedule* MatrixManager::getExpandedNodeSchedule(const string& node) {
  SharedHold g(lock_);
  for (Entry& e : list_) {
    NodeSchedule* s = e.matrix->getNodeSchedule(node);
    if (s != nullptr) return s;
  }
  return nullptr;
}

NodeSchedule* MatrixManager::copyExpandedNodeSchedule(const string& node) {
  SharedHold g(lock_);
  for (Entry& e : list_) {
    NodeSchedule* s = e.matrix->getNodeSchedule(node);
    if (s == nullptr) continue;
    return copyNodeSchedule(*s);
  }
  return nullptr;
}

NodeSchedule* copyNodeSchedule(const NodeSchedule& s) {
  auto* copy = new NodeSchedule(s.nodeName);
  copy->firstSent = s.firstSent;
  copy->sliceCounts = s.sliceCounts;
  copy->steps = s.steps;
  copy->get_ref(__PRETTY_FUNCTION__);
  return copy;
}

// Should two managed matrices share an identifier, the newer one is returned.
GangSchedulingMatrix* MatrixManager::locate(int64_t id) {
  ExclusiveHold g(lock_);
  for (Entry& e : list_)
    if (e.matrix->id() == id) {
      dprintfx(D_FULLDEBUG, "Found Gang Matrix with id = %s on managed list\n", idText(id).c_str());
      e.matrix->get_ref(__PRETTY_FUNCTION__);
      return e.matrix;
    }
  return nullptr;
}

GangSchedulingMatrix* MatrixManager::remove(int64_t id) {
  ExclusiveHold g(lock_);
  for (size_t i = 0; i < list_.size(); i++)
    if (list_[i].matrix->id() == id) {
      dprintfx(D_FULLDEBUG, "Found Gang Matrix with id = %s on managed list\n", idText(id).c_str());
      // No reference is released here, since the manager's own one goes to the caller, who must
      // release it.
      GangSchedulingMatrix* m = list_[i].matrix;
      list_.erase(list_.begin() + static_cast<long>(i));
      return m;
    }
  return nullptr;
}

std::vector<int64_t> MatrixManager::ids() {
  SharedHold g(lock_);
  std::vector<int64_t> out;
  for (const Entry& e : list_) out.push_back(e.matrix->id());
  return out;
}

// The pointers carry no extra reference, so f must take its own on any matrix it keeps after
// returning.
void MatrixManager::withManaged(const std::function<void(const std::vector<GangSchedulingMatrix*>&)>& f) {
  SharedHold g(lock_);
  std::vector<GangSchedulingMatrix*> all;
  for (const Entry& e : list_) all.push_back(e.matrix);
  f(all);
}

/*
 * Holds reference-counted matrices in a list whose order is age: keep() inserts at the front and
 * trims the back, cancel() removes by identifier.
 */
#include "startd/StartdGangMatrices.h"

StartdGangMatrices::~StartdGangMatrices() {
  MutexLock g(mu_);
  for (GangSchedulingMatrix* m : kept_) m->rel_ref(__PRETTY_FUNCTION__);
  kept_.clear();
}

int StartdGangMatrices::keep(GangSchedulingMatrix* m) {
  // ids() locks mu_ itself, so this comes before the guard.
  if (m == nullptr) return static_cast<int>(ids().size());
  // Taken before the release below, so keeping the same object again cannot drop its last
  // reference.
  m->get_ref(__PRETTY_FUNCTION__);
  MutexLock g(mu_);
  for (size_t i = 0; i < kept_.size(); i++)
    if (kept_[i]->id() == m->id()) {
      kept_[i]->rel_ref(__PRETTY_FUNCTION__);
      kept_.erase(kept_.begin() + static_cast<long>(i));
      break;
    }
  kept_.insert(kept_.begin(), m);
  // With 16 kept, a new identifier makes 17 and the back one goes.
  while (kept_.size() > static_cast<size_t>(kMax)) {
    kept_.back()->rel_ref(__PRETTY_FUNCTION__);
    kept_.pop_back();
  }
  return static_cast<int>(kept_.size());
}

int StartdGangMatrices::cancel(int64_t id) {
  MutexLock g(mu_);
  for (size_t i = 0; i < kept_.size(); i++)
    if (kept_[i]->id() == id) {
      kept_[i]->rel_ref(__PRETTY_FUNCTION__);
      kept_.erase(kept_.begin() + static_cast<long>(i));
      return 1;
    }
  return 0;
}

std::vector<int64_t> StartdGangMatrices::ids() {
  MutexLock g(mu_);
  std::vector<int64_t> out;
  for (GangSchedulingMatrix* m : kept_) out.push_back(m->id());
  return out;
}

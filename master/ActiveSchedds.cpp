/*
 * Keeps a mutex-guarded list and hands out its public names in rotation, with start_ remembering
 * where the last answer began.
 */
#include "master/ActiveSchedds.h"

void ActiveSchedds::set(const std::vector<ActiveSchedd>& schedds) {
  MutexLock g(mu_);
  list_ = schedds;
}

int ActiveSchedds::count() const {
  MutexLock g(mu_);
  return static_cast<int>(list_.size());
}

std::vector<string> ActiveSchedds::publicRotation() {
  MutexLock g(mu_);
  const int n = static_cast<int>(list_.size());
  std::vector<string> out;
  start_++;
  // Also covers a list that has become shorter since the last request.
  if (start_ >= n) start_ = 0;
  int found = -1;
  for (int k = 0; k < n; k++) {
    int i = (start_ + k) % n;
    if (list_[i].isPublic) {
      found = i;
      break;
    }
  }
  // -1 when none is public, so the next request begins at index 0.
  start_ = found;
  if (found < 0) return out;
  for (int i = found; i < n; i++)
    if (list_[i].isPublic) out.push_back(list_[i].name);
  for (int i = 0; i < found; i++)
    if (list_[i].isPublic) out.push_back(list_[i].name);
  return out;
}

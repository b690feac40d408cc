// Resource sets of the step: the names recorded when the task attributes made them, kept in
// the status file for a recovery starter, and freed by the closing stages.
#include "qvapi/files/StatusFileStore.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/platform/RSet.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"

void JobMgr::rsetAllocated(const string& list) {
  rsetAllocated_ = true;
  rsetList_ = list;
  if (store_ == nullptr) return;
  int one = 1;
  store_->file().save(kRecRsetAllocated, &one);
  store_->file().save(kRecRsetList, &rsetList_);
  flushStatus();
}

int JobMgr::restoreRsets() {
  rsetAllocated_ = false;
  rsetList_ = "";
  if (store_ == nullptr) return 0;
  int allocated = 0;
  // The files of starters that never allocated a set have no record 25: none allocated.
  if (store_->file().restore(kRecRsetAllocated, &allocated) != 0 || allocated == 0) return 0;
  rsetAllocated_ = true;
  return store_->file().restore(kRecRsetList, &rsetList_) == 0 ? 0 : 1;
}

void JobMgr::cleanupTaskProcessAttrs() {
  if (!rsetAllocated_) return;
  // The names are separated by single blanks; an empty piece names no set.
  const std::string list = rsetList_.c_str();
  size_t from = 0;
  while (from <= list.size()) {
    size_t to = list.find(' ', from);
    if (to == std::string::npos) to = list.size();
    if (to > from) {
      const string name = list.substr(from, to - from).c_str();
      const int rc = QvRSet::freeRSet(name);
      dprintfx(D_STARTER, "%s Resource set %s freed, rc = %d.\n", Starter::step_id, name.c_str(), rc);
    }
    from = to + 1;
  }
}

/*
 * Keeps each fact about the step in memory and, when a status file is attached, saves it there as
 * an integer, window or list record. The save methods update the members first, so the getters
 * answer alike with or without a file. restore() goes the other way: it resets those members to
 * their defaults and refills them from the file.
 */
#include "starter/StatusMgr.h"

#include "qvapi/machine/QvSwitchTable.h"

// The record is written from an int, 0 or 1, because save() takes the address of the value and
// restore() reads flags back into an int.
void StatusMgr::saveFlag(int record, bool& field, bool value) {
  field = value;
  if (file_ == nullptr) return;
  int v = value ? 1 : 0;
  file_->save(record, &v);
}

void StatusMgr::saveInt(int record, int value) {
  if (file_ != nullptr) file_->save(record, &value);
}

// The whole record is replaced, so nothing of the previous checkpoint survives: after {0, 1000,
// 1010, 3}, a start at 2000 gives {1, 2000, 0, 0}.
void StatusMgr::saveCkptStartData(int inProgress, int start) {
  ckpt_ = CkptRecord{inProgress, start, 0, 0};
  saveInt(kRecCkptInProgress, inProgress);
  saveInt(kRecCkptStart, start);
  saveInt(kRecCkptEnd, 0);
  saveInt(kRecCkptRc, 0);
}

void StatusMgr::saveCkptEndData(int inProgress, int end, int rc) {
  ckpt_.inProgress = inProgress;
  ckpt_.end = end;
  ckpt_.rc = rc;
  saveInt(kRecCkptInProgress, inProgress);
  saveInt(kRecCkptEnd, end);
  saveInt(kRecCkptRc, rc);
}

void StatusMgr::runEpilog(bool owed) { saveFlag(kRecEpilogOwed, epilogOwed_, owed); }

void StatusMgr::runUeEpilog(bool owed) { saveFlag(kRecUeEpilogOwed, ueEpilogOwed_, owed); }

void StatusMgr::switchTableLoaded(const QvSwitchTable& part, int logicalId, uint64_t networkId) {
  if (file_ == nullptr) {
    switchTablesLoaded_ = true;
  } else {
    StatusFile::Group g(*file_);
    saveFlag(kRecSwitchTablesLoaded, switchTablesLoaded_, true);
  }
  for (const QvSwitchTable::Entry& e : part.entries) {
    // Both ids must match: of windows 3, 5 and 6 on adapter 7, with 6 on network 2, a load for
    // network 1 records 3 and 5.
    if (e.logicalId != logicalId || e.networkId != networkId) continue;
    StatusFile::_adapter_window w{e.window, logicalId};
    windows_.push_back(w);
    if (file_ != nullptr) file_->save(kRecAdapterWindow, &w);
  }
}

void StatusMgr::switchTableUnloaded() { saveFlag(kRecSwitchTablesLoaded, switchTablesLoaded_, false); }

std::vector<int> StatusMgr::adapterWindowList(int logicalId) const {
  std::vector<int> out;
  for (const StatusFile::_adapter_window& w : windows_)
    if (w.adapter == logicalId) out.push_back(w.window);
  return out;
}

void StatusMgr::rsetAllocated(const string& list) {
  rsetAllocated_ = true;
  rsetList_ = list;
  if (file_ == nullptr) return;
  int one = 1;
  file_->save(kRecRsetAllocated, &one);
  file_->save(kRecRsetList, &rsetList_);
}

int StatusMgr::restore() {
  // Resetting first drops the windows of an earlier call and leaves plain defaults when there is
  // no file. Task states and checkpoint marks are not touched.
  epilogOwed_ = ueEpilogOwed_ = kxAcctOn_ = switchTablesLoaded_ = rsetAllocated_ = false;
  windows_.clear();
  rsetList_ = "";
  ckpt_ = CkptRecord{};
  if (file_ == nullptr) return NO_GAP;
  auto flag = [&](int record) {
    int v = 0;
    return file_->restore(record, &v) == 0 && v != 0;
  };
  int gaps = NO_GAP;
  epilogOwed_ = flag(kRecEpilogOwed);
  ueEpilogOwed_ = flag(kRecUeEpilogOwed);
  kxAcctOn_ = flag(kRecKxAcct);
  if (flag(kRecSwitchTablesLoaded)) {
    // The mark is believed only if at least one window can be read; otherwise it is also written
    // back as 0.
    if (file_->restore(kRecAdapterWindow, &windows_) != 0 || windows_.empty()) {
      windows_.clear();
      switchTableUnloaded();
      gaps |= NO_WINDOWS;
    } else {
      switchTablesLoaded_ = true;
    }
  }
  if (flag(kRecRsetAllocated)) {
    rsetAllocated_ = true;
    if (file_->restore(kRecRsetList, &rsetList_) != 0) {
      rsetList_ = "";
      gaps |= NO_RSET_LIST;
    }
  }
  // An absent record and a stored 0 look the same here and raise no gap; a negative return code
  // such as -1 comes through unchanged.
  auto value = [&](int record) {
    int v = 0;
    return file_->restore(record, &v) == 0 ? v : 0;
  };
  ckpt_.inProgress = value(kRecCkptInProgress);
  ckpt_.start = value(kRecCkptStart);
  ckpt_.end = value(kRecCkptEnd);
  ckpt_.rc = value(kRecCkptRc);
  return gaps;
}

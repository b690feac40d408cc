/*
 * Stores fair-share entries in a KeyedQueue under "F:" plus the caller's key, and takes the prefix
 * off again when scan() hands keys out. Bad arguments are turned away before the base class is
 * called; a store made without a sync becomes durable through sync(), which covers the file up to
 * its present size.
 */
#include "qvapi/files/FairShareQueue.h"

#include "qvapi/base/QvError.h"
#include "qvapi/element/Context.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {
constexpr const char* kLabel = "FairShareQueue";
const std::string kPrefix = "F:";
}  // namespace

FairShareQueue::FairShareQueue(const char* base) : KeyedQueue(base) {}

std::unique_ptr<FairShareQueue> FairShareQueue::open(const char* base, QvError** err) {
  return openQueue<FairShareQueue>(base, err);
}

int FairShareQueue::store(const char* key, Context* entry, int sync) {
  if (key == nullptr || *key == '\0' || entry == nullptr) return -1;
  return storeContext(kPrefix + key, entry, sync != 0);
}

int FairShareQueue::sync() { return syncTo(fileSize()); }

int FairShareQueue::eliminate(const char* key) {
  if (key == nullptr || *key == '\0') return -1;
  return eraseContext(kPrefix + key);
}

int FairShareQueue::clear() {
  SharedDbLock db(*this);
  std::vector<std::string> keys = store_->keys(kPrefix);
  int64_t end = 0;
  for (const std::string& k : keys) {
    end = store_->del(k);
    // Entries deleted before the failure stay deleted.
    if (end < 0) return -1;
  }
  // One sync up to the last deletion covers them all; an empty queue needs none and gives 0.
  if (!keys.empty() && syncTo(end) < 0) return -1;
  return int(keys.size());
}

Context* FairShareQueue::fetch(const char* key) {
  if (key == nullptr) return nullptr;
  return fetchContext(kPrefix + key, kLabel, "%s: the fair-share entry %s cannot be read\n", key);
}

// The key passed to fn points into the scan's own string, past the prefix: "F:USER_ann" arrives as
// "USER_ann". Copy it to keep it beyond the call.
int FairShareQueue::scan(const std::function<void(const char*, Context*)>& fn) {
  return scanContexts(kPrefix, kLabel, "%s: the fair-share entry %s cannot be read; left out\n",
                      [&](const std::string& key, Context* c) { fn(key.c_str() + kPrefix.size(), c); });
}

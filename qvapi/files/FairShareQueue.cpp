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
  SharedDbLock db(*this);
  std::string value;
  if (!encodeRecord(entry, &value)) return -2;
  int64_t off = store_->put(kPrefix + key, value);
  if (off < 0 || (sync && syncTo(off) < 0)) return -3;
  return 0;
}

int FairShareQueue::sync() { return syncTo(fileSize()); }

int FairShareQueue::eliminate(const char* key) {
  if (key == nullptr || *key == '\0') return -1;
  SharedDbLock db(*this);
  int64_t off = store_->del(kPrefix + key);
  return off < 0 || syncTo(off) < 0 ? -1 : 0;
}

int FairShareQueue::clear() {
  SharedDbLock db(*this);
  std::vector<std::string> keys = store_->keys(kPrefix);
  int64_t end = 0;
  for (const std::string& k : keys) {
    end = store_->del(k);
    if (end < 0) return -1;
  }
  if (!keys.empty() && syncTo(end) < 0) return -1;
  return int(keys.size());
}

Context* FairShareQueue::fetch(const char* key) {
  if (key == nullptr) return nullptr;
  std::string bytes;
  if (!store_->get(kPrefix + key, &bytes)) return nullptr;
  Element* e = decodeRecord(bytes);
  Context* c = dynamic_cast<Context*>(e);
  if (c == nullptr) {
    if (e != nullptr) delete e;
    dprintfx(D_ALWAYS, "%s: the fair-share entry %s cannot be read\n", base().c_str(), key);
    return nullptr;
  }
  c->get_ref(kLabel);
  return c;
}

int FairShareQueue::scan(const std::function<void(const char*, Context*)>& fn) {
  std::vector<std::pair<std::string, std::string>> items;
  store_->scan(kPrefix, [&](const std::string& k, const std::string& v) { items.emplace_back(k, v); });
  int count = 0;
  for (const auto& [key, bytes] : items) {
    Element* e = decodeRecord(bytes);
    Context* c = dynamic_cast<Context*>(e);
    if (c == nullptr) {
      if (e != nullptr) delete e;
      dprintfx(D_ALWAYS, "%s: the fair-share entry %s cannot be read; left out\n", base().c_str(), key.c_str());
      continue;
    }
    c->get_ref(kLabel);
    ++count;
    fn(key.c_str() + kPrefix.size(), c);
    c->rel_ref(kLabel);
  }
  return count;
}

#include "qvapi/files/KeyedQueue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "qvapi/base/QvError.h"
#include "qvapi/element/Context.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

std::string be64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[size_t(i)] = char(uint64_t(v) >> (56 - 8 * i));
  return s;
}

int64_t fromBe64(const std::string& s) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(s[size_t(i)]);
  return int64_t(v);
}

// The queue holds credentials: the directory it lives in must not be open to other users.
// A directory of ours that is gets closed; one of another owner is reported and left alone.
void makeDirectoryPrivate(const string& base) {
  std::string b(base.c_str());
  size_t slash = b.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : b.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return;
  if (st.st_uid != geteuid()) {
    dprintfx(D_ALWAYS, "%s: spool directory %s is open to other users (mode %03o)\n", base.c_str(), dir.c_str(),
             unsigned(st.st_mode & 0777));
    return;
  }
  if (chmod(dir.c_str(), 0700) == 0) {
    dprintfx(D_ALWAYS, "%s: spool directory %s made private (mode %03o -> 700)\n", base.c_str(), dir.c_str(),
             unsigned(st.st_mode & 0777));
  }
}

}  // namespace

KeyedQueue::KeyedQueue(const char* base) : KeyedQueue(base, Access::kReadWrite) {}

KeyedQueue::KeyedQueue(const char* base, Access access) {
  string b(base ? base : "");
  if (access == Access::kReadOnly) {
    string err;
    store_ = KeyedStore::openReadOnly(b, &err);
    if (!store_) throw new QvError(-1, QvError::kError, nullptr, "%s", err.c_str());
    return;
  }
  makeDirectoryPrivate(b);
  // The queue files are 0660 whatever the caller's file-creation mask is.
  mode_t old = umask(0);
  string err;
  store_ = KeyedStore::open(b, &err);
  umask(old);
  if (!store_) throw new QvError(-1, QvError::kError, nullptr, "%s", err.c_str());
  if (createCluster() < 0) {
    store_.reset();
    throw new QvError(-1, QvError::kError, nullptr, "%s: cannot write the number counter", b.c_str());
  }
}

KeyedQueue::~KeyedQueue() { closeCounter(); }

bool KeyedQueue::encodeRecord(Element* e, std::string* out) {
  if (e == nullptr) return false;
  MemoryStream ms;
  {
    RouteWordScope scope(ms, kStoreRoute);
    if (!ms.route(e)) return false;
  }
  out->assign(ms.bytes(), size_t(ms.size()));
  return true;
}

ElementPtr KeyedQueue::decodeRecord(const std::string& bytes) {
  MemoryStream in(bytes.data(), int(bytes.size()));
  return Element::route_decode(in);  // a failed decode leaves nothing allocated
}

int64_t KeyedQueue::putRecord(const std::string& key, Element* e) {
  std::string value;
  if (!encodeRecord(e, &value)) {
    dprintfx(D_ALWAYS, "%s: cannot encode the record of %s\n", base().c_str(), key.c_str());
    return -1;
  }
  return store_->put(key, value);
}

int KeyedQueue::storeContext(const std::string& key, Element* e, bool sync) {
  SharedDbLock db(*this);
  std::string value;
  if (!encodeRecord(e, &value)) return -2;
  int64_t off = store_->put(key, value);
  if (off < 0 || (sync && syncTo(off) < 0)) return -3;
  return 0;
}

int KeyedQueue::eraseContext(const std::string& key) {
  SharedDbLock db(*this);
  int64_t off = store_->del(key);
  return off < 0 || syncTo(off) < 0 ? -1 : 0;
}

namespace {

// The context that bytes decode to, with no reference taken; null (the element freed) when
// they decode to something else or to nothing.
Context* contextOf(const std::string& bytes) {
  ElementPtr e = KeyedQueue::decodeRecord(bytes);
  return element_cast<Context>(e).release();
}

}  // namespace

Context* KeyedQueue::fetchContext(const std::string& key, const char* label, const char* unreadable,
                                  const char* shownKey) {
  std::string bytes;
  if (!store_->get(key, &bytes)) return nullptr;
  Context* c = contextOf(bytes);
  if (c == nullptr) {
    dprintfx(D_ALWAYS, unreadable, base().c_str(), shownKey);
    return nullptr;
  }
  c->get_ref(label);
  return c;
}

int KeyedQueue::scanContexts(const std::string& prefix, const char* label, const char* unreadable,
                             const std::function<void(const std::string& key, Context* c)>& fn) {
  std::vector<std::pair<std::string, std::string>> items;
  store_->scan(prefix, [&](const std::string& k, const std::string& v) { items.emplace_back(k, v); });
  int count = 0;
  for (const auto& [key, bytes] : items) {
    Context* c = contextOf(bytes);
    if (c == nullptr) {
      dprintfx(D_ALWAYS, unreadable, base().c_str(), key.c_str());
      continue;
    }
    c->get_ref(label);
    ++count;
    fn(key, c);
    c->rel_ref(label);
  }
  return count;
}

int64_t KeyedQueue::readCounter() const {
  std::string v;
  if (!store_->get(kCounterKey, &v) || v.size() != 8) return 0;
  return fromBe64(v);
}

int KeyedQueue::writeCounter(int64_t next) {
  int64_t off = store_->put(kCounterKey, be64(next));
  return off < 0 ? -1 : store_->sync(off);
}

namespace {

// The number after n, 1 after the top.
int64_t following(int64_t n) { return n >= KeyedQueue::kMaxNumber ? 1 : n + 1; }

// How many numbers from a to b going up and wrapping past the top (0 when a == b).
int64_t upFrom(int64_t a, int64_t b) { return (b - a + KeyedQueue::kMaxNumber) % KeyedQueue::kMaxNumber; }

}  // namespace

int KeyedQueue::createCluster() {
  SharedDbLock db(*this);
  ExclusiveHold counter(counterLock_);
  return store_->contains(kCounterKey) ? 0 : writeCounter(1);
}

int KeyedQueue::getCluster() {
  SharedDbLock db(*this);
  ExclusiveHold counter(counterLock_);
  if (store_->readOnly()) return -1;
  if (!counterRead_) {
    int64_t stored = readCounter();
    if (stored < 1 || stored > kMaxNumber) stored = 1;
    next_ = stored;
    reservedFrom_ = stored;
    reserved_ = 0;
    counterRead_ = true;
  }
  int n = int(next_);
  // Skip numbers still held; give up only when every number is (the queue is then full).
  int64_t tried = 0;
  while (numberInUse(n)) {
    n = int(following(n));
    if (++tried >= kMaxNumber) return -1;
  }
  // Within the block on disk no write is needed: a restart begins at its end, above n.
  if (upFrom(reservedFrom_, n) >= reserved_) {
    const int block = std::max(1, numberBlock());
    int64_t end = n;
    for (int i = 0; i < block; ++i) end = following(end);
    if (writeCounter(end) < 0) return -1;
    reservedFrom_ = n;
    reserved_ = block;
  }
  next_ = following(n);
  return n;
}

int KeyedQueue::setCluster(int n) {
  if (n < 1 || n > kMaxNumber) return -2;
  SharedDbLock db(*this);
  ExclusiveHold counter(counterLock_);
  int64_t next = counterRead_ ? next_ : readCounter();
  int rc = 0;
  int64_t want = following(n);
  // Lowering the counter would hand out numbers already given; only move it up (a wrapped
  // counter is moved on only by numbers above it). The counter on disk is the one a restart
  // reads, so it is written as it was before numbers came in blocks.
  if (want > next) {
    rc = writeCounter(want);
    if (rc == 0) {
      next_ = want;
      reservedFrom_ = want;
      reserved_ = 0;
      counterRead_ = true;
    }
  }
  return rc;
}

void KeyedQueue::closeCounter() {
  ExclusiveHold counter(counterLock_);
  // A clean close gives back the rest of the block, so numbering goes on where it stopped.
  // Not synced: should it be lost, the block's end on disk is still above every number given.
  if (!counterRead_ || store_ == nullptr || store_->readOnly() || store_->failed()) return;
  if (reserved_ > 0 && readCounter() != next_) store_->put(kCounterKey, be64(next_));
}

int KeyedQueue::compress() {
  ExclusiveHold db(dbLock_);
  return store_->compress();
}

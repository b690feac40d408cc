/*
 * Keeps fair-share records by key and moves whole tables over a stream. The table owns one
 * reference per record, so inserting, replacing, clearing and decoding are all built around taking
 * and releasing references in the right order. Decoding collects the records in a separate list
 * first and then inserts them, which lets one routine serve both the strict and the
 * keep-what-arrived callers. Apart from clear(), the operations on records leave locking to the
 * caller.
 */
#include "qvapi/model/FairShareHashtable.h"

#include <vector>

#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/LockTrace.h"

FairShareHashtable::FairShareHashtable(const char* name) : name_(name ? name : "NewTable") {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.c_str());
}

FairShareHashtable::~FairShareHashtable() { do_clear(__PRETTY_FUNCTION__); }

FairShareData* FairShareHashtable::do_find(const string& key) {
  FairShareData** d = table_.find(key);
  return d ? *d : nullptr;
}

int FairShareHashtable::do_insert(const string& key, FairShareData* data, const char* label) {
  if (data == nullptr) return -1;
  // The new reference comes before the old one is released: inserting the record already stored
  // under the key could otherwise free it in between.
  data->get_ref(label);
  FairShareData* old = do_find(key);
  table_.insert(key, data);
  if (old != nullptr) old->rel_ref(label);
  return 0;
}

int FairShareHashtable::do_add(FairShareData* data, const char* label) {
  if (data == nullptr) return -1;
  FairShareData* existing = do_find(data->key());
  // With no record under the key, the table shares the caller's object rather than a copy, so
  // later changes to it show in the table. When merging, data is left untouched and the stamps are
  // not compared, so both sides should be decayed to the same time beforehand.
  if (existing == nullptr) return do_insert(data->key(), data, label);
  existing->plus(data);
  return 0;
}

void FairShareHashtable::do_clear(const char* label) {
  // The records are set aside and the table emptied before any release, so the table holds no
  // pointer to a freed record.
  std::vector<FairShareData*> records;
  for (auto it = table_.begin(); it != table_.end(); ++it) records.push_back(it->value);
  table_.clear();
  for (FairShareData* d : records) d->rel_ref(label);
}

void FairShareHashtable::do_clear_db(const char* label) {
  do_clear(label);
  if (clearStore_) clearStore_();
}

// With now 0 each record reads the clock for itself, and the stamps may differ if a second passes
// during the walk. Pass a fixed time when they must agree.
void FairShareHashtable::update_all(const char* /*label*/, int64_t now) {
  for (auto it = table_.begin(); it != table_.end(); ++it) it->value->update(now);
}

void FairShareHashtable::clear(const char* caller) {
  if (caller == nullptr) caller = "void FairShareHashtable::clear(const char*)";
  writeLock(caller);
  do_clear(caller);
  unlock(caller);
}

// Takes no lock, so the caller holds the table lock for the whole walk.
void FairShareHashtable::forEach(const std::function<void(const string& key, FairShareData* data)>& fn) const {
  for (auto it = table_.begin(); it != table_.end(); ++it) fn(it->key, it->value);
}

void FairShareHashtable::writeLock(const char* caller) {
  qv_lock_trace_linef("FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", caller,
                      name_.c_str(), lock_.value());
  lock_.p();
  qv_lock_trace_linef("FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", caller, nullptr, lock_.value());
}

void FairShareHashtable::readLock(const char* caller) {
  qv_lock_trace_linef("FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for read, value = %d\n", caller,
                      name_.c_str(), lock_.value());
  lock_.pr();
  qv_lock_trace_linef("FAIRSHARE: %s: Got FairShareHashtable read lock, value = %d\n", caller, nullptr, lock_.value());
}

void FairShareHashtable::unlock(const char* caller) {
  qv_lock_trace_linef("FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", caller, name_.c_str(),
                      lock_.value());
  lock_.v();
}

int FairShareHashtable::routeFastPath(QvStream& s, const char* caller) {
  if (caller == nullptr) caller = __PRETTY_FUNCTION__;
  int version = kFastPathVersion;
  if (s.encoding()) {
    int count = table_.size();
    if (!s.route(version) || !s.route(count)) return 0;
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      // The values go through local variables because route() takes something it can also write
      // to: the same call decodes on a reading stream.
      FairShareData* d = it->value;
      string name = d->name();
      int type = d->shareType();
      double cpu = d->cpu();
      int64_t stamp = d->timeStamp();
      if (!s.route(name) || !s.route(type) || !s.route(cpu) || !s.route(stamp)) return 0;
    }
    return 1;
  }
  return decodeFastPath(s, caller, false);
}

int FairShareHashtable::decodeFastPathKeepingRead(QvStream& s, const char* caller) {
  if (caller == nullptr) caller = __PRETTY_FUNCTION__;
  return decodeFastPath(s, caller, true);
}

int FairShareHashtable::decodeFastPath(QvStream& s, const char* caller, bool keepRead) {
  int version = 0;
  int count = 0;
  if (!s.route(version) || !s.route(count)) return 0;
  if (version != kFastPathVersion || count < 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE: %s: bad table layout (version %d, count %d)\n", caller, version, count);
    return 0;
  }
  // Read everything first, so a stream that breaks in the middle leaves the table as it was
  // (unless the caller keeps what was read).
  std::vector<FairShareData*> read;
  bool ok = true;
  for (int i = 0; i < count && ok; i++) {
    string name;
    int type = 0;
    double cpu = 0;
    int64_t stamp = 0;
    // The type is checked here because the constructor would quietly turn a 2 into USER and file
    // the record under a user's key.
    ok = s.route(name) && s.route(type) && s.route(cpu) && s.route(stamp) &&
         (type == FairShare::USER || type == FairShare::GROUP);
    if (ok) {
      auto* d = new FairShareData(name, cpu, stamp, type);
      // This reference belongs to the list. An inserted record goes to two and back to one, the
      // table's, at the final release; a record not inserted goes from one to zero and is freed
      // there.
      d->get_ref(caller);
      read.push_back(d);
    }
  }
  if (ok || keepRead) {
    // A received record replaces the one under its key instead of adding to it, and of two with
    // the same key in one message the later one stays.
    for (FairShareData* d : read) do_insert(d->key(), d, caller);
  }
  for (FairShareData* d : read) d->rel_ref(caller);
  return ok ? 1 : 0;
}

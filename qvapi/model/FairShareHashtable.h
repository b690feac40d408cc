// FairShareHashtable: a named table of FairShareData by key ("USER_x", "GROUP_y"), holding
// one reference on each record, with a lock of its own.
//
// The do_* operations take no lock: the caller holds the table lock (writeLock/readLock).
// clear(caller) takes it itself.
//
// Fast path (both ends built from this class; a table travels whole): int layout version 1,
// int record count, then per record string name, int type, double cpu, int64 stamp.
//
// Thread safety: thread-safe through its lock as described; records need their own lock.
#ifndef QV_MODEL_FAIRSHAREHASHTABLE_H
#define QV_MODEL_FAIRSHAREHASHTABLE_H

#include <atomic>
#include <cstdint>
#include <functional>

#include "lib/Hashtable.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/model/FairShareData.h"
#include "qvapi/thread/Semaphore.h"

class QvStream;

class FairShareHashtable {
 public:
  static constexpr int kFastPathVersion = 1;

  // name null = "NewTable". Logs "FAIRSHARE: FairShareHashtable %s has been created.\n".
  explicit FairShareHashtable(const char* name = nullptr);
  virtual ~FairShareHashtable();
  FairShareHashtable(const FairShareHashtable&) = delete;
  FairShareHashtable& operator=(const FairShareHashtable&) = delete;

  const string& name() const { return name_; }
  int size() const { return table_.size(); }
  // Set while the table holds usage the central manager has not been sent yet (a schedd that
  // had fair share off when it was asked for it).
  bool wait_to_be_sent() const { return waitToBeSent_.load(); }
  void set_wait_to_be_sent(bool on) { waitToBeSent_.store(on); }

  // The record of key, or null (still the table's).
  FairShareData* do_find(const string& key);
  // Puts data under key, taking a reference; a record it replaces is released. label names
  // the caller in the reference traces. -1 for null data.
  int do_insert(const string& key, FairShareData* data, const char* label);
  // Adds data's cpu to the record under its key, or inserts data (a reference) when there is
  // none. data stays the caller's either way: hold a reference across the call.
  int do_add(FairShareData* data, const char* label);
  // Releases every record.
  void do_clear(const char* label);
  // do_clear, and the same in the persistent copy when one is attached (see setStore).
  void do_clear_db(const char* label);
  // Decays every record to now (0 = the current time).
  void update_all(const char* label, int64_t now);
  // do_clear under the table's write lock, with the fixed lock traces; caller null names
  // this operation.
  void clear(const char* caller);

  // Visits the records in the table's order.
  void forEach(const std::function<void(const string& key, FairShareData* data)>& fn) const;

  // The table lock, traced "FAIRSHARE: ... FairShareHashtable ..." under D_LOCKING.
  void writeLock(const char* caller) ACQUIRE(lock_);
  void readLock(const char* caller) ACQUIRE_SHARED(lock_);
  void unlock(const char* caller) RELEASE_GENERIC(lock_);

  // Writes or reads the whole table in the fixed layout. Decoding adds the records read
  // (stamped as sent) to this table and fails (0) on a bad version, a negative count, a type
  // other than 0/1 or a short stream; records read before the failure are dropped, so a bad
  // message changes nothing. 1 ok.
  virtual int routeFastPath(QvStream& s, const char* caller);
  // Decodes as routeFastPath does, except that on a failure the records read intact before it
  // are added all the same (a usage report keeps what arrived whole). 1 ok, 0 failed.
  int decodeFastPathKeepingRead(QvStream& s, const char* caller);
  // The base table sends no generic encoding.
  virtual int encode(QvStream& /*s*/) { return 0; }

  // Where do_clear_db also clears the persistent copy (the fair-share queue); the hook is
  // the file layer's. Null: none.
  void setStore(std::function<void()> clearStore) { clearStore_ = std::move(clearStore); }

 private:
  int decodeFastPath(QvStream& s, const char* caller, bool keepRead);

  string name_;
  Hashtable<string, FairShareData*> table_;
  Semaphore lock_{1, 0};
  std::function<void()> clearStore_;
  std::atomic<bool> waitToBeSent_{false};
};

#endif

// KeyedQueue: what the job, reservation and fair-share queues share on top of the keyed
// store — opening "<base>.dir"/"<base>.pag" in a private spool directory, the number counter
// (key "C"), the database lock, the sizes and compaction, and the store encoding of records.
//
// Values are the record's XDR encoding by a MemoryStream under the store route word
// 0x26000000, so store-only attributes (the job's cluster-file flags) are kept here and
// nowhere else.
//
// The spool directory holding the queue is made private (0700) when it is ours and open to
// others: the queue holds job credentials, and its files are 0660 only so the administrative
// group may use the tools.
//
// A queue opened read-only reads the files as they stand and changes nothing: the directory
// keeps its mode, no counter is written, and every change fails (see KeyedStore).
//
// Number counter: getCluster() hands out 1 … 2147483647; past the top it wraps to 1 and skips
// any number still in use (numberInUse). Numbers are taken from disk in blocks of
// numberBlock() (1 unless a queue says otherwise; the job queue takes kNumberBlock, as a
// number is asked for at every submission): the counter record holds the end of the block
// in use, written and synced before the block's first number is returned, so a crash never
// hands the same number out twice (a restart after a crash starts at the block's end,
// skipping what was left of it); the numbers within a block cost no write. A clean close
// writes back the next number, so numbering then goes on without a gap. setCluster() writes
// the counter it sets at once.
//
// Database lock: every change takes it shared (the store below orders the appends itself);
// compress() and whoever calls dbLock() take it exclusive, so writers wait during a rewrite.
//
// Thread safety: thread-safe.
#ifndef QV_FILES_KEYEDQUEUE_H
#define QV_FILES_KEYEDQUEUE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/string.h"
#include "qvapi/base/QvError.h"
#include "qvapi/element/Element.h"
#include "qvapi/files/KeyedStore.h"
#include "qvapi/thread/Semaphore.h"

class Context;
class Element;
class QvError;

class KeyedQueue {
 public:
  // The route word of the job-queue store.
  static constexpr unsigned kStoreRoute = 0x26000000;
  static constexpr int kMaxNumber = 2147483647;
  static constexpr const char* kCounterKey = "C";
  // Numbers the job queue reserves on disk by one write of the counter.
  static constexpr int kNumberBlock = 32;
  enum class Access { kReadWrite, kReadOnly };

  virtual ~KeyedQueue();
  KeyedQueue(const KeyedQueue&) = delete;
  KeyedQueue& operator=(const KeyedQueue&) = delete;

  // The next number (1 … kMaxNumber), within a block persisted and synced before it is
  // returned; -1 when the counter cannot be written (nothing handed out) or the queue is
  // read-only.
  int getCluster();
  // Makes the counter hand out numbers above n from now on; never lowers it, so a number
  // once handed out is not handed out again. 0 ok, -1 write failure, -2 n out of range.
  int setCluster(int n);
  // Writes the counter record (next number 1) when the queue has none. 0 ok, -1 failure.
  int createCluster();

  int64_t dataSize() const { return store_->dataSize(); }
  int64_t fileSize() const { return store_->fileSize(); }
  // 100 * live data / file body; 100 for an empty queue.
  int efficiency() const { return store_->efficiency(); }
  // Rewrites the live records into fresh files; writers wait meanwhile. 0 ok, -1 failure
  // (the old files stay in use).
  int compress();

  // The database lock, for callers that need the queue unchanged over several calls.
  // Taken and given back by separate calls: the hold passes to the caller (unchecked).
  void dbLock() NO_THREAD_SAFETY_ANALYSIS { dbLock_.p(); }
  void dbUnlock() NO_THREAD_SAFETY_ANALYSIS { dbLock_.v(); }

  const string& base() const { return store_->base(); }
  // errno of the store's last failed write or sync (0: none has).
  int lastErrno() const { return store_->lastErrno(); }
  KeyedStore& store() { return *store_; }

  // The store encoding of e (routed under kStoreRoute); false when routing fails.
  static bool encodeRecord(Element* e, std::string* out);
  // Decodes one record from bytes; null when the bytes do not decode. A context comes back
  // with no reference taken (count 0): the caller takes the first, release()ing the handle.
  static ElementPtr decodeRecord(const std::string& bytes);

  // For testing: crash-like close, without writing the index.
  void TEST_abandon() { store_->TEST_abandon(); }

 protected:
  // Opens base.pag/base.dir (created when missing). Throws a QvError* (severity 1) holding
  // what went wrong when the files cannot be opened or are in use by another process.
  explicit KeyedQueue(const char* base);
  // The same with the access given: kReadOnly opens existing files only, to read them
  // (KeyedStore::openReadOnly), and throws as above when they are missing.
  KeyedQueue(const char* base, Access access);

  // The no-throw form of Q's constructor: null with *err set (or freed when err is null) when
  // the files cannot be opened.
  template <class Q, class... Args>
  static std::unique_ptr<Q> openQueue(const char* base, QvError** err, Args... args) {
    try {
      return std::make_unique<Q>(base, args...);
    } catch (QvError* e) {
      if (err != nullptr) {
        *err = e;
      } else {
        delete e;
      }
      return nullptr;
    }
  }

  // Whether number n is still held by a stored object; the counter skips such numbers.
  virtual bool numberInUse(int /*n*/) const { return false; }
  // How many numbers one write of the counter reserves (>= 1).
  virtual int numberBlock() const { return 1; }

  // Appends a put of e's store encoding under key. The end offset of the record (for
  // syncTo), or -1 when e does not encode or the write fails.
  int64_t putRecord(const std::string& key, Element* e);
  // Waits for offset to be durable. 0 ok, -1 failure (sticky in the store).
  int syncTo(int64_t offset) { return store_->sync(offset); }

  // What the queues of contexts share. Each change holds the database lock shared.
  // storeContext: puts e's encoding under key, synced when sync is set. 0 ok, -2 when e does
  // not encode, -3 when the write or the sync fails.
  int storeContext(const std::string& key, Element* e, bool sync);
  // eraseContext: deletes key and syncs. 0 ok, -1 failure.
  int eraseContext(const std::string& key);
  // The context stored under key, with a reference taken for label; null when there is none
  // or it does not decode to a context (then logged by unreadable, a printf format given the
  // queue's base and shownKey, both %s).
  Context* fetchContext(const std::string& key, const char* label, const char* unreadable, const char* shownKey);
  // Calls fn(key, context) for each context stored under prefix, in key order, each held for
  // label during its call; one that does not decode is logged by unreadable (given the base
  // and its key) and left out. The store is read first, so fn may call back into the queue.
  // Returns how many fn was called for.
  int scanContexts(const std::string& prefix, const char* label, const char* unreadable,
                   const std::function<void(const std::string& key, Context* c)>& fn);

  // Held shared by every change; exclusive by compress().
  class SCOPED_CAPABILITY SharedDbLock {
   public:
    explicit SharedDbLock(KeyedQueue& q) ACQUIRE_SHARED(q.dbLock_) : q_(q) { q_.dbLock_.pr(); }
    ~SharedDbLock() RELEASE() { q_.dbLock_.v(); }
    SharedDbLock(const SharedDbLock&) = delete;
    SharedDbLock& operator=(const SharedDbLock&) = delete;

   private:
    KeyedQueue& q_;
  };

  std::unique_ptr<KeyedStore> store_;

 private:
  int64_t readCounter() const;
  int writeCounter(int64_t next);
  // At close: writes the next number back over the block's end (see Number counter).
  void closeCounter();

  Semaphore dbLock_{1, 0};
  // Orders the read-modify-write of the counter (and its sync) among callers, and guards
  // the block below.
  Semaphore counterLock_{1, 0};
  bool counterRead_ GUARDED_BY(counterLock_) = false;  // the fields below are set
  int64_t next_ GUARDED_BY(counterLock_) = 1;          // the first number to try
  // The block on disk: reserved_ numbers from reservedFrom_ up (wrapping), none when 0.
  int64_t reservedFrom_ GUARDED_BY(counterLock_) = 1;
  int reserved_ GUARDED_BY(counterLock_) = 0;
};

#endif

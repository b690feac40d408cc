// The keyed store: a crash-safe map from text keys to byte values kept in a pair of files,
// "<base>.pag" (an append-only log of records) and "<base>.dir" (an index of the live records,
// rewritten only at close and at compaction). The job, reservation and fair-share queues are
// built on it.
//
// Record format (integers big-endian), after a 32-byte file header
//   {"QVKSPAG1", u32 format 1, u32 flags, u64 generation, u64 creation time}:
//   u32 magic 0x51565231 | u32 payload length | u32 CRC-32 of the payload |
//   payload = u8 kind (1 put, 2 delete) + 3 zero bytes + u32 key length + key + value
//
// Durability: put() and del() return the end offset of their record; a caller that must not
// lose the change passes that offset to sync() before acknowledging it. Concurrent syncs share
// one fdatasync (group commit). A failed sync, and a failed write other than for want of room,
// is sticky: every later write fails until the store is reopened, since what is on disk is
// then unknown. A write refused for want of room (ENOSPC, EDQUOT, EFBIG) whose partial bytes
// are cut off again leaves the files as they were: that change fails, and the next one is
// tried (it succeeds once there is room).
//
// Damage found at open: a record that runs past the end of the file, or a bad record with no
// valid record after it, is a torn tail left by a crash mid-append; the file is cut back to the
// record's start. A bad record followed by valid ones is skipped, losing only its key.
//
// Read-only stores: openReadOnly() reads a store as it stands and changes nothing on disk: no
// file is made, no mode changed, a torn tail is left in place (and left out of the contents),
// and no index is written at close; every put, del, compress and writeIndex fails. Readers
// share the lock, so a process that has the store open for writing keeps them out and a reader
// keeps writers out.
//
// Thread safety: thread-safe. One process at a time may open a store for writing (flock on
// the ".pag").
#ifndef QV_FILES_KEYEDSTORE_H
#define QV_FILES_KEYEDSTORE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"

class KeyedStore {
 public:
  static constexpr uint32_t kRecordMagic = 0x51565231;
  static constexpr int kHeaderSize = 32;
  static constexpr int kRecordHeaderSize = 12;
  enum Kind : uint8_t { kPut = 1, kDelete = 2 };

  // Opens base.pag / base.dir, creating an empty store when neither exists. Returns null and
  // sets *err when the files cannot be opened, are not a store, or another process has them.
  static std::unique_ptr<KeyedStore> open(const string& base, string* err);
  // Opens an existing store to read it only (see Read-only stores above). Null and *err set
  // when a file is missing, is not a store, or a writer has it.
  static std::unique_ptr<KeyedStore> openReadOnly(const string& base, string* err);
  // Writes the index (not for a read-only store) and closes.
  ~KeyedStore();

  // Append one record; return the end offset of the record, or -1 (see Durability above for
  // which failures are sticky; lastErrno() says why; a read-only store refuses with EBADF,
  // not sticky).
  int64_t put(const std::string& key, const std::string& value);
  int64_t del(const std::string& key);
  // Makes everything up to offset durable. 0 on success, -1 on failure (sticky).
  int sync(int64_t offset);

  // Reads a live value; false when the key is absent or its record cannot be read back.
  bool get(const std::string& key, std::string* value) const;
  bool contains(const std::string& key) const;
  // Calls fn for every live key starting with prefix, in key order, with its value. fn must
  // not call back into the store.
  void scan(const std::string& prefix,
            const std::function<void(const std::string& key, const std::string& value)>& fn) const;
  // The live keys starting with prefix, in key order (no value is read).
  std::vector<std::string> keys(const std::string& prefix) const;
  int count() const;

  int64_t dataSize() const;  // bytes of live records
  int64_t fileSize() const;  // bytes of the ".pag"
  int efficiency() const;    // 100 * data / (file - header); 100 when empty
  // Rewrites the live records into new files with a new generation and swaps them in.
  // Writers wait meanwhile. 0 on success, -1 on failure (the old files stay in use).
  int compress();
  // Writes the ".dir" index now (temp file + rename). 0 on success.
  int writeIndex();
  bool failed() const;
  bool readOnly() const { return readOnly_; }
  // errno of the last write or sync that failed (0: none has).
  int lastErrno() const;
  const string& base() const { return base_; }

  // For testing.
  int TEST_syncCount() const;
  // Makes the next compress() stop after its first rename, as a crash there would.
  void TEST_stopCompressAfterFirstRename() { testStopAfterFirstRename_ = true; }
  // Closes the files without writing the index, as a crash would.
  void TEST_abandon() { abandon(); }
  // Runs fn in sync() just before fdatasync, without the store mutex.
  void TEST_setBeforeSync(std::function<void()> fn) { testBeforeSync_ = std::move(fn); }
  // Replaces sync()'s fdatasync: fn returns 0, or -1 with errno set, as fdatasync does.
  void TEST_setSync(std::function<int(int fd)> fn) { testSync_ = std::move(fn); }
  // Threads now waiting for another thread's fdatasync.
  int TEST_syncWaiters() const;
  // Replaces the write of each record: fn writes what it likes to fd (a part of the record,
  // say) and returns 0 for a write that went through or the errno of one that failed.
  void TEST_setWrite(std::function<int(int fd, const std::string& record)> fn) { testWrite_ = std::move(fn); }

 private:
  // Closes the files and gives up the lock without writing the index: what is on disk stays
  // as it was (a store that failed to load must not write an index over the one there).
  void abandon();

  struct Entry {
    uint64_t offset;  // start of the record
    uint32_t length;  // whole record, header included
  };

  KeyedStore(const string& base, int fd, bool readOnly);
  int load(string* err) EXCLUDES(mu_);
  int scanFrom(const std::string& data, uint64_t start, uint64_t fileEnd) REQUIRES(mu_);
  bool readIndex(uint64_t generation, uint64_t fileEnd, uint64_t* covered) REQUIRES(mu_);
  int64_t append(Kind kind, const std::string& key, const std::string& value) EXCLUDES(mu_);
  int writeIndexLocked() REQUIRES(mu_);
  int writeIndexTo(const string& path) REQUIRES(mu_);  // via path + ".tmp" and a rename
  void apply(Kind kind, const std::string& key, uint64_t offset, uint32_t length) REQUIRES(mu_);

  const string base_;
  const string pagPath_;
  const string dirPath_;
  const bool readOnly_;

  mutable Mutex mu_;
  CondVar synced_cv_{&mu_};
  int fd_ GUARDED_BY(mu_);  // (replaced by compress)
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  uint64_t end_ GUARDED_BY(mu_) = 0;      // end of the last record
  uint64_t synced_ GUARDED_BY(mu_) = 0;   // durable up to here
  bool syncing_ GUARDED_BY(mu_) = false;  // a thread is in fdatasync
  bool failed_ GUARDED_BY(mu_) = false;
  int lastErrno_ GUARDED_BY(mu_) = 0;
  int64_t data_ GUARDED_BY(mu_) = 0;
  int syncCount_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Entry> index_ GUARDED_BY(mu_);
  int syncWaiters_ GUARDED_BY(mu_) = 0;
  bool testStopAfterFirstRename_ = false;
  std::function<void()> testBeforeSync_;
  std::function<int(int)> testSync_;
  std::function<int(int, const std::string&)> testWrite_;
};

#endif

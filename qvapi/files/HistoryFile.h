// History files: append-only records of what ended, read by the accounting tools.
//
// HistoryFile holds the path, the open file and the "History File Lock". Every append
// makes sure the open file is the one at the path (a file the collector moved or removed is
// replaced by a fresh open; one emptied in place is appended to at its new end), and a
// transfer holds the lock from init() to complete().
//
// Syncs are shared (group commit): an append writes its record under the lock, then waits,
// without the lock, for an fdatasync that began after its write; the first writer to wait
// runs it for every record written so far, and the writers that arrive meanwhile share the
// next one. An append still returns only when its own record is on disk.
//
// JobHistoryFile: XDR records (record marking, 4096-byte buffers), one per ended job: the
// whole job with its steps and usage routed under the history route word 0x27000000 (so
// store-only and secret attributes are never written). Each record is flushed and, unless
// sync is off (HISTORY_SYNC false), fdatasync'ed before append returns. A crash in the middle
// of an append leaves an incomplete last record: the first open of the file cuts it off (with
// a log line) before anything else is appended, and readJobs() drops it with a log line.
//
// ReservationHistoryFile: plain text, the history texts of removed reservations one after
// the other, nothing added.
//
// Accounting flags, the shutting-down state and the administrator mail belong to the owner
// (the schedd): the options carry the two flags as functions, and a failed append returns <0
// with its errno (through the err argument) for the owner to switch accounting off and mail.
//
// A new file gets its mode when it is made: it is created under a private temporary name,
// given the mode, and linked to the path, so no one ever sees the path with another mode.
//
// Thread safety: thread-safe (every operation takes the history file lock).
#ifndef QV_FILES_HISTORYFILE_H
#define QV_FILES_HISTORYFILE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Semaphore.h"

class Context;
class FileDesc;
class FileRecordStream;
class Job;
class Step;

class HistoryFile {
 public:
  struct Options {
    int mode = 0660;                     // HISTORY_PERMISSION, through permissionMode()
    bool sync = true;                    // HISTORY_SYNC
    std::function<bool()> accountingOn;  // null: on
    std::function<bool()> shuttingDown;  // null: never
  };

  HistoryFile(const char* path, Options options);
  virtual ~HistoryFile();
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // (Re)opens the path for reading and appending, created with the mode when missing; no
  // file while shutting down. 0 open, -1 not (logged).
  virtual int open();
  virtual void close();
  // 0 written (and synced); <0 failure. *err (when err is not null) gets this call's errno
  // (ENOENT when no file is open), 0 on success; two threads failing at once each get their
  // own.
  virtual int append(Context* record, int* err) = 0;
  // The same; the errno of the latest failure of any caller stays in lastErrno().
  int append(Context* record) { return append(record, nullptr); }
  virtual bool acctEnabled() const;

  // Takes the lock and keeps it until complete(); reopens the file. -2 no file, -1 empty,
  // else the size in bytes with the file positioned at its start.
  int init();
  // Empties the file when truncate is non-zero, closes it when accounting is off, and
  // releases the lock taken by init().
  void complete(int truncate);

  // The open file between init() and complete() (null when none).
  FileDesc* file() const NO_THREAD_SAFETY_ANALYSIS { return file_; }  // the hold of init()
  const string& path() const { return path_; }
  // The errno of the latest failed append of any thread (0 before any failure). A caller that
  // needs the errno of its own append passes err to append instead.
  int lastErrno() const { return lastErrno_.load(); }

  // The mode of a HISTORY_PERMISSION text ("rw-rw----"); "" or null gives 0660. -1 for a
  // text that is not nine characters of r, w, x and -. Write permission for other users is
  // never granted (the bit is dropped).
  static int permissionMode(const char* text);

  // For testing: the fdatasync calls the appends made, and the appends now waiting for
  // another writer's fdatasync.
  int TEST_syncCount() const;
  int TEST_syncWaiters() const;
  // Runs fn just before each shared fdatasync, without any lock held.
  void TEST_setBeforeSync(std::function<void()> fn) { testBeforeSync_ = std::move(fn); }

 protected:
  // Reopens as the class does (the job history file with its stream); the lock is held.
  virtual int reopenLocked() REQUIRES(lock_) { return openLocked(); }
  virtual void closeAllLocked() REQUIRES(lock_) { closeLocked(); }
  // Opens the file alone; the lock is held.
  int openLocked() REQUIRES(lock_);
  void closeLocked() REQUIRES(lock_);
  // After a record was written to file_ (lock held): its place in the sync order, 0 when
  // sync is off. A record written to another file than the previous ones first makes those
  // durable here. On failure -1 with errno.
  int64_t noteWrittenLocked() REQUIRES(lock_);
  // Returns once an fdatasync begun after the write of ticket has ended (at once for 0):
  // 0 that sync worked, -1 with errno not.
  int waitSynced(int64_t ticket) EXCLUDES(lock_, syncMu_);
  // Records a failure: the shared lastErrno() and, when given, the caller's own. Returns -1.
  int failed(int error, int* err);

  const string path_;
  const Options options_;
  Semaphore lock_{1, 0};
  FileDesc* file_ GUARDED_BY(lock_) = nullptr;
  std::atomic<int> lastErrno_{0};
  bool tailChecked_ GUARDED_BY(lock_) = false;  // the tail was checked since the last failure

 private:
  struct FailedSyncs {
    int64_t first, last;
    int error;
  };
  mutable Mutex syncMu_;
  CondVar syncCv_{&syncMu_};
  int64_t written_ GUARDED_BY(syncMu_) = 0;  // records written, in order
  int64_t synced_ GUARDED_BY(syncMu_) = 0;   // records up to here had their fdatasync
  bool syncing_ GUARDED_BY(syncMu_) = false;
  int syncFd_ GUARDED_BY(syncMu_) = -1;                       // a duplicate of the descriptor the records went to
  std::vector<FailedSyncs> failedSyncs_ GUARDED_BY(syncMu_);  // the latest failed groups
  int syncCount_ GUARDED_BY(syncMu_) = 0;
  int syncWaiters_ GUARDED_BY(syncMu_) = 0;
  std::function<void()> testBeforeSync_;
  // The error of the failed group that holds ticket, 0 when it was synced.
  int failureOf(int64_t ticket) const REQUIRES(syncMu_);
  void recordFailure(int64_t first, int64_t last, int error) REQUIRES(syncMu_);
};

class JobHistoryFile : public HistoryFile {
 public:
  static constexpr unsigned kHistoryRoute = 0x27000000;

  JobHistoryFile(const char* path, Options options);
  ~JobHistoryFile() override;

  using HistoryFile::append;
  // record must be a Job (else EINVAL).
  int append(Context* record, int* err) override;

  // For testing: fn runs before each append of any job history file; an errno it returns
  // fails that append as a write refused with it would (nothing is written). Null: none.
  static void TEST_setAppendFault(std::function<int()> fn);

  // Traces a job's usage before it is written (D_ACCOUNT).
  static void display_job_usage(Job* job);
  static void display_step_usage(Step* step);

  // Reads every complete record of a job history file, calling fn with each job (holding a
  // reference for the call). An incomplete last record is dropped with a log line; a
  // complete record that does not decode is skipped with a log line. Returns the number of
  // jobs passed to fn, or -1 when the file cannot be opened.
  static int readJobs(const char* path, const std::function<void(Job*)>& fn);

  // The length of the complete records at the start of a record-marked file of size bytes
  // read through fd; *records gets their count. Used to find an incomplete last record.
  static int64_t completeLength(int fd, int64_t size, int* records);

 private:
  int reopenLocked() override REQUIRES(lock_) { return openStreamLocked(); }
  // The open stream is the file at the path, its tail checked: no reopen is needed.
  bool currentLocked() REQUIRES(lock_);
  void closeAllLocked() override REQUIRES(lock_) { closeStreamLocked(); }
  int openStreamLocked() REQUIRES(lock_);
  void closeStreamLocked() REQUIRES(lock_);
  FileRecordStream* stream_ GUARDED_BY(lock_) = nullptr;
};

class ReservationHistoryFile : public HistoryFile {
 public:
  // The history text of a reservation (Reservation::getHistory); installed by the layer
  // that has reservations.
  using HistoryTextFn = string (*)(Context* reservation);
  static void setHistoryText(HistoryTextFn fn);

  ReservationHistoryFile(const char* path, Options options);
  ~ReservationHistoryFile() override;

  using HistoryFile::append;
  // Appends the reservation's history text. -1 (errno EINVAL) when no text function is
  // installed. A failure is logged with the reservation's identifier.
  int append(Context* record, int* err) override;
  // Appends text as it is. 0 written; <0 failure (a short write included), *err as append.
  int appendText(const string& text, int* err);
  int appendText(const string& text) { return appendText(text, nullptr); }
};

#endif

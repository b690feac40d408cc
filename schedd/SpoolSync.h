// SpoolSync: makes the files an arrival wrote into the spool directory durable, with the
// directory's entries that name them, before the job joins the queue.
//
// Group commit: a caller hands in its files and waits. When no round runs it runs one
// itself, for its own request and every other one waiting by then; requests that come in
// while a round runs wait for the next one, which the first of them runs for all of them.
// A round starts the write-back of every file first, then syncs each file, then each
// directory once, so the file system can put the round in as few commits as it likes; each
// file and each directory is still synced on its own (fsync), as POSIX asks.
//
// Failure: a file that cannot be opened or synced fails the requests that name it; a
// directory that cannot be synced fails every request of the round that names it. Nobody
// whose request failed may acknowledge its job: the caller refuses the arrival and removes
// its files. A failure is not kept: the next round syncs its own files afresh.
//
// Thread safety: thread-safe. sync() drops thread control for its whole wait, so arrivals
// on other threads go on while a round runs.
#ifndef QV_SCHEDD_SPOOLSYNC_H
#define QV_SCHEDD_SPOOLSYNC_H

#include <functional>
#include <string>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"

class SpoolSync {
 public:
  // Syncs one open descriptor: 0, or -1 with errno set (fsync's contract).
  using SyncFn = std::function<int(int fd)>;

  SpoolSync() = default;
  SpoolSync(const SpoolSync&) = delete;
  SpoolSync& operator=(const SpoolSync&) = delete;

  // Makes the files at paths durable, then the directory dir (the one holding them). 0 when
  // all of it is on disk; -1 with *why (when given) saying what failed. Returns once the
  // round that took this request has ended. An empty paths still syncs dir.
  int sync(const string& dir, const std::vector<string>& paths, string* why) EXCLUDES(mu_);

  // For testing.
  // Replaces fsync for every file and directory of later rounds (null: fsync again).
  void TEST_setSync(SyncFn fn) EXCLUDES(mu_);
  // Runs at the start of every round, before any sync, without the mutex.
  void TEST_setBeforeRound(std::function<void()> fn) EXCLUDES(mu_);
  // Rounds run so far.
  int TEST_rounds() const EXCLUDES(mu_);
  // Requests now waiting for a round that has not started.
  int TEST_waiting() const EXCLUDES(mu_);

 private:
  struct Request {
    const string* dir = nullptr;
    const std::vector<string>* paths = nullptr;
    bool done = false;
    int rc = 0;
    string why;
  };
  // Syncs everything the batch names and fills in each request's result.
  static void runRound(const std::vector<Request*>& batch, const SyncFn& syncFn);

  mutable Mutex mu_;
  CondVar changed_{&mu_};
  std::vector<Request*> pending_ GUARDED_BY(mu_);  // not yet taken by a round
  bool running_ GUARDED_BY(mu_) = false;
  int rounds_ GUARDED_BY(mu_) = 0;
  SyncFn syncFn_ GUARDED_BY(mu_);
  std::function<void()> beforeRound_ GUARDED_BY(mu_);
};

#endif

// SpoolSync: makes the files an arrival wrote into the spool directory durable, with the
// directory's entries that name them, before the job joins the queue.
//
// Each caller syncs its own files on its own thread (write-back of all of them started
// first, then each file synced on its own, as POSIX asks): concurrent arrivals' syncs then
// reach the device side by side instead of one after another in one thread. Only then does
// it ask for its directory, and the directory syncs are group commits: when no round runs a
// caller runs one itself, for its own directory and that of every request waiting by then;
// requests that come in while a round runs wait for the next one, which the first of them
// runs for all of them. A round syncs each directory it names once, so concurrent arrivals
// share one directory sync, and a name is synced only after the data it points at.
//
// Failure: a file that cannot be opened or synced fails the request that names it; a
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
  // Runs at the start of every directory round, before its syncs, without the mutex.
  void TEST_setBeforeRound(std::function<void()> fn) EXCLUDES(mu_);
  // Rounds run so far.
  int TEST_rounds() const EXCLUDES(mu_);
  // Requests (their files synced) now waiting for a directory round that has not started.
  int TEST_waiting() const EXCLUDES(mu_);

 private:
  struct Request {
    const string* dir = nullptr;
    bool done = false;
    int rc = 0;
    string why;
  };
  // Syncs the files at paths on the calling thread: 0, or -1 with *why naming the first
  // that failed (the others are still synced).
  static int syncFiles(const std::vector<string>& paths, const SyncFn& syncFn, string* why);
  // Syncs every directory the batch names once and fills in each request's result.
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

#include "schedd/SpoolSync.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <map>

#include "qvapi/thread/Thread.h"

namespace {

int openForSync(const string& path, bool directory) {
  int flags = O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

string failureText(const char* what, const string& path, int e) {
  string text;
  text.sprintf("cannot sync %s %s: %s", what, path.c_str(), strerror(e));
  return text;
}

}  // namespace

int SpoolSync::sync(const string& dir, const std::vector<string>& paths, string* why) {
  // Syncs may take a while, and waiting for them must not hold back other arrivals.
  ThreadControlReleaser released;
  SyncFn fn;
  {
    MutexLock l(mu_);
    fn = syncFn_;
  }
  // The files first, on this thread: the callers' file syncs run side by side (each costs
  // the same whoever makes it, and one thread syncing a whole batch's files in turn is what
  // kept concurrent arrivals waiting).
  Request mine;
  mine.dir = &dir;
  // A file that failed fails the request, whose directory is still synced, as the others'.
  if (syncFiles(paths, fn, &mine.why) != 0) mine.rc = -1;
  MutexLock l(mu_);
  pending_.push_back(&mine);
  while (!mine.done) {
    if (running_) {
      changed_.wait();
      continue;
    }
    // Run a round for everyone waiting now; later requests wait for the next one.
    running_ = true;
    std::vector<Request*> batch;
    batch.swap(pending_);
    SyncFn roundFn = syncFn_;
    std::function<void()> before = beforeRound_;
    ++rounds_;
    l.unlock();
    if (before) before();
    runRound(batch, roundFn);
    l.lock();
    for (Request* r : batch) r->done = true;
    running_ = false;
    changed_.signalAll();
  }
  if (mine.rc < 0 && why != nullptr) *why = mine.why;
  return mine.rc;
}

int SpoolSync::syncFiles(const std::vector<string>& paths, const SyncFn& syncFn, string* why) {
  auto syncOne = [&](int fd) { return syncFn ? syncFn(fd) : ::fsync(fd); };
  // Every file open first, its write-back started, so that the syncs below find most of the
  // data on its way (a hint only: each file is still synced on its own).
  std::vector<std::pair<const string*, int>> fds;
  string failure;  // the first one is the one the caller reports
  auto fail = [&](const string& path, int e) {
    if (failure.length() == 0) failure = failureText("the spool file", path, e);
  };
  for (const string& p : paths) {
    int fd = openForSync(p, false);
    if (fd < 0) {
      fail(p, errno);
      continue;
    }
#ifdef SYNC_FILE_RANGE_WRITE
    (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    fds.emplace_back(&p, fd);
  }
  for (const auto& [path, fd] : fds) {
    if (syncOne(fd) != 0) fail(*path, errno != 0 ? errno : EIO);
    ::close(fd);
  }
  if (failure.length() == 0) return 0;
  *why = failure;
  return -1;
}

void SpoolSync::runRound(const std::vector<Request*>& batch, const SyncFn& syncFn) {
  auto syncOne = [&](int fd) { return syncFn ? syncFn(fd) : ::fsync(fd); };
  // Each directory once: every request in the batch synced its files before it came, so the
  // names then point at data on disk.
  std::map<std::string, std::vector<Request*>> dirs;
  for (Request* r : batch) dirs[r->dir->c_str()].push_back(r);
  for (const auto& [dir, owners] : dirs) {
    int fd = openForSync(string(dir.c_str()), true);
    int e = 0;
    if (fd < 0) {
      e = errno;
    } else {
      if (syncOne(fd) != 0) e = errno != 0 ? errno : EIO;
      ::close(fd);
    }
    if (e == 0) continue;
    const string text = failureText("the spool directory", string(dir.c_str()), e);
    for (Request* r : owners) {
      if (r->rc == 0) r->why = text;  // a file's failure, when there was one, comes first
      r->rc = -1;
    }
  }
}

void SpoolSync::TEST_setSync(SyncFn fn) {
  MutexLock l(mu_);
  syncFn_ = std::move(fn);
}

void SpoolSync::TEST_setBeforeRound(std::function<void()> fn) {
  MutexLock l(mu_);
  beforeRound_ = std::move(fn);
}

int SpoolSync::TEST_rounds() const {
  MutexLock l(mu_);
  return rounds_;
}

int SpoolSync::TEST_waiting() const {
  MutexLock l(mu_);
  return static_cast<int>(pending_.size());
}

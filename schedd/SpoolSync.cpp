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
  // A round may take a while, and waiting for one must not hold back other arrivals.
  ThreadControlReleaser released;
  Request mine;
  mine.dir = &dir;
  mine.paths = &paths;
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
    SyncFn fn = syncFn_;
    std::function<void()> before = beforeRound_;
    ++rounds_;
    l.unlock();
    if (before) before();
    runRound(batch, fn);
    l.lock();
    for (Request* r : batch) r->done = true;
    running_ = false;
    changed_.signalAll();
  }
  if (mine.rc < 0 && why != nullptr) *why = mine.why;
  return mine.rc;
}

void SpoolSync::runRound(const std::vector<Request*>& batch, const SyncFn& syncFn) {
  auto syncOne = [&](int fd) { return syncFn ? syncFn(fd) : ::fsync(fd); };
  auto fail = [](Request* r, const string& text) {
    if (r->rc == 0) r->why = text;  // the first failure is the one the caller reports
    r->rc = -1;
  };
  // Every file open first, its write-back started, so that the syncs below find most of the
  // round's data on its way (a hint only: each file is still synced on its own).
  struct Open {
    Request* owner;
    const string* path;
    int fd;
  };
  std::vector<Open> files;
  for (Request* r : batch) {
    for (const string& p : *r->paths) {
      int fd = openForSync(p, false);
      if (fd < 0) {
        fail(r, failureText("the spool file", p, errno));
        continue;
      }
#ifdef SYNC_FILE_RANGE_WRITE
      (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
      files.push_back(Open{r, &p, fd});
    }
  }
  for (const Open& f : files) {
    if (syncOne(f.fd) != 0) fail(f.owner, failureText("the spool file", *f.path, errno != 0 ? errno : EIO));
    ::close(f.fd);
  }
  // Each directory once, after every file in it: the names then point at data on disk.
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
    for (Request* r : owners) fail(r, text);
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

#include "schedd/ScheddCkptCleanup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/QorvaProcess.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/thread/Thread.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddChildren.h"
#include "schedd/ScheddTimers.h"

namespace {

// Holds ckpt_cleanup_lock for its scope, with the traces of the lock.
class CleanupLock {
 public:
  CleanupLock(QmDaemon& d, const char* fn) : d_(d), fn_(fn) {
    dprintfx(D_LOCKING, "%s: Attempting to get ckpt_cleanup_lock, value = %d\n", fn_, d_.ckpt_cleanup_lock.value());
    d_.ckpt_cleanup_lock.p();
    dprintfx(D_LOCKING, "%s: Got ckpt_cleanup_lock, value = %d\n", fn_, d_.ckpt_cleanup_lock.value());
  }
  ~CleanupLock() {
    dprintfx(D_LOCKING, "%s: Releasing ckpt_cleanup_lock, value = %d\n", fn_, d_.ckpt_cleanup_lock.value());
    d_.ckpt_cleanup_lock.v();
  }
  CleanupLock(const CleanupLock&) = delete;
  CleanupLock& operator=(const CleanupLock&) = delete;

 private:
  QmDaemon& d_;
  const char* fn_;
};

// Logs what the program writes on fd until end of file or the deadline (monotonic ms).
void logProgramOutput(int fd, int64_t deadline) {
  bool first = true;
  for (;;) {
    const int64_t left = deadline - Clock::get().monotonicMs();
    if (left <= 0) return;
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    {
      ThreadControlReleaser released;
      n = poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) continue;
    char buf[133];
    const ssize_t got = read(fd, buf, 132);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    buf[got] = '\0';
    if (first) dprintfx(D_ALWAYS, "Output from checkpoint cleanup program:\n");
    first = false;
    dprintfx(D_ALWAYS | D_NOHEADER, "\t%s", buf);
  }
}

// Waits for the child until the deadline, then kills it and waits for it. Its wait status.
int reap(pid_t pid, int64_t deadline, const string& program) {
  int status = 0;
  for (;;) {
    pid_t rc;
    {
      ThreadControlReleaser released;
      rc = waitpid(pid, &status, WNOHANG);
    }
    if (rc == pid) return status;
    if (rc < 0 && errno != EINTR) return -1;
    if (Clock::get().monotonicMs() >= deadline) break;
    ThreadControlReleaser released;
    poll(nullptr, 0, 100);  // the child's end is not signalled to this thread
  }
  // Not yet reaped, so the pid is still this child's.
  dprintfx(D_ALWAYS, "CkptFileCleanup: Checkpoint cleanup program %s still runs after one interval; killed.\n",
           program.c_str());
  ::kill(pid, SIGKILL);
  ThreadControlReleaser released;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

// Opens name (in dir when dirFd is not AT_FDCWD) for reading: a regular file only, no link
// followed, never waiting on a pipe. -1 (logged) otherwise.
int openSource(int dirFd, const string& name, const string& shown) {
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int e = errno;
  struct stat sb;
  if (fd >= 0 && (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))) {
    close(fd);
    fd = -1;
    e = EINVAL;
  }
  if (fd < 0)
    dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", shown.c_str(), O_RDONLY, e,
             strerror(e));
  return fd;
}

// Copies what in holds onto out: 0, or the side that failed (kReadFailed, kWriteFailed) with
// errno set by it. A short write counts as a failed one.
constexpr int kReadFailed = 1;
constexpr int kWriteFailed = 2;
int pump(int in, int out) {
  char buf[256];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kReadFailed;
    if (n == 0) return 0;
    if (write(out, buf, static_cast<size_t>(n)) != n) return kWriteFailed;
  }
}

// Appends what fromFd holds (its name from, for the log) to list; closes fromFd.
int copyOnto(QmDaemon& d, const string& list, int fromFd, const string& from) {
  CleanupLock lock(d, QV_FUNC_NAME);
  const int listFlags = O_WRONLY | O_CREAT | O_APPEND;
  const int listFd = open(list.c_str(), listFlags | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (listFd < 0) {
    const int e = errno;
    dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", list.c_str(), listFlags, e,
             strerror(e));
    close(fromFd);
    return -1;
  }
  struct stat sb;
  if (TovlanUid != static_cast<uid_t>(-1) && fstat(listFd, &sb) == 0 && sb.st_uid != TovlanUid &&
      fchown(listFd, TovlanUid, static_cast<gid_t>(-1)) != 0)
    dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot give %s to the administrative account. errno=%d\n", list.c_str(),
             errno);
  const int failed = pump(fromFd, listFd);
  const int e = errno;
  if (failed == kReadFailed)
    dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", from.c_str(), e, strerror(e));
  else if (failed == kWriteFailed)
    dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.c_str(), e, strerror(e));
  close(fromFd);
  close(listFd);
  return failed != 0 ? -1 : 0;
}

}  // namespace

int ckptCopyList(QmDaemon& d, const string& list, const string& from) {
  const int fromFd = openSource(AT_FDCWD, from, from);
  if (fromFd < 0) return -1;
  return copyOnto(d, list, fromFd, from);
}

namespace {

const char* const kWorkName = "ckpt_file_list";

// The program's copy of the list. The program runs as the administrative account, which
// cannot reach the daemon's private spool: it gets a directory of its own under the schedd's
// file directory, holding a copy named like the list. The directory stays open here, so what
// is read back is what lies in that directory whatever the account does to the path.
struct WorkCopy {
  string dir, file;
  int dirFd = -1;
};

bool makeWorkCopy(QmDaemon& d, const string& from, WorkCopy& w) {
  const string base = scheddFileDirectory(d) + "/ckpt_cleanup_";
  std::vector<char> name(base.c_str(), base.c_str() + base.length());
  for (const char c : {'X', 'X', 'X', 'X', 'X', 'X', '\0'}) name.push_back(c);
  if (mkdtemp(name.data()) == nullptr) {
    const int e = errno;
    dprintfx(D_ALWAYS, "CkptFileCleanup: cannot create %s, errno = %d [%s].\n", name.data(), e, strerror(e));
    return false;
  }
  w.dir = name.data();
  w.file = w.dir + "/" + kWorkName;
  w.dirFd = open(w.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int in = w.dirFd >= 0 ? openSource(AT_FDCWD, from, from) : -1;
  const int out = in >= 0 ? openat(w.dirFd, kWorkName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  bool ok = out >= 0 && pump(in, out) == 0;
  int e = errno;
  if (ok && TovlanUid != static_cast<uid_t>(-1) &&
      (fchown(out, TovlanUid, static_cast<gid_t>(-1)) != 0 ||
       fchown(w.dirFd, TovlanUid, static_cast<gid_t>(-1)) != 0)) {
    ok = false;
    e = errno;
  }
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok)
    dprintfx(D_ALWAYS, "CkptFileCleanup: cannot copy %s to %s, errno = %d [%s].\n", from.c_str(), w.file.c_str(), e,
             strerror(e));
  return ok;
}

// Removes the work directory and whatever the program left in it (files only).
void removeWorkCopy(WorkCopy& w) {
  if (w.dirFd < 0) {
    if (w.dir.length() > 0) rmdir(w.dir.c_str());
    return;
  }
  const int listFd = dup(w.dirFd);
  if (DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr) {
    std::vector<std::string> names;
    for (dirent* e; (e = readdir(dir)) != nullptr;)
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
    for (const std::string& n : names) unlinkat(w.dirFd, n.c_str(), 0);
  } else if (listFd >= 0) {
    close(listFd);
  }
  close(w.dirFd);
  w.dirFd = -1;
  if (rmdir(w.dir.c_str()) != 0)
    dprintfx(D_ALWAYS, "CkptFileCleanup: cannot remove %s, errno = %d [%s].\n", w.dir.c_str(), errno, strerror(errno));
}

}  // namespace

int ckptFileCleanup(QmDaemon& d, const string& program, int interval) {
  if (program.length() == 0 || interval <= 0) return 1;
  const string list = d.spool() + "/ckpt_file_list";
  std::vector<char> name(list.c_str(), list.c_str() + list.length());
  for (const char c : {'_', 'X', 'X', 'X', 'X', 'X', 'X', '\0'}) name.push_back(c);
  const int tmpFd = mkstemp(name.data());
  const string tmp(name.data());
  if (tmpFd < 0) {
    const int e = errno;
    dprintfx(D_ALWAYS, "CkptFileCleanup: cannot create %s, errno = %d [%s].\n", tmp.c_str(), e, strerror(e));
    return -1;
  }
  // The program runs as the administrative account and edits this file.
  if (TovlanUid != static_cast<uid_t>(-1) && fchown(tmpFd, TovlanUid, static_cast<gid_t>(-1)) != 0)
    dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot give %s to the administrative account. errno=%d\n", tmp.c_str(), errno);
  close(tmpFd);
  int renamed;
  int e = 0;
  {
    CleanupLock lock(d, QV_FUNC_NAME);
    renamed = rename(list.c_str(), tmp.c_str());
    if (renamed != 0) e = errno;
  }
  if (renamed != 0) {
    dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.c_str(), tmp.c_str(), e,
             strerror(e));
    unlink(tmp.c_str());
    return 1;
  }
  WorkCopy work;
  if (!makeWorkCopy(d, tmp, work)) {
    removeWorkCopy(work);
    ckptCopyList(d, list, tmp);
    unlink(tmp.c_str());
    return -1;
  }
  const string intervalText = string() + interval;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(work.file.c_str()),
                  const_cast<char*>(intervalText.c_str()), nullptr};
  QorvaProcess p;
  p.setManaged(false);
  int fds[3] = {-1, -1, -1};
  int rc = prepareAdminProcess(p, scheddFileDirectory(d));
  if (rc == 0) rc = p.open(nullptr, fds, program.c_str(), argv);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
             program.c_str(), -rc, strerror(-rc));
    removeWorkCopy(work);
    ckptCopyList(d, list, tmp);
    unlink(tmp.c_str());
    return -1;
  }
  dprintfx(D_SCHEDD, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", program.c_str());
  close(fds[0]);
  close(fds[1]);
  const int64_t deadline = Clock::get().monotonicMs() + static_cast<int64_t>(interval) * 1000;
  logProgramOutput(fds[2], deadline);
  close(fds[2]);
  const int status = reap(p.pid(), deadline, program);
  dprintfx(D_ALWAYS,
           "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
           program.c_str(), status & 0x7f, (status & 0x80) != 0, (status >> 8) & 0xff);
  // What the program left is the list now; a copy it removed leaves no names.
  const int left = openSource(work.dirFd, kWorkName, work.file);
  if (left >= 0) copyOnto(d, list, left, work.file);
  removeWorkCopy(work);
  unlink(tmp.c_str());
  return 0;
}

void CkptCleanupTimer::IntervalAction() {
  QmDaemon* d = QmDaemon::theQmDaemon;
  if (d == nullptr) return;
  ckptFileCleanup(*d, param("CHECKPOINT_CLEANUP_PROGRAM"), paramInt("CKPT_CLEANUP_INTERVAL", 0));
}

#include "startd/ExecuteDir.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <deque>
#include <utility>

#include "qvapi/base/Mutex.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/ChildIdentity.h"
#include "qvapi/process/ChildRemove.h"
#include "qvapi/process/Process.h"
#include "qvapi/thread/Thread.h"
#include "startd/RemoveDir.h"

namespace {

bool startsWith(const char* name, const char* prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; }

bool exists(const string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The status file that a usage file or a step directory belongs to, in dir.
string statusFileFor(const string& dir, const char* stepPart) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.%s", dir.c_str(), "job_status", stepPart);
  return path;
}

// "job_usage.<id>": the step part starts after the prefix and the one character after it.
const char* usageStepPart(const char* name) {
  size_t n = strlen("job_usage");
  return strlen(name) > n ? name + n + 1 : name + strlen(name);
}

// ".<id>.<what>", a file a running step's starter keeps beside its status file (what a
// child wrote, the executable on its way in): the step part lies between the dots.
string starterFileStepPart(const char* name) {
  const char* last = strrchr(name, '.');
  return last != nullptr && last > name + 1 ? string(name + 1, static_cast<int>(last - name - 1)) : string();
}

}  // namespace

void cleanup_file(const string& path) {
  const char* slash = strrchr(path.c_str(), '/');
  const char* base = slash != nullptr ? slash + 1 : path.c_str();
  if (strcmp(base, "core") == 0) return;
  dprintfx(D_ALWAYS, "Cleanup: erasing %s\n", path.c_str());
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    dprintfx(D_ALWAYS, "Cleanup: cannot erase %s, errno = %d\n", path.c_str(), errno);
}

int cleanup_execute_dir(const string& executeDir, time_t now, const ExecuteDirHooks& hooks) {
  DIR* dir = opendir(executeDir.c_str());
  if (dir == nullptr) {
    dprintfx(D_ALWAYS, "Cannot open execute dir, %s, errno = %d. Exiting.\n", executeDir.c_str(), errno);
    return -1;
  }
  string terminated = executeDir + "/terminated";
  int made = mkdir(terminated.c_str(), 0755) == 0 ? 0 : errno;
  struct stat tst;
  // Something else by that name is no terminated directory.
  if (made == EEXIST && (lstat(terminated.c_str(), &tst) != 0 || !S_ISDIR(tst.st_mode))) made = ENOTDIR;
  if (made != 0 && made != EEXIST) {
    dprintfx(D_ALWAYS, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", terminated.c_str(), made);
    closedir(dir);
    return -1;
  }
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    string path = executeDir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
      continue;
    }
    if (startsWith(name, "job_status")) {
      if (hooks.reconstructStep) hooks.reconstructStep(name);
    } else if (S_ISDIR(st.st_mode)) {
      if (strcmp(name, "terminated") == 0) continue;
      if (exists(statusFileFor(executeDir, name))) continue;
      if (hooks.removeDir) hooks.removeDir(path);
    } else if (startsWith(name, "job_usage")) {
      if (!exists(statusFileFor(executeDir, usageStepPart(name)))) cleanup_file(path);
    } else if (name[0] == '.' && S_ISREG(st.st_mode) && starterFileStepPart(name).length() > 0 &&
               exists(statusFileFor(executeDir, starterFileStepPart(name).c_str()))) {
      // A step still running under its starter (rebuilt from its status file) keeps its files:
      // the report of a checkpoint in progress, for one, is read when the program ends.
      continue;
    } else {
      cleanup_file(path);
    }
  }
  closedir(dir);
  return check_terminated_dir(terminated, now, hooks);
}

int check_terminated_dir(const string& terminatedDir, time_t now, const ExecuteDirHooks& hooks) {
  DIR* dir = opendir(terminatedDir.c_str());
  if (dir == nullptr) {
    dprintfx(D_ALWAYS, "Cannot open terminated dir, %s, errno = %d. Exiting.\n", terminatedDir.c_str(), errno);
    return -1;
  }
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    string path = terminatedDir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
      continue;
    }
    if (startsWith(name, "job_status")) {
      if (st.st_mtime < now - kTerminatedResendAge && hooks.reconstructTerminated) hooks.reconstructTerminated(path);
    } else if (startsWith(name, "job_usage")) {
      if (!exists(statusFileFor(terminatedDir, usageStepPart(name)))) cleanup_file(path);
    } else {
      cleanup_file(path);
    }
  }
  closedir(dir);
  return 0;
}

namespace {

std::atomic<int> removalsRunning{0};
std::atomic<unsigned> removalSequence{0};

// One removal: a child empties the renamed directory as its owner; terminated() then removes
// the emptied directory as the startd (its parent is the startd's, so no user can have
// swapped it), logs a failure as the synchronous removal does, starts the next removal
// waiting and deletes the object (no event is posted, so that is allowed).
//
// As root the child is the removal program, started by posix_spawn with the owner's ids as
// arguments: the startd is not forked (a fork of this many-threaded daemon costs it more than
// the removal: its page tables copied, then a copy-on-write fault for each page it writes
// while the child lives), and the identity switch happens in the program, never in the
// startd. Not root (tests), the startd is forked as it always was and the child applies the
// identity itself.
//
// Thread safety: owned by the removal queue until start(); from a successful start on, by the
// process manager's callback, which may run on another thread at once.
class DirRemoval : public Process {
 public:
  DirRemoval(int fd, string renamed, string original, string program, ChildIdentity who, bool asOwner)
      : fd_(fd),
        renamed_(renamed),
        original_(original),
        program_(program),
        identity_(std::move(who)),
        asOwner_(asOwner) {}
  ~DirRemoval() override {
    if (fd_ >= 0) close(fd_);
    if (errFd_ >= 0) close(errFd_);
  }

  // Starts the child. 0, or -errno (the object is the caller's again then).
  int start() {
    if (geteuid() != 0) return forkChild(nullptr, -1, nullptr, &DirRemoval::childMain, nullptr);
    // The program opens the directory itself, by its new name.
    close(fd_);
    fd_ = -1;
    const char* slash = strrchr(renamed_.c_str(), '/');
    string executeDir(renamed_.c_str(), static_cast<int>(slash - renamed_.c_str()));
    char uid[24], gid[24];
    snprintf(uid, sizeof uid, "%lu", static_cast<unsigned long>(identity_.uid));
    snprintf(gid, sizeof gid, "%lu", static_cast<unsigned long>(identity_.gid));
    string groups;
    for (gid_t g : identity_.groups) {
      char one[24];
      snprintf(one, sizeof one, "%s%lu", groups.length() > 0 ? "," : "", static_cast<unsigned long>(g));
      groups += one;
    }
    char* argv[] = {const_cast<char*>(kRemoveDirProgram),
                    const_cast<char*>(executeDir.c_str()),
                    const_cast<char*>(renamed_.c_str()),
                    uid,
                    gid,
                    const_cast<char*>(groups.c_str()),
                    nullptr};
    // Its standard error comes back on a pipe, read once the program has been reaped: one
    // line, far below what a pipe holds, so the program never waits for the reader.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -errno;
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    errFd_ = p[0];
    setSharedStderr(p[1]);
    const int writeEnd = p[1];
    int rc = spawnveShared(nullptr, program_.c_str(), argv, environ);
    // Started, the object is no longer this thread's: the child may have been reaped, and
    // the object deleted, already. Only what is local is touched from here on.
    close(writeEnd);
    return rc;
  }

  void terminated() override {
    const int w = waitStatus();
    const bool emptied = WIFEXITED(w) && WEXITSTATUS(w) == 0;
    logProgramMessage(w);
    // Without thread control: freeing the directory's blocks may wait for the device. No
    // other thread deletes this object, so none waits here for the callback to end.
    bool removed = false;
    if (emptied) {
      ThreadControlReleaser released;
      removed = rmdir(renamed_.c_str()) == 0;
    }
    if (!removed) dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", original_.c_str());
    removalsRunning--;
    startNext(this);
  }

  // The queue's next removal after done (null: none ended) is started; done is deleted. The
  // removals run one at a time: whoever ends one starts the next, so a startd ending many
  // steps at once has one removal child, not one each.
  static void startNext(DirRemoval* done);
  // Queues r, and starts it when no removal runs.
  static void enqueue(DirRemoval* r);

 private:
  // What the program wrote on its standard error, one line each, or its status when it wrote
  // nothing and failed.
  void logProgramMessage(int w) {
    if (errFd_ < 0) return;
    char buf[2048];
    ssize_t n = 0, got;
    while (n < static_cast<ssize_t>(sizeof buf) - 1 && (got = read(errFd_, buf + n, sizeof buf - 1 - n)) > 0) n += got;
    buf[n] = '\0';
    for (char* line = buf; *line != '\0';) {
      char* end = strchr(line, '\n');
      if (end != nullptr) *end = '\0';
      if (*line != '\0') dprintfx(D_ALWAYS, "Job %s %s\n", original_.c_str(), line);
      if (end == nullptr) break;
      line = end + 1;
    }
    if (n == 0 && !(WIFEXITED(w) && WEXITSTATUS(w) == 0))
      dprintfx(D_ALWAYS, "Job %s %s ended with wait status %d\n", original_.c_str(), program_.c_str(), w);
  }

  // Child of the fork (not root): system calls only.
  static void childMain(Process* self, void*) {
    auto* r = static_cast<DirRemoval*>(self);
    if (r->asOwner_ && r->identity_.applyInChild(ChildIdentity::CREDENTIALS) != 0) _exit(2);
    _exit(childRemoveContents(r->fd_) == 0 ? 0 : 1);
  }

  int fd_;
  int errFd_ = -1;
  string renamed_, original_, program_;
  ChildIdentity identity_;  // prepared in the startd; applied by the child only
  bool asOwner_;
};

// The removals waiting for their child, and whether one runs. Never destroyed: a child may be
// reaped while static objects go.
struct RemovalQueue {
  Mutex mu;
  std::deque<DirRemoval*> pending GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;
};

RemovalQueue& removalQueue() {
  static RemovalQueue* q = new RemovalQueue;
  return *q;
}

void DirRemoval::enqueue(DirRemoval* r) {
  RemovalQueue& q = removalQueue();
  {
    MutexLock lock(q.mu);
    q.pending.push_back(r);
    if (q.running) return;
    q.running = true;
  }
  startNext(nullptr);
}

void DirRemoval::startNext(DirRemoval* done) {
  delete done;
  RemovalQueue& q = removalQueue();
  for (;;) {
    DirRemoval* r;
    {
      MutexLock lock(q.mu);
      if (q.pending.empty()) {
        q.running = false;
        return;
      }
      r = q.pending.front();
      q.pending.pop_front();
    }
    // Started outside the queue's lock: the spawn takes the process manager's, and a child
    // that ends at once calls back here.
    int rc = r->start();
    if (rc == 0) return;
    // No child to be had: the renamed directory waits for the next start-up scan (it has no
    // status file). Never renamed back: a new step's directory may stand under the old name.
    dprintfx(D_ALWAYS, "Job %s Cannot start %s, errno = %d\n", r->original_.c_str(), r->program_.c_str(), -rc);
    dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", r->original_.c_str());
    removalsRunning--;
    delete r;
  }
}

}  // namespace

string removal_program_beside(const string& starterPath) {
  const char* slash = strrchr(starterPath.c_str(), '/');
  string dir = slash != nullptr ? string(starterPath.c_str(), static_cast<int>(slash - starterPath.c_str())) : ".";
  return dir + "/" + kRemoveDirProgram;
}

int remove_dir_later(const string& path, uid_t owner, const string& program) {
  // A program that is not there is a broken installation: the caller removes the directory in
  // place, forking as before, rather than leaving every ended step's directory behind.
  if (geteuid() == 0 && access(program.c_str(), X_OK) != 0) {
    dprintfx(D_ALWAYS, "Cannot execute %s, errno = %d; %s is removed in place\n", program.c_str(), errno, path.c_str());
    return 1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  ChildIdentity who;
  if (owner != 0) {
    int rc = ChildIdentity::prepare(owner, who);
    if (rc != 0) {
      close(fd);
      return rc < 0 ? rc : -ENOENT;
    }
  } else {
    who.uid = 0;
    who.gid = 0;
  }
  // The program is given absolute paths only.
  string full = path;
  if (path.c_str()[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      close(fd);
      return 1;
    }
    full = string(cwd) + "/" + path;
  }
  const char* slash = strrchr(full.c_str(), '/');
  string parent(full.c_str(), static_cast<int>(slash - full.c_str()));
  string base(slash + 1);
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".%ld.%u", static_cast<long>(getpid()), removalSequence.fetch_add(1));
  string renamed = parent + "/.removing." + base + suffix;
  if (rename(path.c_str(), renamed.c_str()) != 0) {
    close(fd);
    return 1;
  }
  removalsRunning++;
  DirRemoval::enqueue(new DirRemoval(fd, renamed, path, program, std::move(who), owner != 0));
  return 0;
}

int removals_in_progress() { return removalsRunning.load(); }

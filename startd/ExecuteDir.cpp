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

#include "qvapi/log/dprintf.h"
#include "qvapi/process/ChildIdentity.h"
#include "qvapi/process/ChildRemove.h"
#include "qvapi/process/Process.h"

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

int emptyFrom(void* fd) { return childRemoveContents(*static_cast<int*>(fd)); }
std::atomic<unsigned> removalSequence{0};

// One removal: the child empties the directory open on fd_, as its owner; terminated() then
// removes the directory and deletes the object (no event is posted, so that is allowed).
class DirRemoval : public Process {
 public:
  DirRemoval(int fd, string renamed, string original) : fd_(fd), renamed_(renamed), original_(original) {}
  ~DirRemoval() override {
    if (fd_ >= 0) close(fd_);
  }

  int start() { return forkChild(nullptr, -1, nullptr, &DirRemoval::childMain, nullptr); }

  ChildIdentity identity_;  // prepared in the parent; applied in the child only
  bool asOwner_ = false;

  void terminated() override {
    const int w = waitStatus();
    const bool emptied = WIFEXITED(w) && WEXITSTATUS(w) == 0;
    if (!emptied || rmdir(renamed_.c_str()) != 0)
      dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", original_.c_str());
    removalsRunning--;
    delete this;
  }

 private:
  // Child: system calls only (the startd is multi-threaded).
  static void childMain(Process* self, void*) {
    auto* r = static_cast<DirRemoval*>(self);
    if (r->asOwner_ && r->identity_.applyInChild(ChildIdentity::CREDENTIALS) != 0) _exit(2);
    _exit(childRemoveContents(r->fd_) == 0 ? 0 : 1);
  }

  int fd_;
  string renamed_, original_;
};

}  // namespace

int remove_dir_later(const string& path, uid_t owner) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  ChildIdentity who;
  if (owner != 0) {
    int rc = ChildIdentity::prepare(owner, who);
    if (rc != 0) {
      close(fd);
      return rc < 0 ? rc : -ENOENT;
    }
  }
  const char* slash = strrchr(path.c_str(), '/');
  string parent = slash != nullptr ? string(path.c_str(), static_cast<int>(slash - path.c_str())) : string(".");
  string base = slash != nullptr ? string(slash + 1) : path;
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".%ld.%u", static_cast<long>(getpid()), removalSequence.fetch_add(1));
  string renamed = parent + "/.removing." + base + suffix;
  if (rename(path.c_str(), renamed.c_str()) != 0) {
    close(fd);
    return 1;
  }
  auto* r = new DirRemoval(fd, renamed, path);
  r->identity_ = who;
  r->asOwner_ = owner != 0;
  removalsRunning++;
  int rc = r->start();
  if (rc == 0) return 0;
  removalsRunning--;
  delete r;
  // No child now: remove the renamed directory here, as the synchronous removal does. Never
  // rename it back: a new step's directory may stand under the old name already.
  fd = open(renamed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  rc = fd < 0 ? -errno : 0;
  if (rc == 0) {
    rc = owner == 0 ? childRemoveContents(fd) : Process::runAsUser(who, ChildIdentity::CREDENTIALS, &emptyFrom, &fd);
    if (rc == 0 && rmdir(renamed.c_str()) != 0) rc = -errno;
    close(fd);
  }
  return rc == 0 ? 0 : (rc < 0 ? rc : -EIO);
}

int removals_in_progress() { return removalsRunning.load(); }

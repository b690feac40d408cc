/*
 * Keeps CPU sets as small files in one directory and binds processes to them. Both make calls
 * supply only a way of choosing CPUs; makeSet runs it under the directory lock, against the CPUs
 * read from the existing set files, and then publishes the new file by rename. free takes the same
 * lock, while cpus, attach and names read without it and rely on that rename. No set state is held
 * in memory, so each call reads the files again.
 */
#include "qvapi/platform/RSet.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "qvapi/config/param.h"
#include "qvapi/platform/Numa.h"

namespace {

// Refusing "/" keeps path(name) directly inside the directory, and refusing a leading "." keeps
// the lock file and temporary files from being taken for sets.
bool plainName(const string& name) {
  const char* s = name.c_str();
  if (*s == '\0' || *s == '.') return false;
  // The cast matters because isalnum is undefined for negative char values.
  for (; *s; ++s)
    if (!isalnum(static_cast<unsigned char>(*s)) && strchr("._-", *s) == nullptr) return false;
  return true;
}

// The lock file of the directory, held (exclusive) while the object lives.
class DirLock {
 public:
  explicit DirLock(const string& dir) {
    // The file is created when missing and stays afterwards; close-on-exec keeps the descriptor,
    // and with it the lock, from passing to a program started meanwhile.
    fd_ = open((std::string(dir.c_str()) + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~DirLock() {
    // Closing the descriptor releases the flock, so the lock lasts until the end of the scope that
    // declares the object.
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads a set file: false when it cannot be read or its CPU line is not a CPU list.
bool readSet(const std::string& path, std::string& owner, std::vector<int>& cpus) {
  std::ifstream f(path);
  std::string list;
  if (!f || !std::getline(f, owner)) return false;
  // A file with only an owner line still reads as a set, one with no CPUs: free can remove it, but
  // cpus refuses it.
  if (!std::getline(f, list)) list.clear();
  return parseCpuList(string(list.c_str()), cpus);
}

// Reads errno at the time of the call, so it belongs right after the failing call, before any
// cleanup that could change errno.
string errnoText(const char* what, const string& name) { return string(what) + " " + name + ": " + strerror(errno); }

}  // namespace

string RSetStandIn::path(const string& name) const { return dir_ + "/" + name; }

bool RSetStandIn::ownDirectory(string& error) const {
  // Only a directory of the caller's, which nobody else may write, holds sets: in another,
  // someone else could plant sets or links where the files are written.
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link in place of the directory fails the
  // S_ISDIR test.
  if (lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "the resource set directory " + dir_ + " is not a directory of the starter's that only it may write";
    return false;
  }
  return true;
}

int RSetStandIn::make(const string& name, const string& owner, int count, const std::vector<std::vector<int>>& groups,
                      std::vector<int>& cpus, string& error) {
  cpus.clear();
  if (count < 1) {
    error = "a resource set needs at least one CPU";
    return -1;
  }
  // The lambda runs inside makeSet while the lock is held, so taken can't be changed by another
  // maker before the set is written.
  return makeSet(name, owner, cpus, error, [&](const std::set<int>& taken, std::vector<int>& chosen) {
    for (const std::vector<int>& g : groups) {
      // Cleared for each group so that CPUs of two groups never mix. With count 2, groups {0,1}
      // and {2,3} and CPU 0 taken, the first group yields only {1} and the second gives {2,3}.
      chosen.clear();
      for (int c : g)
        if (taken.count(c) == 0 && static_cast<int>(chosen.size()) < count) chosen.push_back(c);
      if (static_cast<int>(chosen.size()) == count) return true;
    }
    error = string("no group of CPUs has ") + string(std::to_string(count).c_str()) + " CPUs free";
    return false;
  });
}

int RSetStandIn::make(const string& name, const string& owner, const std::vector<int>& wanted, std::vector<int>& cpus,
                      string& error) {
  cpus.clear();
  if (wanted.empty()) {
    error = "a resource set needs at least one CPU";
    return -1;
  }
  return makeSet(name, owner, cpus, error, [&](const std::set<int>& taken, std::vector<int>& chosen) {
    // Sorts and drops repeats, so {3,1,3} asks for CPUs 1 and 3. One refused CPU fails the whole
    // request.
    const std::set<int> unique(wanted.begin(), wanted.end());
    for (int c : unique) {
      if (c < 0 || taken.count(c) != 0) {
        error = string("CPU ") + string(std::to_string(c).c_str()) +
                (c < 0 ? " is no CPU" : " is held by another resource set");
        return false;
      }
    }
    chosen.assign(unique.begin(), unique.end());
    return true;
  });
}

int RSetStandIn::makeSet(const string& name, const string& owner, std::vector<int>& cpus, string& error,
                         const std::function<bool(const std::set<int>&, std::vector<int>&)>& choose) {
  cpus.clear();
  if (!plainName(name)) {
    error = "the resource set name \"" + name + "\" is not a plain name";
    return -1;
  }
  if (!ownDirectory(error)) return -1;
  // Held until return, covering the scan, the choice and the rename; if it were released between
  // them, two makers could choose the same CPU.
  DirLock lock(dir_);
  if (!lock.held()) {
    error = errnoText("cannot lock the resource set directory", dir_);
    return -1;
  }
  std::set<int> taken;
  bool exists = false;
  for (const string& n : names()) {
    // Goes by the file name alone, so a file readSet rejects still blocks its name; without this
    // check the rename below would replace it.
    if (n == name) exists = true;
    std::string o;
    std::vector<int> held;
    if (readSet(path(n).c_str(), o, held)) taken.insert(held.begin(), held.end());
  }
  if (exists) {
    error = "the resource set " + name + " exists already";
    return -1;
  }
  std::vector<int> chosen;
  if (!choose(taken, chosen)) return -1;
  std::sort(chosen.begin(), chosen.end());
  // Written beside and renamed into place, so a reader never sees half a set.
  const string tmp = dir_ + "/.new." + name;
  // Removes what an interrupted make may have left, since O_EXCL would fail on it. Under the lock
  // it can't be the file of another maker at work.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errnoText("cannot write the resource set", name);
    return -1;
  }
  // For owner "ann" and CPUs 0, 2, 3 the file holds "ann" and then "0,2-3", the form readSet
  // expects.
  const std::string text = std::string(owner.c_str()) + "\n" + cpuListText(chosen).c_str() + "\n";
  // A short write counts as a failure, so a truncated list is never renamed into place.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(tmp.c_str(), path(name).c_str()) != 0) {
    error = errnoText("cannot write the resource set", name);
    unlink(tmp.c_str());
    return -1;
  }
  // Filled only after the rename succeeded; on each failure the caller finds cpus empty.
  cpus = chosen;
  return 0;
}

int RSetStandIn::free(const string& name, const string& owner, string& error) {
  if (!plainName(name)) {
    error = "the resource set name \"" + name + "\" is not a plain name";
    return -1;
  }
  if (!ownDirectory(error)) return -1;
  DirLock lock(dir_);
  if (!lock.held()) {
    error = errnoText("cannot lock the resource set directory", dir_);
    return -1;
  }
  std::string o;
  std::vector<int> held;
  // Tested before the owner, so freeing a set a second time succeeds instead of reporting a wrong
  // owner.
  if (access(path(name).c_str(), F_OK) != 0) return 0;
  if (!readSet(path(name).c_str(), o, held) || o != owner.c_str()) {
    error = "the resource set " + name + " is not one of " + owner;
    return -1;
  }
  // ENOENT counts as success because a process that doesn't take the lock may have removed the
  // file in between.
  if (unlink(path(name).c_str()) != 0 && errno != ENOENT) {
    error = errnoText("cannot remove the resource set", name);
    return -1;
  }
  return 0;
}

int RSetStandIn::cpus(const string& name, std::vector<int>& out, string& error) const {
  out.clear();
  std::string owner;
  // A set without CPUs is reported as missing, so attach never gets an empty list from here.
  if (!plainName(name) || !readSet(path(name).c_str(), owner, out) || out.empty()) {
    out.clear();
    error = "there is no resource set " + name;
    return -1;
  }
  return 0;
}

int RSetStandIn::attach(const string& name, pid_t pid, string& error) const {
  std::vector<int> set;
  if (cpus(name, set, error) != 0) return -1;
  // The owner isn't compared, so a process can be bound to any set in the directory, including one
  // made by hand.
  if (bindCpus(pid, set) != 0) {
    error = errnoText("cannot bind to the resource set", name);
    return -1;
  }
  return 0;
}

std::vector<string> RSetStandIn::names() const {
  std::vector<string> out;
  DIR* d = opendir(dir_.c_str());
  // An unreadable directory looks the same to the caller as one without sets.
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    const string n(e->d_name);
    if (plainName(n)) out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const string& a, const string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
  return out;
}

string QvRSet::directory() { return param("RSET_STANDIN_DIR"); }

int QvRSet::freeRSet(const string& name, const string& owner) {
  const string dir = directory();
  if (dir.length() == 0) return 0;
  string error;
  // The reason text is dropped here; callers get only 0 or -1.
  return RSetStandIn(dir).free(name, owner, error);
}

std::vector<int> allowedCpus() {
  std::vector<int> out;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Pid 0 means the caller. The call also fails if the kernel's CPU mask is larger than cpu_set_t,
  // and the result is then empty.
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask)) out.push_back(c);
  return out;
}

int bindCpus(pid_t pid, const std::vector<int>& cpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int c : cpus)
    if (c >= 0 && c < CPU_SETSIZE) CPU_SET(c, &mask);
  // Numbers outside the mask were skipped above, so a list such as {-1} ends up here too. errno is
  // set by hand because attach builds its message from it.
  if (CPU_COUNT(&mask) == 0) {
    errno = EINVAL;
    return -1;
  }
  return sched_setaffinity(pid, sizeof mask, &mask);
}

string cpuListText(const std::vector<int>& cpus) {
  std::string out;
  for (size_t i = 0; i < cpus.size();) {
    // Extends j to the end of a run of consecutive numbers, which needs ascending input. For
    // {0,2,3} the first pass writes "0", the second runs from index 1 to 2 and adds ",2-3".
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(cpus[i]);
    if (j > i) out += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return string(out.c_str());
}

bool qv_is_Norvo() { return false; }
int kvt_SetPag(long /*pag*/) { return 0; }

#include "schedd/SpoolStage.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qvapi/log/dprintf.h"

namespace {

string shardDir(const string& root, int shard) {
  string d;
  d.sprintf("%s/%02d", root.c_str(), shard);
  return d;
}

// mkdir that accepts a directory already there. 0, or -1 with errno set.
int makeDir(const string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

// Removes every entry of dir but "." and "..": what a crash left of files being received.
// 0, or -1 with errno set when the directory cannot be read or an entry removed.
int emptyDir(const string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int rc = 0;
  while (dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    string path;
    path.sprintf("%s/%s", dir.c_str(), e->d_name);
    dprintfx(D_ALWAYS, "SpoolStage: Found a job file that was not received whole, removing file %s.\n", path.c_str());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) rc = -1;
  }
  const int e = errno;
  ::closedir(d);
  errno = e;
  return rc;
}

}  // namespace

string SpoolStage::root(const string& spool) {
  string r;
  r.sprintf("%s/arriving", spool.c_str());
  return r;
}

int SpoolStage::prepare(const string& spool, string* why) {
  ready_.store(false);
  const string top = root(spool);
  string failed;
  int err = 0;
  if (makeDir(top) != 0) {
    failed = top;
    err = errno;
  }
  for (int i = 0; failed.length() == 0 && i < kShards; i++) {
    const string d = shardDir(top, i);
    if (makeDir(d) != 0 || emptyDir(d) != 0) {
      failed = d;
      err = errno;
    }
  }
  if (failed.length() > 0) {
    if (why != nullptr) why->sprintf("cannot prepare %s: %s", failed.c_str(), strerror(err));
    return -1;
  }
  spool_ = spool;
  root_ = top;
  ready_.store(true);
  return 0;
}

string SpoolStage::path(const string& finalPath, int key) const {
  if (!ready_.load() || key < 0) return finalPath;
  const char* slash = strrchr(finalPath.c_str(), '/');
  // Only a name in the spool the shards belong to (a reread may name another spool, perhaps
  // on another file system, which a rename cannot reach).
  const size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - finalPath.c_str()) : 0;
  if (slash == nullptr || dirLength != static_cast<size_t>(spool_.length()) ||
      strncmp(finalPath.c_str(), spool_.c_str(), dirLength) != 0)
    return finalPath;
  string staged;
  staged.sprintf("%s/%s", shardDir(root_, key % kShards).c_str(), slash + 1);
  return staged;
}

int SpoolStage::place(const string& staged, const string& finalPath, string* why) {
  if (strcmp(staged.c_str(), finalPath.c_str()) == 0) return 0;
  if (::rename(staged.c_str(), finalPath.c_str()) == 0) return 0;
  const int e = errno;
  ::unlink(staged.c_str());
  if (why != nullptr) why->sprintf("cannot rename %s to %s: %s", staged.c_str(), finalPath.c_str(), strerror(e));
  return -1;
}

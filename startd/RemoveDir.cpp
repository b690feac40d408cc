#include "startd/RemoveDir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "qvapi/process/ChildIdentity.h"
#include "qvapi/process/ChildRemove.h"

namespace {

// The checked arguments.
struct RemovalArgs {
  const char* executeDir = nullptr;
  const char* name = nullptr;  // the step's directory: its one component inside executeDir
  ChildIdentity who;
};

int refuse(const char* fmt, const char* what) {
  fprintf(stderr, "qvremovedir: ");
  fprintf(stderr, fmt, what);
  fprintf(stderr, "\n");
  return kRemoveDirRefused;
}

// An absolute path whose components are neither empty, "." nor "..". A trailing slash is an
// empty component too: the path given is the one compared, so it must have one spelling.
bool plainAbsolute(const char* path) {
  if (path[0] != '/' || path[1] == '\0') return false;
  for (const char* c = path + 1;;) {
    const char* end = strchr(c, '/');
    size_t n = end != nullptr ? static_cast<size_t>(end - c) : strlen(c);
    if (n == 0 || (n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.')) return false;
    if (end == nullptr) return true;
    c = end + 1;
  }
}

// A decimal number that fits the id type and is not -1 (the "no change" id of the set*id
// calls): digits only, no sign, no blanks.
template <typename Id>
bool parseId(const char* text, size_t len, Id& out) {
  if (len == 0 || len > 10) return false;
  unsigned long long v = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (v >= static_cast<Id>(-1)) return false;
  out = static_cast<Id>(v);
  return true;
}

int parseArgs(int argc, char** argv, RemovalArgs& out) {
  if (argc != 6) return refuse("%s", "usage: qvremovedir <execute directory> <directory> <uid> <gid> <groups>");
  const char* exec = argv[1];
  const char* dir = argv[2];
  if (!plainAbsolute(exec)) return refuse("the execute directory %s is not a plain absolute path", exec);
  if (!plainAbsolute(dir)) return refuse("the directory %s is not a plain absolute path", dir);
  size_t n = strlen(exec);
  if (strncmp(dir, exec, n) != 0 || dir[n] != '/' || strchr(dir + n + 1, '/') != nullptr)
    return refuse("the directory %s is not an entry of the execute directory", dir);
  out.executeDir = exec;
  out.name = dir + n + 1;
  if (!parseId(argv[3], strlen(argv[3]), out.who.uid)) return refuse("the uid %s is not a number", argv[3]);
  if (!parseId(argv[4], strlen(argv[4]), out.who.gid)) return refuse("the gid %s is not a number", argv[4]);
  for (const char* g = argv[5]; *g != '\0';) {
    const char* end = strchr(g, ',');
    size_t len = end != nullptr ? static_cast<size_t>(end - g) : strlen(g);
    gid_t id;
    if (!parseId(g, len, id)) return refuse("the groups %s are not numbers separated by commas", argv[5]);
    out.who.groups.push_back(id);
    if (end == nullptr) break;
    g = end + 1;
    if (*g == '\0') return refuse("the groups %s are not numbers separated by commas", argv[5]);
  }
  return 0;
}

}  // namespace

int removeDirMain(int argc, char** argv) {
  RemovalArgs a;
  if (int rc = parseArgs(argc, argv, a); rc != 0) return rc;
  const char* path = argv[2];
  // Both opened as root, before the switch: the owner may not be able to reach them.
  int execFd = open(a.executeDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (execFd < 0) {
    fprintf(stderr, "qvremovedir: cannot open the execute directory %s: %s\n", a.executeDir, strerror(errno));
    return kRemoveDirCannotOpen;
  }
  int fd = openat(execFd, a.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "qvremovedir: cannot open %s: %s\n", path, strerror(errno));
    close(execFd);
    return kRemoveDirCannotOpen;
  }
  close(execFd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    fprintf(stderr, "qvremovedir: cannot stat %s: %s\n", path, strerror(errno));
    close(fd);
    return kRemoveDirCannotOpen;
  }
  // Root's rights only for root's directory: a uid of 0 given for a user's directory is a
  // mistake that must not remove as root what the user could not.
  if (a.who.uid == 0 && st.st_uid != 0) {
    fprintf(stderr, "qvremovedir: refusing to empty %s as root: it belongs to uid %ld\n", path,
            static_cast<long>(st.st_uid));
    close(fd);
    return kRemoveDirIdentity;
  }
  if (int rc = a.who.applyInChild(ChildIdentity::CREDENTIALS); rc != 0) {
    fprintf(stderr, "qvremovedir: cannot take uid %ld gid %ld for %s: %s failed: %s\n", static_cast<long>(a.who.uid),
            static_cast<long>(a.who.gid), path, ChildIdentity::failureText(rc), strerror(errno));
    close(fd);
    return kRemoveDirIdentity;
  }
  // applyInChild checked that a uid other than 0 cannot become root again; this is the same
  // guarantee seen from the ids themselves.
  if (a.who.uid != 0 && (geteuid() == 0 || getuid() == 0)) {
    fprintf(stderr, "qvremovedir: still root after taking uid %ld for %s\n", static_cast<long>(a.who.uid), path);
    close(fd);
    return kRemoveDirIdentity;
  }
  int left = childRemoveContents(fd);
  close(fd);
  if (left != 0) {
    fprintf(stderr, "qvremovedir: %s is not empty: what is left is not uid %ld's to remove\n", path,
            static_cast<long>(a.who.uid));
    return kRemoveDirLeft;
  }
  return kRemoveDirEmptied;
}

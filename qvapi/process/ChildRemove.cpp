#include "qvapi/process/ChildRemove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

struct LinuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

bool dotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// One pass over the directory: every entry it reads is removed or counted as failed. The
// directory shrinks while it is read, so the caller repeats passes until one finds nothing.
int removePass(int dirfd, int depthLeft, int& seen) {
  alignas(LinuxDirent64) char buf[2048];
  int failed = 0;
  seen = 0;
  if (lseek(dirfd, 0, SEEK_SET) < 0) return 1;
  for (;;) {
    long n = syscall(SYS_getdents64, dirfd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    for (long at = 0; at < n;) {
      auto* e = reinterpret_cast<LinuxDirent64*>(buf + at);
      at += e->reclen;
      if (dotOrDotDot(e->name)) continue;
      seen++;
      bool dir = e->type == DT_DIR;
      if (e->type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd, e->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno != ENOENT) failed = 1;
          continue;
        }
        dir = S_ISDIR(st.st_mode);
      }
      if (!dir) {
        if (unlinkat(dirfd, e->name, 0) != 0 && errno != ENOENT) failed = 1;
        continue;
      }
      if (depthLeft <= 0) {
        failed = 1;
        continue;
      }
      int sub = openat(dirfd, e->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno != ENOENT) failed = 1;
        continue;
      }
      if (childRemoveContents(sub, depthLeft - 1) != 0) failed = 1;
      close(sub);
      if (unlinkat(dirfd, e->name, AT_REMOVEDIR) != 0 && errno != ENOENT) failed = 1;
    }
  }
  return failed;
}

}  // namespace

int childRemoveContents(int dirfd, int maxDepth) {
  // A pass that failed on something stops the repeats: the next pass would fail on it again.
  for (int pass = 0; pass < 16; pass++) {
    int seen = 0;
    int failed = removePass(dirfd, maxDepth, seen);
    if (failed) return 1;
    if (seen == 0) return 0;
  }
  return 1;
}

/*
 * Proves that a step's files can be opened by opening and closing each one, trying again when a
 * failure may pass. checkPrivMain turns its arguments into three checks and hands them in turn to
 * checkPrivOpen, which opens and pauses through the operations table. The first check that fails
 * has its report written to descriptor 2 and its own status returned, so the files after it are
 * neither opened nor created.
 */
#include "starter/CheckPriv.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qvapi/base/FullIo.h"
#include "qvapi/base/version.h"
#include "qvapi/files/SafeOpen.h"

namespace {

int sysOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
void sysPause() { ::sleep(1); }

bool transient(int err) { return err == EINTR || err == EIO || err == ETIMEDOUT; }

void writeAll(int fd, const string& text) { (void)writeFull(fd, text); }

}  // namespace

const CheckPrivOps& defaultCheckPrivOps() {
  static const CheckPrivOps ops = {&sysOpen, &checkParentDirectory, &sysPause};
  return ops;
}

int checkPrivOpen(const char* dir, const char* name, int flags, mode_t mode, int attempts, const CheckPrivOps& ops,
                  string* report) {
  char path[4096];
  if (name[0] == '/')
    snprintf(path, sizeof path, "%s", name);
  else
    snprintf(path, sizeof path, "%s/%s", dir, name);
  // O_ACCMODE strips flags such as O_CREAT: O_WRONLY | O_CREAT counts as writing, while O_RDONLY
  // does not and skips the parent check.
  bool wantsWrite = (flags & O_ACCMODE) != O_RDONLY;
  int err = 0;
  for (int attempt = 1; attempt <= attempts; attempt++) {
    err = wantsWrite ? ops.checkParent(path, static_cast<int>(mode)) : 0;
    if (err == 0) {
      int fd = ops.open(path, flags, mode);
      if (fd >= 0) {
        ::close(fd);
        return 0;
      }
      // Saved at once, before the pause or the report can overwrite errno.
      err = errno;
    }
    // No pause follows the last try, so 30 attempts at a file that keeps failing with EIO cost 29
    // pauses.
    if (!transient(err) || attempt == attempts) break;
    ops.pause();
  }
  if (report != nullptr) {
    char line[4200];
    snprintf(line, sizeof line, "%s: %s (%d)\n", path, strerror(err), err);
    *report += line;
  }
  return err;
}

int checkPrivMain(int argc, char** argv, const CheckPrivOps& ops) {
  // Only a sole "-v" asks for the version: an output file may well be named "-vout", and
  // skipping the check for it would let the step start on a file nobody checked.
  if (argc == 2 && strcmp(argv[1], "-v") == 0) {
    const char* slash = strrchr(argv[0], '/');
    printf("%-16s %s  %s  %s  %s  %d\n", slash ? slash + 1 : argv[0], qv_release(), qv_build_level(), qv_build_date(),
           qv_os_text(), 131);
    fflush(stdout);
    return 0;
  }
  if (argc < 5) {
    writeAll(2, string("usage: qvcheckpriv <directory> <input> <output> <error>\n"));
    return 255;
  }
  struct Check {
    const char* name;
    int flags;
    int status;
  } checks[] = {
      {argv[2], O_RDONLY, 255},
      {argv[3], O_WRONLY | O_CREAT, 254},
      {argv[4], O_WRONLY | O_CREAT, 253},
  };
  for (const Check& c : checks) {
    string report;
    if (checkPrivOpen(argv[1], c.name, c.flags, 0666, kCheckPrivAttempts, ops, &report) != 0) {
      writeAll(2, report);
      return c.status;
    }
  }
  return 0;
}

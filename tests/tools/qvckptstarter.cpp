// qvckptstarter stand-in: what the starter runs to checkpoint a step when no checkpoint
// product is installed.
//
//   qvckptstarter NEW_FILE PREVIOUS_FILE ERROR_FILE continue|terminate CRID
//
// It creates NEW_FILE (mode 0600, never through a symbolic link) holding one line that names
// the checkpoint/restart group, and reports on standard output as the starter reads it: four
// native 32-bit integers (return code, primary error, two secondary error words) and then
// free text. The tasks are left running whatever the flag says: the starter terminates them
// itself after a checkpoint that did not.
//
// Whatever the outcome, it reports and then exits 0: the starter reads the report only after
// an exit 0 and takes any other end for a checkpoint program that terminated abnormally. A
// failure is told in the report alone: return code 1, the errno as primary error and the
// reason as text (for a full file system "... No space left on device").
//
// For tests of a checkpoint that takes time: when the directory of NEW_FILE holds a file
// ".qvckpt_seconds" with a number, the checkpoint waits that many seconds (at most 120)
// before it writes.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include <string>

namespace {

bool writeAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the report; the exit status that goes with every report (0).
int report(int32_t rc, int32_t primary, const std::string& text) {
  const int32_t header[4] = {rc, primary, 0, 0};
  writeAll(1, header, sizeof header);
  writeAll(1, text.data(), text.size());
  return 0;
}

bool isNumber(const char* s) {
  if (*s == '-') s++;
  if (*s == '\0') return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The seconds a test asked the checkpoint to take (0 none).
int testSeconds(const char* file) {
  std::string dir = file;
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  std::ifstream in(dir + "/.qvckpt_seconds");
  int n = 0;
  if (!(in >> n) || n < 0) return 0;
  return n > 120 ? 120 : n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (strcmp(argv[4], "continue") != 0 && strcmp(argv[4], "terminate") != 0) || !isNumber(argv[5])) {
    return report(1, EINVAL,
                  "usage: qvckptstarter new_file previous_file error_file continue|terminate "
                  "crid\n");
  }
  const char* file = argv[1];
  if (*file == '\0') return report(1, EINVAL, "empty checkpoint file name\n");
  struct timespec left = {testSeconds(file), 0};
  while (left.tv_sec > 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    return report(1, e, std::string("cannot create ") + file + ": " + strerror(e) + "\n");
  }
  std::string body = std::string("checkpoint of group ") + argv[5] + "\n";
  bool ok = writeAll(fd, body.data(), body.size());
  int e = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(file);
    return report(1, e, std::string("cannot write ") + file + ": " + strerror(e) + "\n");
  }
  return report(0, 0, std::string("checkpoint written to ") + file + "\n");
}

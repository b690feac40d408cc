/*
 * Loops over write, read and pread that advance by whatever each call moved and stop at the first
 * error other than EINTR. Failures leave through failed(), which builds the message and returns
 * false, so a loop can return its result directly.
 */
#include "qvapi/base/FullIo.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Sets err from errno, keeping errno as it was for the caller.
bool failed(const char* what, const char* path, string* err) {
  // Formatting the message can change errno, so it is saved first and put back last.
  const int saved = errno;
  if (err != nullptr) {
    err->sprintf("%s%s%s failed: %s", path ? path : "", path ? ": " : "", what, std::strerror(saved));
  }
  errno = saved;
  return false;
}

}  // namespace

bool writeFull(int fd, const void* buf, size_t len, const char* path, string* err) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write", path, err);
    if (n == 0) {
      // A zero return sets no errno, so one is chosen before failed() reads it.
      errno = EIO;
      return failed("write", path, err);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool readFull(int fd, void* buf, size_t len, const char* path, string* err) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read", path, err);
    if (n == 0) {
      errno = ENODATA;
      return failed("read", path, err);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool preadFull(int fd, uint64_t off, size_t len, std::string* out, const char* path, string* err) {
  // The string gets its full length up front; after a failure the bytes past done are not file
  // data.
  out->resize(len);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, &(*out)[done], len - done, static_cast<off_t>(off + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read", path, err);
    if (n == 0) {
      errno = ENODATA;
      return failed("read", path, err);
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Bytes read before an error stay appended to out.
bool readToEnd(int fd, std::string* out, const char* path, string* err) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read", path, err);
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

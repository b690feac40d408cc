/*
 * Rotates a log by size: write() appends through the base class, then compares the size with the
 * limit and calls rotate(), which closes the file, moves it aside and reopens it. saveOld() picks
 * the destination, trying the save directory through moveFile() and falling back to ".old". Its
 * result does not reach rotate()'s caller, who learns only whether the reopening worked.
 */
#include "qvapi/log/DaemonLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "qvapi/base/Clock.h"

DaemonLog::DaemonLog(const char* file, const char* flagsText, long maxSize, bool truncate)
    : PrinterToFile(file, truncate), flags_(flagsText), maxSize_(maxSize) {}

void DaemonLog::setSaveDir(const char* dir) {
  saveDir_ = dir ? dir : "";
  saveFailureReported_ = false;
}

int DaemonLog::write(const char* text, int len) {
  int n = PrinterToFile::write(text, len);
  // Checked after the write, so a text stays whole in one generation and the file can end up
  // larger than maxSize_.
  if (n > 0 && maxSize_ > 0 && size_ >= maxSize_) rotate();
  return n;
}

namespace {
// Moves from to to, copying when they are on different file systems.
int moveFile(const char* from, const char* to) {
  if (std::rename(from, to) == 0) return 0;
  if (errno != EXDEV) return -1;
  int in = ::open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (out < 0) {
    int e = errno;
    ::close(in);
    errno = e;
    return -1;
  }
  char buf[65536];
  ssize_t n;
  int rc = 0;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        rc = -1;
        break;
      }
      off += w;
    }
    if (rc < 0) break;
  }
  if (n < 0) rc = -1;
  int e = errno;
  ::close(in);
  if (::close(out) != 0) rc = -1;
  // The source is still in place here, so after the partial copy is dropped saveOld() can fall
  // back to ".old".
  if (rc < 0) {
    ::unlink(to);
    errno = e;
    return -1;
  }
  return ::unlink(from);
}
}  // namespace

int DaemonLog::saveOld() {
  if (!saveDir_.empty()) {
    time_t now = qv_time();
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    const char* base = std::strrchr(path_.c_str(), '/');
    base = base ? base + 1 : path_.c_str();
    string target = saveDir_ + "/" + base + "." + stamp;
    // Two rotations in one second must not overwrite each other.
    for (int i = 1; access(target.c_str(), F_OK) == 0 && i < 1000; ++i) {
      target = saveDir_ + "/" + base + "." + stamp + "." + string(i);
    }
    if (moveFile(path_.c_str(), target.c_str()) == 0) return 0;
    int err = errno;
    if (!saveFailureReported_) {
      // Set before the call, so a rotation caused by the hook itself cannot report again.
      saveFailureReported_ = true;
      if (onSaveFailure_) onSaveFailure_(target.c_str(), err);
    }
  }
  string old = path_ + ".old";
  return std::rename(path_.c_str(), old.c_str());
}

int DaemonLog::rotate() {
  close();
  saveOld();
  // The fresh generation always starts empty, whatever the truncate setting.
  bool keep = truncate_;
  truncate_ = true;
  int rc = open();
  truncate_ = keep;
  return rc;
}

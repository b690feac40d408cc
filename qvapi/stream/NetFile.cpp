#include "qvapi/stream/NetFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "qvapi/log/dprintf.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/QvStream.h"

namespace {

void setWhy(string* why, const string& text) {
  if (why) *why = text;
}

string errnoText(const char* what, const char* path, int err) {
  string t;
  t.sprintf("%s %s: %s", what, path, std::strerror(err));
  return t;
}

// Reads up to len bytes, retrying short reads; returns the bytes read (< len only at the end
// of the file) or -1.
int readFull(int fd, char* buf, int len) {
  int got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, static_cast<size_t>(len - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  return got;
}

int writeFull(int fd, const char* buf, int len) {
  int done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, buf + done, static_cast<size_t>(len - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<int>(n);
  }
  return 0;
}

// The bytes a transfer of size bytes needs for one record at a time: never more than the
// largest record, never 0.
size_t bufferFor(int64_t size) {
  return static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(size, NetFile::kMaxRecord)));
}

// The closing record: int 0 and the CRC.
bool sendEnd(QvStream& s, uLong crc) {
  unsigned zero = 0;
  unsigned c = static_cast<unsigned>(crc);
  return s.route(zero) && s.route(c) && s.endofrecord(1);
}

}  // namespace

int64_t NetFile::send(QvStream& s, const char* path, string* why) {
  FileDesc* f = FileDesc::open(path, O_RDONLY, 0);
  struct stat st {};
  if (f == nullptr || fstat(f->fd(), &st) < 0 || !S_ISREG(st.st_mode)) {
    string text = f == nullptr ? errnoText("cannot open", path, errno) : string("not a regular file: ") + path;
    delete f;
    int64_t minus = -1;
    setWhy(why, text);
    if (!s.route(minus) || !s.route(text) || !s.endofrecord(1)) return -2;
    return -1;
  }

  int64_t size = st.st_size;
  if (!s.route(size) || !s.endofrecord(0)) {
    delete f;
    return -2;
  }
  // No bigger than the file, and not cleared: each record is read into it before it is sent
  // (a job's command file is a few hundred bytes, and clearing 64 KB is most of its cost).
  std::unique_ptr<char[]> buf(new char[bufferFor(size)]);
  uLong crc = crc32(0L, Z_NULL, 0);
  int64_t sent = 0;
  while (sent < size) {
    int want = static_cast<int>(std::min<int64_t>(kMaxRecord, size - sent));
    int n = readFull(f->fd(), buf.get(), want);
    if (n <= 0) {
      // The file shrank or broke while being sent: end early, which the receiver refuses.
      string text = n < 0 ? errnoText("cannot read", path, errno) : string("file shrank while being sent: ") + path;
      setWhy(why, text);
      delete f;
      return sendEnd(s, crc) ? -1 : -2;
    }
    unsigned len = static_cast<unsigned>(n);
    if (!s.route(len) || !s.routeOpaque(buf.get(), len) || !s.endofrecord(0)) {
      delete f;
      return -2;
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.get()), len);
    sent += n;
  }
  delete f;
  return sendEnd(s, crc) ? sent : -2;
}

int64_t NetFile::receive(QvStream& s, const char* path, mode_t mode, string* why, int flags) {
  const bool durable = (flags & kDurable) != 0;
  const bool inPlace = (flags & kInPlace) != 0;
  // Whatever the caller left of its own record is not part of the file.
  if (!s.skiprecord()) {
    setWhy(why, "cannot reach the file's first record");
    return -2;
  }
  int64_t size = 0;
  if (!s.route(size)) {
    setWhy(why, "cannot read the file size");
    return -2;
  }
  if (size < 0) {
    string text;
    if (!s.route(text)) text = "the sender could not send the file";
    s.skiprecord();
    setWhy(why, text);
    return -1;
  }
  s.skiprecord();

  string tmpl = inPlace ? string(path) : string(path) + ".XXXXXX";
  std::vector<char> name(tmpl.c_str(), tmpl.c_str() + tmpl.length() + 1);
  int fd = inPlace ? ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)
                   : mkostemp(name.data(), O_CLOEXEC);  // 0600, a name nobody can predict
  // A file that cannot be made or written is still read to its end: the sender goes on
  // sending it and then waits for an answer, and a connection closed with its data unread
  // is reset, which takes the answer (a refusal naming the lack of room) away from it.
  string localError;
  if (fd < 0) localError = errnoText("cannot create", name.data(), errno);
  // skip: the stream itself still works, so finish the damaged record to keep it in step.
  auto fail = [&, fn = QV_FUNC](int64_t rc, const string& text, bool skip = false) {
    if (skip) s.skiprecord();
    if (fd >= 0) {
      ::close(fd);
      ::unlink(name.data());
    }
    setWhy(why, text);
    dprintfx(D_STREAM, "%s: %s: %s\n", fn, path, text.c_str());
    return rc;
  };

  // Every record is at most the size announced (checked below), so a buffer of that size,
  // not cleared, holds each.
  std::unique_ptr<char[]> buf(new char[bufferFor(size)]);
  uLong crc = crc32(0L, Z_NULL, 0);
  int64_t got = 0;
  while (got < size) {
    unsigned len = 0;
    if (!s.route(len)) return fail(-2, "transfer cut short");
    if (len == 0) return fail(-2, "transfer ended before all data arrived", true);
    if (len > static_cast<unsigned>(kMaxRecord) || static_cast<int64_t>(len) > size - got)
      return fail(-2, "data record too long", true);
    if (!s.routeOpaque(buf.get(), len)) return fail(-2, "transfer cut short");
    if (localError.empty() && writeFull(fd, buf.get(), static_cast<int>(len)) < 0)
      localError = errnoText("cannot write", name.data(), errno);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.get()), len);
    got += len;
    s.skiprecord();
  }
  unsigned zero = 1, theirs = 0;
  if (!s.route(zero) || zero != 0) return fail(-2, "data beyond the announced size", true);
  if (!s.route(theirs)) return fail(-2, "transfer cut short");
  s.skiprecord();
  if (!localError.empty()) return fail(-3, localError);
  if (theirs != static_cast<unsigned>(crc)) return fail(-2, "CRC mismatch");

  if (fchmod(fd, mode & 0777) < 0 || (durable && fsync(fd) < 0))
    return fail(-3, errnoText("cannot finish", name.data(), errno));
  if (::close(fd) < 0) {
    ::unlink(name.data());
    setWhy(why, errnoText("cannot finish", name.data(), errno));
    return -3;
  }
  if (!inPlace && ::rename(name.data(), path) < 0) {
    int err = errno;
    ::unlink(name.data());
    setWhy(why, errnoText("cannot rename into", path, err));
    return -3;
  }
  return got;
}

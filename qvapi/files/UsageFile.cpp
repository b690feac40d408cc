/*
 * Stores one DispatchUsage as a checksummed record in a file of its own. Writing encodes the
 * record, puts a 12-byte header before it and swaps the finished file in by rename; reading checks
 * the header and checksum before it decodes anything, and fills the caller's object last.
 */
#include "qvapi/files/UsageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qvapi/base/FullIo.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/files/RecordBytes.h"
#include "qvapi/files/KeyedQueue.h"
#include "qvapi/files/SafeOpen.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Usage.h"

using namespace RecordBytes;

UsageFile::UsageFile(const char* executeDir, const char* stepId) : dir_(executeDir ? executeDir : "") {
  path_ = dir_ + "/job_usage." + (stepId ? stepId : "");
}

int UsageFile::fileWrite(DispatchUsage* usage) {
  std::string value;
  // Encoding comes first, so a record that cannot be encoded fails before any file is touched.
  if (usage == nullptr || !KeyedQueue::encodeRecord(usage, &value)) return -1;
  std::string data;
  putU32(data, kMagic);
  putU32(data, uint32_t(value.size()));
  putU32(data, crc(value));
  data += value;
  string tmp;
  int fd = makeTempFile(dir_.c_str(), "job_usage.tmp.", &tmp);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s: cannot make a temporary file: %s\n", path_.c_str(), strerror(errno));
    return -1;
  }
  // Sync before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  bool ok = writeFull(fd, data) && fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    dprintfx(D_ALWAYS, "%s: cannot write: %s\n", path_.c_str(), strerror(errno));
    ::unlink(tmp.c_str());
    return -1;
  }
  // The rename itself must survive a crash too.
  fsyncDirectory(dir_);
  return 0;
}

int UsageFile::fileRead(DispatchUsage* usage) {
  if (usage == nullptr) return kDamaged;
  // With O_NOFOLLOW a symbolic link under this name fails to open and is reported as kDamaged, not
  // kAbsent.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? kAbsent : kDamaged;
  std::string data;
  const bool read = readToEnd(fd, &data);
  ::close(fd);
  // The size test must stay first, since the header reads need 12 bytes. The length must match
  // exactly: a 100-byte value needs a 112-byte file, and extra bytes at the end are refused too.
  if (!read || data.size() < 12 || getU32(data.data()) != kMagic || getU32(data.data() + 4) != data.size() - 12) {
    dprintfx(D_ALWAYS, "%s: not a usage record; ignored\n", path_.c_str());
    return kDamaged;
  }
  std::string value = data.substr(12);
  if (crc(value) != getU32(data.data() + 8)) {
    dprintfx(D_ALWAYS, "%s: usage record damaged; ignored\n", path_.c_str());
    return kDamaged;
  }
  ElementPtr e = KeyedQueue::decodeRecord(value);
  DispatchUsage* got = element_cast<DispatchUsage>(e).release();
  if (got == nullptr) return kDamaged;
  // Holds the decoded record during the copy; the matching rel_ref gives it up.
  got->get_ref(QV_FUNC_NAME);
  int rc = usage->assignFrom(*got) < 0 ? kDamaged : kRead;
  got->rel_ref(QV_FUNC_NAME);
  return rc;
}

int UsageFile::fileExists() const {
  struct stat st;
  // lstat looks at the name itself, so even a dangling link counts as existing.
  return lstat(path_.c_str(), &st) == 0 ? 1 : 0;
}

int UsageFile::remove() {
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return 0;
  return -1;
}

/*
 * Computes the records' check sum with zlib and syncs directories, so that names created or
 * renamed in them reach the disk.
 */
#include "qvapi/files/RecordBytes.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace RecordBytes {

uint32_t crc(const char* p, size_t n) {
  return uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(p), uInt(n)));
}

int fsyncDirectory(const string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  ::close(fd);
  return rc;
}

int fsyncDirOf(const string& path) {
  int slash = path.rfind('/');
  // "/a/b" syncs "/a", "/b" syncs "/", and a bare "b" syncs ".".
  return fsyncDirectory(slash > 0 ? path.substr(0, slash) : string(slash == 0 ? "/" : "."));
}

}  // namespace RecordBytes

/*
 * Opens a file and wraps its descriptor in a record stream that owns it.
 */
#include "qvapi/stream/FileRecordStream.h"

#include "qvapi/stream/FileDesc.h"

FileRecordStream* FileRecordStream::open(const char* path, int flags, int mode, int dir) {
  FileDesc* fd = FileDesc::open(path, flags, mode);
  if (fd == nullptr) return nullptr;
  return new FileRecordStream(fd, true, dir);
}

// FileRecordStream: XDR records over a file or a pipe (history files, the user-proxy pipes),
// with 4096-byte buffers. Records are framed as on a socket. A reader reads records until a
// route fails; endOfInput() then tells the clean end of the file (or of the pipe) from a
// damaged record. Both ends of a pipe speak this build's protocol version.
//
// Thread safety: owned by one thread at a time.
#ifndef QV_STREAM_FILERECORDSTREAM_H
#define QV_STREAM_FILERECORDSTREAM_H

#include "qvapi/stream/NetStream.h"

class FileRecordStream : public NetStream {
 public:
  static constexpr int kFileBufferSize = 4096;

  FileRecordStream(FileDesc* fd, bool own, int dir) : NetStream(fd, own, dir, kFileBufferSize) {}

  // Opens path (open(2) flags and mode) and makes a stream over it; null when the open fails.
  static FileRecordStream* open(const char* path, int flags, int mode, int dir);
};

#endif

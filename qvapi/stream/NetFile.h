// NetFile: moves one file's contents over a stream.
//
// Framing (each item its own record):
//   int64 size            the number of bytes that follow; or -1 followed by a string saying
//                         why the sender cannot send the file (an error of the file alone:
//                         both streams stay in step and the conversation goes on)
//   data records          each one XDR opaque of 1..65536 bytes, size bytes in all
//   int 0, unsigned crc   the end, with the CRC-32 (zlib) of the data
//
// The receiver writes into a private temporary file beside the target and renames it into
// place only when every byte arrived and the CRC matched, so a truncated, oversized or
// corrupted transfer leaves no file behind (an older file at the target stays as it was;
// with kInPlace, below, the target itself is written and removed on failure).
// Set-uid and set-gid bits are never given to a received file.
//
// Thread safety: the calls keep no state; the stream is the caller's.
#ifndef QV_STREAM_NETFILE_H
#define QV_STREAM_NETFILE_H

#include <sys/types.h>

#include <cstdint>

#include "lib/string.h"

class QvStream;

class NetFile {
 public:
  static constexpr int kMaxRecord = 65536;

  // Sends the file at path (the stream must be encoding). Returns the number of bytes sent,
  // or < 0: -1 when the file could not be read (what the peer was told is in *why), -2 when
  // the stream failed.
  static int64_t send(QvStream& s, const char* path, string* why = nullptr);

  // Receives a file into path with the given mode (the stream must be decoding). Returns the
  // number of bytes received, or < 0 with the reason in *why: -1 the sender could not send
  // it (its text), -2 the transfer failed or was damaged, -3 the local file could not be
  // made or written (the transfer is still read to its end, so the stream stays in step and
  // the sender can be answered).
  // flags: kDurable (the default) syncs the file before it takes its name. Without it the
  // caller makes the file durable itself (with others, in one go) before anyone relies on
  // it. kInPlace writes straight into path (made, or emptied) instead of a private name
  // renamed into place, and removes it again on any failure: for a caller that owns the name,
  // with no older file there to keep.
  static constexpr int kDurable = 1;
  static constexpr int kInPlace = 2;
  static int64_t receive(QvStream& s, const char* path, mode_t mode, string* why = nullptr, int flags = kDurable);
};

#endif

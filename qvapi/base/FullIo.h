// Whole-buffer reads and writes on a descriptor: they go on after EINTR and after short
// transfers until every byte has moved, so no caller writes that loop again.
//
// Each returns true when all len bytes moved. On false, errno says why (EIO for a write that
// moved nothing without an error, ENODATA for an end of file before len bytes), and err, when
// given, is set to "PATH: read failed: REASON" or "PATH: write failed: REASON" (the path is left
// out when none is given), ready for a log line.
//
// Thread safety: thread-safe; calls on one descriptor from two threads interleave as read(2)
// and write(2) do (the positioned forms do not move the file offset).
#ifndef QV_BASE_FULLIO_H
#define QV_BASE_FULLIO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/string.h"

bool writeFull(int fd, const void* buf, size_t len, const char* path = nullptr, string* err = nullptr);
inline bool writeFull(int fd, const std::string& data, const char* path = nullptr, string* err = nullptr) {
  return writeFull(fd, data.data(), data.size(), path, err);
}
inline bool writeFull(int fd, const string& data, const char* path = nullptr, string* err = nullptr) {
  return writeFull(fd, data.c_str(), static_cast<size_t>(data.length()), path, err);
}

// Exactly len bytes from the descriptor's offset.
bool readFull(int fd, void* buf, size_t len, const char* path = nullptr, string* err = nullptr);

// Exactly len bytes at offset off (pread: the descriptor's offset stays where it is); out is
// resized to len.
bool preadFull(int fd, uint64_t off, size_t len, std::string* out, const char* path = nullptr, string* err = nullptr);

// Everything from the descriptor's offset to the end of file, appended to out.
bool readToEnd(int fd, std::string* out, const char* path = nullptr, string* err = nullptr);

#endif

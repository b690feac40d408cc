// The byte-level pieces the record files share: big-endian integers, the CRC-32 that guards
// each record, and the directory sync that makes a rename survive a crash.
//
// Thread safety: stateless functions.
#ifndef QV_FILES_RECORDBYTES_H
#define QV_FILES_RECORDBYTES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/string.h"

namespace RecordBytes {

inline void putU32(std::string& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
inline void putU64(std::string& out, uint64_t v) {
  putU32(out, uint32_t(v >> 32));
  putU32(out, uint32_t(v));
}
// p must have 4 (8) readable bytes.
inline uint32_t getU32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}
inline uint64_t getU64(const char* p) { return (uint64_t(getU32(p)) << 32) | getU32(p + 4); }

// The CRC-32 (zlib's) of n bytes at p.
uint32_t crc(const char* p, size_t n);
inline uint32_t crc(const std::string& s) { return crc(s.data(), s.size()); }

// fsync of the directory: of dir itself, or of the directory path lies in. 0, or -1 (errno).
int fsyncDirectory(const string& dir);
int fsyncDirOf(const string& path);

}  // namespace RecordBytes

#endif

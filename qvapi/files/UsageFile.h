// UsageFile: the usage of one dispatch of a step on this machine, kept beside its status
// file: execute dir + "/job_usage." + step id. It holds one DispatchUsage record, and every
// write replaces it whole (a temporary file in the same directory, synced, then renamed over
// the old one), so a reader sees the old record or the new one, never a mixture.
//
// File format: u32 magic 0x51565553 | u32 length | u32 CRC-32 of the value | value, where
// the value is the record's XDR encoding under the store route word.
//
// Thread safety: needs external locking per object; readers and one writer in different
// processes are safe (the rename is atomic).
#ifndef QV_FILES_USAGEFILE_H
#define QV_FILES_USAGEFILE_H

#include <cstdint>

#include "lib/string.h"

class DispatchUsage;

class UsageFile {
 public:
  static constexpr uint32_t kMagic = 0x51565553;
  enum { kRead = 0, kAbsent = 4, kDamaged = -1 };

  UsageFile(const char* executeDir, const char* stepId);
  UsageFile(const UsageFile&) = delete;
  UsageFile& operator=(const UsageFile&) = delete;

  // Replaces the file's record with usage. 0 written, -1 failure (the old record stays).
  int fileWrite(DispatchUsage* usage);
  // Reads the record into usage. kRead, kAbsent (no file), or kDamaged (a file that is not
  // a whole record; usage unchanged).
  int fileRead(DispatchUsage* usage);
  int fileExists() const;
  // 0 removed or absent, -1 failure.
  int remove();
  const string& fileName() const { return path_; }

 private:
  string dir_;
  string path_;
};

#endif

// Measurements: the /proc readings behind the machine record's memory, paging and load
// values.
//
// Two memory snapshots are kept, the current one and the previous one; each real reading
// makes the older one current, so the paging rates are computed from the last two readings.
// A reading taken less than half a second after the last one is skipped, which keeps the
// per-poll evaluation and the per-report refresh from reading /proc twice in a row. Every
// file is reached under a root directory ("/proc" by default) so tests can point the readers
// at fixture files.
//
// Thread safety: needs external locking. The startd's instance (local()) is touched only by
// callers that hold the machine record's lock for writing.
#ifndef QV_STARTD_MEASUREMENTS_H
#define QV_STARTD_MEASUREMENTS_H

#include <cstdint>

#include "lib/string.h"

struct MemorySnapshot {
  int64_t totalRealKb = 0;
  int64_t freeRealKb = 0;
  int64_t totalVirtKb = 0;
  int64_t freeVirtKb = 0;
  uint32_t pagesIn = 0;
  uint32_t pagesOut = 0;
  int sec = 0;
  int usec = 0;
  int valid = 0;  // 0 complete; -1 while it is being read or after a failed reading
};

class Measurements {
 public:
  explicit Measurements(const string& procRoot = "/proc") : procRoot_(procRoot) {}

  // The startd's one instance.
  static Measurements& local();

  const string& procRoot() const { return procRoot_; }
  void setProcRoot(const string& root) { procRoot_ = root; }

  // Refreshes the snapshots from <root>/stat and <root>/meminfo. 0, or -1 when a file cannot
  // be opened or a line cannot be parsed (the current snapshot then stays not valid).
  int read_proc_fs();

  // Kilobytes of the current snapshot; 0 when it is not valid or the value is negative.
  int64_t calc_total_regular_real_mem() const;
  int64_t calc_free_real_mem() const;
  int64_t calc_total_virt_mem() const;
  int64_t calc_free_virt_mem() const;
  int64_t calc_total_nonpinned_real_mem() const { return calc_total_regular_real_mem(); }
  // Total real memory in megabytes, rounded half up.
  int64_t calc_total_config_real_mem() const;
  // Not measured on this platform.
  int64_t calc_pages_freed() const { return 0; }
  int64_t calc_pages_scanned() const { return 0; }
  int64_t calc_large_page_size() const { return 0; }
  int64_t calc_large_page_count() const { return 0; }
  int64_t calc_large_page_free() const { return 0; }
  int64_t calc_total_large_page_real_mem() const { return 0; }

  // Pages per second between the two snapshots: 0 on the first call ever and while either
  // snapshot is not valid; all bits set when the clock went backwards.
  uint64_t calc_pages_paged_in();
  uint64_t calc_pages_paged_out();

  // The one-minute load average of <root>/loadavg; -1.0 when it cannot be read.
  double calc_load_avg() const;

  // The wrap-around difference of two counters.
  static uint32_t udiffx(uint32_t now, uint32_t before) { return now - before; }

  // For tests: the snapshots as they stand.
  const MemorySnapshot& current() const { return snaps_[cur_]; }
  const MemorySnapshot& previous() const { return snaps_[1 - cur_]; }

 private:
  uint64_t pagingRate(bool in, bool& firstCall);
  int readStat(MemorySnapshot& s);
  int readMeminfo(MemorySnapshot& s);

  string procRoot_;
  MemorySnapshot snaps_[2];
  int cur_ = 0;
  bool firstIn_ = true;
  bool firstOut_ = true;
};

// Megabytes of a kilobyte figure: kb / 1024, plus 1 when the remainder is 512 or more.
int64_t kbToMb(int64_t kb);

#endif

/*
 * Reads memory, paging and load figures from files under procRoot_ and turns them into totals and
 * rates. read_proc_fs fills two snapshots in turn, with cur_ marking the newer one, and the memory
 * and paging calculations work only on what it stored. It must therefore run before them, and a
 * paging rate needs two good readings. The load average stands apart and is read afresh at each
 * call.
 */
#include "startd/Measurements.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "qvapi/base/Clock.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {

// The memory lines, compared in this order; "SwapTotal" has no colon in the prefix.
struct MemLine {
  const char* prefix;
  int64_t MemorySnapshot::*field;
};
constexpr MemLine kMemLines[] = {
    {"MemTotal:", &MemorySnapshot::totalRealKb},
    {"MemFree:", &MemorySnapshot::freeRealKb},
    {"SwapTotal", &MemorySnapshot::totalVirtKb},
    {"SwapFree:", &MemorySnapshot::freeVirtKb},
};

// Turns a failed reading or a negative value into 0, so callers cannot tell missing data from a
// true zero.
int64_t nonNegative(const MemorySnapshot& s, int64_t v) { return s.valid != 0 || v < 0 ? 0 : v; }

}  // namespace

// Rounds to the nearest megabyte, halves upwards: 1535 KB leaves a remainder of 511 and gives 1,
// while 1536 KB leaves 512 and gives 2.
int64_t kbToMb(int64_t kb) { return kb / 1024 + (kb % 1024 >= 512 ? 1 : 0); }

Measurements& Measurements::local() {
  static Measurements m;
  return m;
}

int Measurements::readStat(MemorySnapshot& s) {
  string path = procRoot_ + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    dprintfx(D_ALWAYS, "%s: fopen of /proc/stat failed.\n", __PRETTY_FUNCTION__);
    return -1;
  }
  char line[1024];
  int rc = 0;
  for (int n = 0; n < 100 && fgets(line, sizeof line, f) != nullptr; n++) {
    // Only the first line starting with "swap" is used. If the first 100 lines hold none, the
    // result is still success and the counts stay as the caller set them.
    if (strncmp(line, "swap", 4) != 0) continue;
    char word[1024];
    unsigned in = 0, out = 0;
    if (sscanf(line, "%1023s %u %u", word, &in, &out) != 3) {
      rc = -1;
    } else {
      s.pagesIn = in;
      s.pagesOut = out;
    }
    break;
  }
  fclose(f);
  return rc;
}

int Measurements::readMeminfo(MemorySnapshot& s) {
  string path = procRoot_ + "/meminfo";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    dprintfx(D_ALWAYS, "%s: fopen of /proc/meminfo failed.\n", __PRETTY_FUNCTION__);
    return -1;
  }
  char line[1024];
  int rc = 0;
  while (rc == 0 && fgets(line, sizeof line, f) != nullptr) {
    for (const MemLine& m : kMemLines) {
      if (strncmp(line, m.prefix, strlen(m.prefix)) != 0) continue;
      char word[1024];
      long long v = 0;
      if (sscanf(line, "%1023s %lld", word, &v) != 2)
        rc = -1;
      else
        s.*m.field = v;
      break;
    }
  }
  fclose(f);
  return rc;
}

int Measurements::read_proc_fs() {
  struct timeval now;
  qv_timeofday(&now);
  const MemorySnapshot& last = snaps_[cur_];
  int64_t sinceUs = (static_cast<int64_t>(now.tv_sec) - last.sec) * 1000000 + (now.tv_usec - last.usec);
  // Calls less than half a second apart share one reading: from 10.9 s to 11.2 s is 300000
  // microseconds, so nothing is read. If the clock was set back, the difference is negative and a
  // new reading is made.
  if (last.sec != 0 && sinceUs >= 0 && sinceUs < 500000) return 0;

  // The older snapshot becomes the current one; it starts from the values it had, so a
  // missing "swap" line leaves the paging counts where they were.
  int older = 1 - cur_;
  snaps_[older].pagesIn = snaps_[cur_].pagesIn;
  snaps_[older].pagesOut = snaps_[cur_].pagesOut;
  cur_ = older;
  MemorySnapshot& s = snaps_[cur_];
  s.sec = static_cast<int>(now.tv_sec);
  s.usec = static_cast<int>(now.tv_usec);
  // The snapshot stays marked as unusable until both files have been read, so a reading that fails
  // halfway yields zeros and no rate.
  s.valid = -1;
  if (readStat(s) < 0 || readMeminfo(s) < 0) return -1;
  s.valid = 0;
  dprintfx(D_FULLDEBUG,
           "%s: total_real_mem: %lld KB, free_real_mem: %lld KB, total_virt_mem: %lld KB, free_virt_mem: %lld KB\n",
           __PRETTY_FUNCTION__, static_cast<long long>(s.totalRealKb), static_cast<long long>(s.freeRealKb),
           static_cast<long long>(s.totalVirtKb), static_cast<long long>(s.freeVirtKb));
  return 0;
}

int64_t Measurements::calc_total_regular_real_mem() const { return nonNegative(current(), current().totalRealKb); }
int64_t Measurements::calc_free_real_mem() const { return nonNegative(current(), current().freeRealKb); }
int64_t Measurements::calc_total_virt_mem() const { return nonNegative(current(), current().totalVirtKb); }
int64_t Measurements::calc_free_virt_mem() const { return nonNegative(current(), current().freeVirtKb); }
int64_t Measurements::calc_total_config_real_mem() const { return kbToMb(calc_total_regular_real_mem()); }

uint64_t Measurements::calc_pages_paged_in() { return pagingRate(true, firstIn_); }
uint64_t Measurements::calc_pages_paged_out() { return pagingRate(false, firstOut_); }

// The first call for each direction returns 0, which is why the flag is passed by reference and
// kept per direction.
uint64_t Measurements::pagingRate(bool in, bool& firstCall) {
  if (firstCall) {
    firstCall = false;
    return 0;
  }
  const MemorySnapshot& c = current();
  const MemorySnapshot& p = previous();
  if (c.valid != 0 || p.valid != 0) return 0;
  int seconds = c.sec - p.sec;
  if (in) dprintfx(D_FULLDEBUG, "%s: seconds_incr=%d\n", __PRETTY_FUNCTION__, seconds);
  // The largest uint64_t value reports an interval that cannot be used; it is not a rate.
  if (seconds < 0) return static_cast<uint64_t>(-1);
  uint64_t pages = in ? udiffx(c.pagesIn, p.pagesIn) : udiffx(c.pagesOut, p.pagesOut);
  uint32_t rate;
  // From 1000 seconds on, the microseconds are too small a share to matter and are left out. Below
  // that they count: from 10.9 s to 12.4 s is 1500000 microseconds, so 300 pages give 200 per
  // second.
  if (seconds >= 1000) {
    rate = static_cast<uint32_t>(pages / static_cast<uint64_t>(seconds));
  } else {
    int64_t us = static_cast<int64_t>(seconds) * 1000000 + c.usec - p.usec;
    if (us <= 0) return static_cast<uint64_t>(-1);
    // pages is below 2^32, so pages * 10^6 stays below 2^52.
    rate = static_cast<uint32_t>(pages * 1000000u / static_cast<uint64_t>(us));
  }
  dprintfx(D_FULLDEBUG,
           in ? "virt_mem: Pages paged in from paging space per second = %u\n"
              : "virt_mem: Pages paged out to paging space per second = %u\n",
           rate);
  return rate;
}

// Returns the first of the three averages, or -1.0 if the file cannot be opened or does not begin
// with three numbers.
double Measurements::calc_load_avg() const {
  string path = procRoot_ + "/loadavg";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return -1.0;
  float one = 0, five = 0, fifteen = 0;
  int n = fscanf(f, "%f %f %f", &one, &five, &fifteen);
  fclose(f);
  return n == 3 ? static_cast<double>(one) : -1.0;
}

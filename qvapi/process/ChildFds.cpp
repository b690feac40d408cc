#include "qvapi/process/ChildFds.h"

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> g_closeRangeMissing{false};

// Closes low..high; close_range first, the loop when the kernel does not have it.
void closeSpan(int low, int high) {
  if (low < 0 || low > high) return;
  if (!g_closeRangeMissing.load(std::memory_order_relaxed) &&
      close_range(static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0)
    return;
  for (int fd = low; fd <= high; ++fd) ::close(fd);
}

}  // namespace

void closeChildDescriptors(int low, int high, int keep) {
  if (keep < low || keep > high) {
    closeSpan(low, high);
    return;
  }
  closeSpan(low, keep - 1);
  closeSpan(keep + 1, high);
}

void TEST_set_close_range_missing(bool missing) { g_closeRangeMissing.store(missing, std::memory_order_relaxed); }

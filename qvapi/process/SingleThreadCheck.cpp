/*
 * Takes the larger of two thread counts, the library's and the kernel's, and reports through
 * qvexcept when it exceeds one.
 */
#include "qvapi/process/SingleThreadCheck.h"

#include <dirent.h>

#include "lib/string.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/thread/Thread.h"

namespace {

#if !defined(__SANITIZE_THREAD__)
// Returns 0 when the directory cannot be opened, so the library's count, at least 1, then decides.
int kernelThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips "." and ".."; each other entry is one thread.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}
#endif

}  // namespace

int processThreadCount() {
  int library = Thread::runningCount() + 1;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer runs a helper thread of its own in every process.
  return library;
#else
  int kernel = kernelThreadCount();
  return kernel > library ? kernel : library;
#endif
}

int requireSingleThreaded(const char* caller) {
  int n = processThreadCount();
  if (n > 1) {
    string text;
    text.sprintf("%s: effective uid switch attempted while %d threads run", caller ? caller : "", n);
    qvexcept(text.c_str(), __FILE__, __LINE__);
  }
  return 0;
}

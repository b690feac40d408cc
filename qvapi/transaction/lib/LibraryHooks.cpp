/*
 * Keeps one process-wide LibraryHooks behind a mutex and returns copies, so a caller runs a
 * handler without holding the lock.
 */
#include "qvapi/transaction/lib/LibraryHooks.h"

#include "qvapi/base/Mutex.h"

namespace {
Mutex g_mu;
LibraryHooks& hooks() {
  static LibraryHooks h GUARDED_BY(g_mu);
  return h;
}
}  // namespace

void setLibraryHooks(const LibraryHooks& h) {
  MutexLock g(g_mu);
  hooks() = h;
}

LibraryHooks libraryHooks() {
  MutexLock g(g_mu);
  return hooks();
}

#include "qvapi/transaction/lib/LibraryHooks.h"

#include <mutex>

namespace {
std::mutex g_mu;
LibraryHooks& hooks() {
  static LibraryHooks h;  // guarded by g_mu
  return h;
}
}  // namespace

void setLibraryHooks(const LibraryHooks& h) {
  std::lock_guard<std::mutex> g(g_mu);
  hooks() = h;
}

LibraryHooks libraryHooks() {
  std::lock_guard<std::mutex> g(g_mu);
  return hooks();
}

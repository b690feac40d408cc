/*
 * Two atomic function pointers let routing query the layers above without depending on them.
 */
#include "qvapi/element/RouteFilter.h"

#include <atomic>

#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Thread.h"

namespace {
std::atomic<route_hooks::FilterFn> g_filter{nullptr};
std::atomic<route_hooks::PeerVersionFn> g_peerVersion{nullptr};
}  // namespace

namespace route_hooks {

void setFilterHook(FilterFn fn) { g_filter.store(fn); }

RouteFilter* currentFilter() {
  FilterFn fn = g_filter.load();
  return fn ? fn() : nullptr;
}

void setPeerVersionHook(PeerVersionFn fn) { g_peerVersion.store(fn); }

int peerVersion(QvStream& s) {
  PeerVersionFn fn = g_peerVersion.load();
  Machine* m = Thread::current()->peerMachine();
  // The hook's answer is returned as it is, even zero or negative; the stream is asked only when
  // the hook or machine is missing.
  if (fn != nullptr && m != nullptr) return fn(m);
  return s.peerVersion();
}

}  // namespace route_hooks

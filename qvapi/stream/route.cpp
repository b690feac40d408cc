/*
 * Looks up a specification's name through a process-wide namer and logs whether routing its value
 * succeeded.
 */
#include "qvapi/stream/route.h"

#include <atomic>

#include "qvapi/log/dprintf.h"

namespace {
std::atomic<SpecificationNamer> g_namer{nullptr};
}

void setSpecificationNamer(SpecificationNamer namer) { g_namer.store(namer); }

string routeSpecificationName(long spec) {
  // Loaded once, so the pointer tested is the one called.
  SpecificationNamer namer = g_namer.load();
  const char* name = namer ? namer(spec) : nullptr;
  // A null or empty name falls back to the number: 40051 shows as "40051".
  if (name != nullptr && *name != '\0') return string(name);
  return string(spec);
}

void traceRouteField(int ok, long spec, const char* where) {
  string name = routeSpecificationName(spec);
  if (ok) {
    dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), name.c_str(), spec, where);
  } else {
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             name.c_str(), spec, where);
  }
}

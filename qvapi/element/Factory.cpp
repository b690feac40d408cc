/*
 * Builders sit in a table of atomic pointers indexed by sub_type, which decoding reaches through
 * Context::allocate_context.
 */
#include "qvapi/element/Factory.h"

#include <atomic>

#include "qvapi/element/Context.h"

namespace {
std::atomic<Factory::AllocFn> g_alloc[Factory::kMaxSubType];
}  // namespace

Factory::AllocFn Factory::registerAlloc(int subType, AllocFn fn) {
  if (subType < 0 || subType >= kMaxSubType) return nullptr;
  return g_alloc[subType].exchange(fn);
}

Factory::AllocFn Factory::allocator(int subType) {
  if (subType < 0 || subType >= kMaxSubType) return nullptr;
  return g_alloc[subType].load();
}

Context* Factory::allocate(int subType) {
  // Loaded once, so a concurrent removal cannot turn the tested pointer null before the call.
  AllocFn fn = allocator(subType);
  return fn ? fn() : nullptr;
}

Context* Context::allocate_context(int subType) { return Factory::allocate(subType); }

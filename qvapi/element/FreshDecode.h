// FreshDecode: marks the record whose body this thread is about to decode as one made for
// this decode, holding nothing but what its constructor gave it. A record so marked may
// decode its embedded records (members by value) straight into their fields, since nothing
// earlier is there to keep; a record decoded into an existing object (an update of a
// record some program holds) never is marked, and takes every value through its generic
// store, which replaces a contained record whole.
//
// The mark is a scope: Element::route_decode sets it around the body of a record it has
// just allocated, and a record decoding a member in place sets it around the member's body.
// Records decoded inside the scope (contained ones) set marks of their own and restore the
// outer one when they end.
//
// Thread safety: the mark is per thread; nothing is shared.
#ifndef QV_ELEMENT_FRESHDECODE_H
#define QV_ELEMENT_FRESHDECODE_H

#include <atomic>

class Context;

class FreshDecode {
 public:
  explicit FreshDecode(const Context* record) : outer_(current()) { current() = record; }
  ~FreshDecode() { current() = outer_; }
  FreshDecode(const FreshDecode&) = delete;
  FreshDecode& operator=(const FreshDecode&) = delete;

  // Whether record is the one this thread marked last (always false while the in-place
  // decode is turned off for a test).
  static bool isFresh(const Context* record) {
    return record != nullptr && current() == record && enabled().load(std::memory_order_relaxed);
  }

  // For testing: turns the in-place decode off (false) or on again, for every thread, so a
  // test can set its result against the generic store's.
  static void TEST_setEnabled(bool on) { enabled().store(on, std::memory_order_relaxed); }

 private:
  static const Context*& current() {
    static thread_local const Context* marked = nullptr;
    return marked;
  }
  static std::atomic<bool>& enabled() {
    static std::atomic<bool> on{true};
    return on;
  }

  const Context* outer_;
};

#endif

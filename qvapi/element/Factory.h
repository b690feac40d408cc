// The registry Context::allocate_context uses to build a decoded record: one allocation
// function per sub_type. The data-model classes register their own; a program registers its
// subclasses over them at start-up (the negotiator's machine, the schedd's job), so every
// record decoded in that program is of the program's class.
//
// Thread safety: thread-safe. Register before the threads that decode start.
#ifndef QV_ELEMENT_FACTORY_H
#define QV_ELEMENT_FACTORY_H

class Context;

class Factory {
 public:
  using AllocFn = Context* (*)();
  static constexpr int kMaxSubType = 256;

  // Makes fn the builder of subType (null removes it). Returns the builder it replaced (null
  // when none), so a test can put it back. A sub_type outside 0..kMaxSubType-1 is refused
  // with null and nothing changes.
  static AllocFn registerAlloc(int subType, AllocFn fn);
  static AllocFn allocator(int subType);
  // A new record from subType's builder, or null when none is registered.
  static Context* allocate(int subType);
};

#endif

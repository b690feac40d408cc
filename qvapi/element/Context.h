// Context: a record of the data model — routable by specification numbers, reference
// counted, optionally locked, with named attributes.
//
// Wire form (generic): int 17, int sub_type(), then one {int spec, payload} pair per
// attribute, then int 0. A payload is one element, except spec 4002 (a named attribute:
// string element name, then the value element) and 5001 (a context list's elements).
// encode() writes the pairs the route class of the stream's route word and the running
// transaction allow; decode(spec) stores a pair the class knows and skips one it does not,
// so an older reader accepts a newer writer's records.
//
// Lifetime: created with count 0; whoever keeps a pointer takes a reference (get_ref), the
// last rel_ref deletes the context. deallocate() does nothing, so code treating a context
// as a plain element never frees it.
//
// Thread safety: the reference count is thread-safe (under the reference lock). Everything
// else needs external locking: the context lock (contextLock/contextReadLock/contextUnLock,
// no-ops here) is what classes with real locks override.
#ifndef QV_ELEMENT_CONTEXT_H
#define QV_ELEMENT_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/string.h"
#include "qvapi/element/Element.h"
#include "qvapi/element/Spec.h"
#include "qvapi/thread/Semaphore.h"

class NameRef;

class Context : public Element {
 public:
  Context();
  ~Context() override;

  int type() const override { return QV_CONTEXT; }
  int sub_type() const override { return QV_CONTEXT; }
  void deallocate() override {}

  // Encode: 17, sub_type(), encode(), 0. Decode: reads and checks 17 and the sub_type, then
  // the pairs (routeBody).
  int route(QvStream& s) override;
  // Encode: encode() then 0. Decode: decode(spec) per pair until 0, then verify_content().
  int routeBody(QvStream& s) override;

  virtual void clear() {}
  // Writes the pairs: the class's rows the route class and the running transaction allow
  // (each by route_variable), then the named attributes. 1 ok, 0 failed.
  virtual int encode(QvStream& s);
  // Reads the payload of one pair: a spec the class knows goes to insert(); 4002 becomes a
  // named attribute; anything else is skipped. 1 ok, 0 the stream failed.
  virtual int decode(int spec, QvStream& s);

  // The element for attribute spec, or null. A simple element is new (the caller frees it
  // with deallocate()); a contained context is the record's own (deallocate() leaves it).
  virtual Element* fetch(int spec);
  // The named attribute, still the context's; null when there is none.
  virtual Element* fetch(const char* name);
  // Stores value (do_insert), then deallocates it. Returns do_insert's result: >= 0 stored or
  // ignored, < 0 the value was refused (decode then fails).
  virtual int insert(int spec, Element* value);
  // Stores what value holds into attribute spec; value stays the caller's. Default: ignores
  // it (0).
  virtual int do_insert(int spec, Element* value);
  virtual int verify_content() { return 1; }
  virtual void do_init() {}
  // The fixed-layout form; a plain context sends nothing.
  virtual int routeFastPath(QvStream& /*s*/) { return 1; }
  virtual int fetch_reference(NameRef* /*ref*/) { return 0; }

  // Reference counting; each returns the new count. rel_ref below 0 is fatal (qvexcept); at 0
  // the context deletes itself. label names the caller in the traces of traced classes.
  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  // The count, read without the lock (for traces).
  virtual int display_ref() const { return count_.load(std::memory_order_relaxed) & kCountMask; }

  virtual void contextLock() {}
  virtual void contextReadLock() {}
  virtual void contextUnLock() {}

  // The rows encode() walks, base class first; default: the specs.def rows owned by
  // sub_type().
  virtual const std::vector<const SpecRow*>& routeRows() const;
  // Whether decode() stores spec (default: spec is one of routeRows() and not a list
  // control number).
  virtual bool knowsSpecification(int spec) const;

  // Writes spec and fetch(spec)'s element, then deallocates the element. A null element or a
  // failed route is logged and fails (0); 1 ok.
  int route_variable(QvStream& s, int spec);

  // Sets a named attribute, taking ownership of e (a context: one reference); replaces (and
  // frees) an earlier value of the same name. Returns 0, or -1 for a null name or element.
  int addAttribute(const char* name, Element* e);
  int attributeCount() const;
  // The named attributes of one record, kept out of it (Context.cpp).
  struct Attributes;

  // A new, empty record of a sub_type, of the class the program registered for it (see
  // Factory.h); null for a sub_type nobody registered.
  static Context* allocate_context(int subType);

 protected:
  // The counting of get_ref/rel_ref plus the fixed reference trace, for the traced classes:
  // "+REF(<tag>): <name>: count incremented to <n>, label <label>.\n" and the "-REF" form.
  // The trace prints when debugMask is on (for machines: D_REFCOUNT and D_MACHINE both, the
  // line itself under D_ALWAYS). When the trace prints, name is copied before the count
  // changes, so a release that deletes the object still names it; untraced, nothing is copied.
  int tracedGetRef(const char* tag, const string& name, const char* label, bool machine);
  int tracedRelRef(const char* tag, const string& name, const char* label, bool machine);

 private:
  // The word below holds the reference count and, in one high bit, whether the record has
  // named attributes. Those are kept in a table beside the records rather than behind a
  // pointer of each: most records never have one, and a queued job holds some thirty
  // records, most of them embedded (seventeen limits in its step variables alone).
  static constexpr int kHasAttributes = 1 << 30;
  static constexpr int kCountMask = kHasAttributes - 1;

  // Changes the count under the reference lock; returns the new count.
  int changeCount(int delta);
  void clearAttributes();
  // This record's named attributes; null while there is none.
  Attributes* attributes() const;

  // Last: a subclass's first int member can take the padding after it.
  std::atomic<int> count_{0};
};

#endif

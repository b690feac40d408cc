#include "qvapi/element/Context.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "qvapi/base/qvexcept.h"
#include "qvapi/element/RouteFilter.h"
#include "qvapi/element/Skip.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"

namespace {
// The message masks of the routing failures: always printed, no header, catalogued.
constexpr uint64_t kRouteMessageMask = D_ALWAYS | D_NOHEADER | D_NLS;
}  // namespace

struct Context::Attributes {
  std::vector<string> names;
  std::vector<Element*> values;  // owned, parallel to names
};

namespace {

// The named attributes of every record that has some, by record. The table's lock guards
// only the table itself: what an entry holds is guarded as the record's other fields are.
struct AttributeTable {
  std::mutex lock;
  std::unordered_map<const Context*, std::unique_ptr<Context::Attributes>> byRecord;
};

AttributeTable& attributeTable() {
  // Never destroyed: records can outlive the static objects at program exit.
  static AttributeTable* table = new AttributeTable;
  return *table;
}

}  // namespace

Context::Context() = default;

Context::~Context() { clearAttributes(); }

Context::Attributes* Context::attributes() const {
  if ((count_.load(std::memory_order_acquire) & kHasAttributes) == 0) return nullptr;
  AttributeTable& t = attributeTable();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.byRecord.find(this);
  return it == t.byRecord.end() ? nullptr : it->second.get();
}

int Context::attributeCount() const {
  Attributes* a = attributes();
  return a == nullptr ? 0 : static_cast<int>(a->names.size());
}

void Context::clearAttributes() {
  if ((count_.load(std::memory_order_acquire) & kHasAttributes) == 0) return;
  std::unique_ptr<Attributes> gone;
  {
    AttributeTable& t = attributeTable();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.byRecord.find(this);
    if (it != t.byRecord.end()) {
      gone = std::move(it->second);
      t.byRecord.erase(it);
    }
  }
  count_.fetch_and(~kHasAttributes, std::memory_order_acq_rel);
  if (gone == nullptr) return;
  // Outside the table's lock: a released record may give back attributes of its own.
  for (Element* e : gone->values) {
    if (e->type() == QV_CONTEXT) {
      static_cast<Context*>(e)->rel_ref(__PRETTY_FUNCTION__);
    } else {
      e->deallocate();
    }
  }
}

int Context::route(QvStream& s) {
  int t = QV_CONTEXT;
  int sub = sub_type();
  if (!s.route(t) || !s.route(sub)) return 0;
  if (s.decoding() && (t != QV_CONTEXT || sub != sub_type())) {
    dprintfx(D_XDR, "%s: expected a %s (17/%d), read %d/%d\n", __PRETTY_FUNCTION__, type_name(), sub_type(), t, sub);
    return 0;
  }
  return routeBody(s);
}

int Context::routeBody(QvStream& s) {
  if (s.encoding()) {
    int end = QV_SPEC_END;
    return encode(s) && s.route(end);
  }
  if (!s.decoding()) return 1;
  for (;;) {
    int spec = 0;
    if (!s.route(spec)) return 0;
    if (spec == QV_SPEC_END) break;
    if (!decode(spec, s)) return 0;
  }
  return verify_content();
}

int Context::encode(QvStream& s) {
  const RouteClass rc = Spec::routeClassOf(static_cast<int>(s.routeWord()));
  RouteFilter* filter = route_hooks::currentFilter();
  for (const SpecRow* row : routeRows()) {
    if (!Spec::flagsAllow(row->flags, rc)) continue;
    if (filter != nullptr && !filter->allowsSpecification(row->number)) continue;
    if (filter != nullptr) {
      // A contained record the transaction does not want is left out with its number.
      Element* e = fetch(row->number);
      if (e != nullptr) {
        const bool wanted = e->type() != QV_CONTEXT || filter->enableRoute(e);
        e->deallocate();
        if (!wanted) continue;
      }
    }
    if (!route_variable(s, row->number)) return 0;
  }
  Attributes* attrs = attributes();
  for (size_t i = 0; attrs != nullptr && i < attrs->names.size(); i++) {
    int spec = QV_SPEC_NAMED_ATTRIBUTE;
    StringElement name(attrs->names[i]);
    if (!s.route(spec) || !name.route(s) || !attrs->values[i]->route(s)) {
      dprintfx(kRouteMessageMask, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", qvexcept_program(),
               attrs->names[i].c_str(), static_cast<long>(spec), __PRETTY_FUNCTION__);
      return 0;
    }
  }
  return 1;
}

int Context::decode(int spec, QvStream& s) {
  if (spec == QV_SPEC_NAMED_ATTRIBUTE) {
    const ElementPtr name = Element::route_decode(s);
    if (name == nullptr || name->type() != QV_STRING) return 0;
    ElementPtr value = Element::route_decode(s);
    if (value == nullptr) return 0;
    string text;
    name->to_string(text);
    addAttribute(text.c_str(), value.release());  // the attributes hold it from here
    return 1;
  }
  if (!knowsSpecification(spec)) {
    dprintfx(D_XDR, "%s: %s skips unknown specification %s(%d)\n", __PRETTY_FUNCTION__, type_name(),
             specification_name(spec), spec);
    return Skip::payload(s, spec);
  }
  ElementPtr decoded = Element::route_decode(s);
  if (decoded == nullptr) {
    dprintfx(kRouteMessageMask, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", qvexcept_program(),
             specification_name(spec), static_cast<long>(spec), __PRETTY_FUNCTION__);
    return 0;
  }
  // insert() takes the value over: it frees a simple one; a record lives by its references.
  Element* value = decoded.release();
  const bool isContext = value->type() == QV_CONTEXT;
  Context* held = isContext ? static_cast<Context*>(value) : nullptr;
  // A decoded record is held while insert() runs, so a class that does not keep it frees it.
  if (held) held->get_ref(__PRETTY_FUNCTION__);
  int rc = insert(spec, value);
  if (held) held->rel_ref(__PRETTY_FUNCTION__);
  if (rc < 0) {
    dprintfx(D_XDR, "%s: %s refused the value of specification %s(%d)\n", __PRETTY_FUNCTION__, type_name(),
             specification_name(spec), spec);
    return 0;
  }
  return 1;
}

Element* Context::fetch(int) { return nullptr; }

Element* Context::fetch(const char* name) {
  Attributes* attrs = name == nullptr ? nullptr : attributes();
  if (attrs == nullptr) return nullptr;
  for (size_t i = 0; i < attrs->names.size(); i++) {
    if (attrs->names[i] == name) return attrs->values[i];
  }
  return nullptr;
}

int Context::insert(int spec, Element* value) {
  int rc = do_insert(spec, value);
  if (value != nullptr) value->deallocate();
  return rc;
}

int Context::do_insert(int, Element*) { return 0; }

// Atomic, never a lock: a count taken while some other lock is held must not give up and
// wait for thread control (two threads would then hold each other's lock).
// The attributes bit rides along; a release below 0 (fatal to the caller) is undone first, so
// the word keeps that bit for the record's destructor.
int Context::changeCount(int delta) {
  const int n = (count_.fetch_add(delta) & kCountMask) + delta;
  if (n < 0) count_.fetch_sub(delta);
  return n;
}

int Context::get_ref(const char*) { return changeCount(1); }

int Context::rel_ref(const char*) {
  int n = changeCount(-1);
  if (n < 0) qvexcept("reference count below 0", __FILE__, __LINE__);
  if (n == 0) delete this;
  return n;
}

namespace {

bool refTraceOn(bool machine) {
  if (machine) return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE);
  return dprintf_flag_is_set(D_REFCOUNT);
}

}  // namespace

int Context::tracedGetRef(const char* tag, const string& name, const char* label, bool machine) {
  // The name is copied before the count changes, and only for a trace: once it has changed,
  // another thread's release may delete the record and its name.
  const bool traced = refTraceOn(machine);
  const string kept = traced ? name : string();
  int n = changeCount(1);
  if (traced) {
    dprintfx(machine ? D_ALWAYS : D_REFCOUNT, "+REF(%s): %s: count incremented to %d, label %s.\n", tag, kept.c_str(),
             n, label ? label : "NULL");
  }
  return n;
}

int Context::tracedRelRef(const char* tag, const string& name, const char* label, bool machine) {
  const bool traced = refTraceOn(machine);
  const string kept = traced ? name : string();
  int n = changeCount(-1);
  if (traced) {
    dprintfx(machine ? D_ALWAYS : D_REFCOUNT, "-REF(%s): %s: count decremented to %d, label %s.\n", tag, kept.c_str(),
             n, label ? label : "NULL");
  }
  if (n < 0) qvexcept("reference count below 0", __FILE__, __LINE__);
  if (n == 0) delete this;
  return n;
}

const std::vector<const SpecRow*>& Context::routeRows() const { return Spec::rowsOf(sub_type()); }

bool Context::knowsSpecification(int spec) const {
  for (const SpecRow* row : routeRows()) {
    if (row->number == spec) return (row->flags & SPEC_CONTROL) == 0;
  }
  return false;
}

int Context::route_variable(QvStream& s, int spec) {
  Element* e = fetch(spec);
  if (e == nullptr) {
    dprintfx(kRouteMessageMask, 31, 4,
             "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n", qvexcept_program(),
             type_name(), specification_name(spec), static_cast<long>(spec));
    return 0;
  }
  int number = spec;
  int ok = s.route(number) && e->route(s);
  e->deallocate();
  if (!ok) {
    dprintfx(kRouteMessageMask, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", qvexcept_program(),
             specification_name(spec), static_cast<long>(spec), __PRETTY_FUNCTION__);
    return 0;
  }
  dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", qvexcept_program(), specification_name(spec), static_cast<long>(spec),
           __PRETTY_FUNCTION__);
  return 1;
}

int Context::addAttribute(const char* name, Element* e) {
  if (name == nullptr || e == nullptr) return -1;
  if (e->type() == QV_CONTEXT) static_cast<Context*>(e)->get_ref(__PRETTY_FUNCTION__);
  Attributes* attrs = attributes();
  if (attrs == nullptr) {
    auto made = std::make_unique<Attributes>();
    attrs = made.get();
    AttributeTable& t = attributeTable();
    std::lock_guard<std::mutex> g(t.lock);
    t.byRecord[this] = std::move(made);
    count_.fetch_or(kHasAttributes, std::memory_order_acq_rel);
  }
  for (size_t i = 0; i < attrs->names.size(); i++) {
    if (attrs->names[i] == name) {
      Element* old = attrs->values[i];
      attrs->values[i] = e;
      if (old->type() == QV_CONTEXT) {
        static_cast<Context*>(old)->rel_ref(__PRETTY_FUNCTION__);
      } else {
        old->deallocate();
      }
      return 0;
    }
  }
  attrs->names.push_back(string(name));
  attrs->values.push_back(e);
  return 0;
}

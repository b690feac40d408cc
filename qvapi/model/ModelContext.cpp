#include "qvapi/model/ModelContext.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <memory>
#include <shared_mutex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "qvapi/base/qvexcept.h"
#include "qvapi/element/FreshDecode.h"
#include "qvapi/element/RouteFilter.h"
#include "qvapi/element/Skip.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/FilterAnswers.h"
#include "qvapi/stream/QvStream.h"

namespace {

// While set, routeRows() answers no rows, so Context::encode writes only the named
// attributes after this class's own walk. A depth, per thread: named attributes may hold
// records that do the same.
thread_local int tl_attributesOnly = 0;

constexpr uint64_t kRouteMessageMask = D_ALWAYS | D_NOHEADER | D_NLS;

// Registered at start-up, so a decode finds the model's builders even before any record of
// a class was made here.
const bool g_registered = (model_register_allocators(), true);

// Makes the element fetch(spec) answers for an attribute while the walk of the
// attributes is on it (a class may visit a value it holds only for the visit): a new
// simple element or array, the contained record itself, or null for an absent one. The
// subclass says where the element of a visited number goes (null: not wanted, or wanted
// and already taken, since the first attribute visited with a number is the one).
class FetchVisitor : public FieldVisitor {
 public:
  bool writes() const override { return false; }
  void field(int spec, int& v) override {
    if (Element** at = hit(spec)) *at = Element::allocate_int(v);
  }
  void field(int spec, int64_t& v) override {
    if (Element** at = hit(spec)) *at = Element::allocate_int64(v);
  }
  void field(int spec, double& v) override {
    if (Element** at = hit(spec)) *at = Element::allocate_float(v);
  }
  void field(int spec, string& v) override {
    if (Element** at = hit(spec)) *at = Element::allocate_string(v);
  }
  void field(int spec, std::vector<string>& v) override {
    if (Element** at = hit(spec)) *at = Element::allocate_array(QV_STRING, v);
  }
  void field(int spec, std::vector<int>& v) override {
    if (Element** at = hit(spec)) *at = Element::allocate_array(QV_INTEGER, v);
  }
  void field(int spec, std::vector<int64_t>& v) override {
    if (Element** at = hit(spec)) *at = Element::allocate_array(QV_INT64, v);
  }
  void embedded(int spec, ModelContext& r) override {
    if (Element** at = hit(spec)) *at = &r;
  }
  void ref(int spec, RefSlot& slot) override {
    if (Element** at = hit(spec)) *at = slot.context();
  }
  void list(int spec, RecordListBase& l) override {
    Element** at = hit(spec);
    if (at == nullptr) return;
    auto* a = static_cast<ArrayElement*>(Element::allocate_array(QV_CONTEXT));
    for (int i = 0; i < l.count(); i++) a->append(l.contextAt(i));
    *at = a;
  }

 protected:
  virtual Element** hit(int spec) = 0;
};

// fetch(spec): one number.
class FetchOne : public FetchVisitor {
 public:
  explicit FetchOne(int spec) : spec_(spec) {}
  Element* out = nullptr;

 private:
  Element** hit(int spec) override {
    if (spec != spec_ || found_) return nullptr;
    found_ = true;
    return &out;
  }
  int spec_;
  bool found_ = false;
};

// Every number a routing sends, in one walk. The elements stay the visitor's.
class FetchMany : public FetchVisitor {
 public:
  // wanted: sorted, without repeats.
  explicit FetchMany(std::vector<int> wanted)
      : wanted_(std::move(wanted)), out_(wanted_.size()), taken_(wanted_.size()) {}
  ~FetchMany() override {
    for (Element* e : out_)
      if (e != nullptr) e->deallocate();  // a contained record's deallocate() frees nothing
  }
  FetchMany(const FetchMany&) = delete;
  FetchMany& operator=(const FetchMany&) = delete;

  // The element of a wanted number; null when absent or never visited.
  Element* of(int spec) const {
    const int i = slot(spec);
    return i < 0 ? nullptr : out_[static_cast<size_t>(i)];
  }

 private:
  int slot(int spec) const {
    auto it = std::lower_bound(wanted_.begin(), wanted_.end(), spec);
    return it == wanted_.end() || *it != spec ? -1 : static_cast<int>(it - wanted_.begin());
  }
  Element** hit(int spec) override {
    const int i = slot(spec);
    if (i < 0 || taken_[static_cast<size_t>(i)]) return nullptr;
    taken_[static_cast<size_t>(i)] = true;
    return &out_[static_cast<size_t>(i)];
  }

  std::vector<int> wanted_;
  std::vector<Element*> out_;
  std::vector<bool> taken_;
};

// Every number an encode sends, in one walk. A simple value (int, 64-bit int, float, text)
// is copied into its slot and written in its element's wire form (its type code, then the
// value) with no element made for it; arrays and records are fetched as FetchMany does. The
// slots are the visitor's.
class EncodeFetch : public FieldVisitor {
 public:
  // wanted: sorted, without repeats; allowed (null: all), by position in wanted: the numbers
  // to fetch. Both must outlive the visitor.
  EncodeFetch(const std::vector<int>& wanted, const std::vector<char>* allowed)
      : wanted_(wanted), allowed_(allowed), slots_(wanted.size()) {}
  ~EncodeFetch() override {
    for (Slot& slot : slots_)
      if (slot.kind == Slot::ELEMENT && slot.e != nullptr) slot.e->deallocate();  // a record's frees nothing
  }
  EncodeFetch(const EncodeFetch&) = delete;
  EncodeFetch& operator=(const EncodeFetch&) = delete;

  bool writes() const override { return false; }
  void field(int spec, int& v) override {
    if (Slot* at = hit(spec)) at->setNumber(Slot::INT, QV_INTEGER).i = v;
  }
  void field(int spec, int64_t& v) override {
    if (Slot* at = hit(spec)) at->setNumber(Slot::INT64, QV_INT64).l = v;
  }
  void field(int spec, double& v) override {
    if (Slot* at = hit(spec)) at->setNumber(Slot::FLOAT, QV_FLOAT).d = v;
  }
  void field(int spec, string& v) override {
    if (Slot* at = hit(spec)) {
      at->setNumber(Slot::TEXT, QV_STRING);
      at->text = v;
    }
  }
  void field(int spec, std::vector<string>& v) override {
    element(spec, [&] { return Element::allocate_array(QV_STRING, v); });
  }
  void field(int spec, std::vector<int>& v) override {
    element(spec, [&] { return Element::allocate_array(QV_INTEGER, v); });
  }
  void field(int spec, std::vector<int64_t>& v) override {
    element(spec, [&] { return Element::allocate_array(QV_INT64, v); });
  }
  void embedded(int spec, ModelContext& r) override {
    element(spec, [&] { return static_cast<Element*>(&r); });
  }
  void ref(int spec, RefSlot& slot) override {
    element(spec, [&] { return static_cast<Element*>(slot.context()); });
  }
  void list(int spec, RecordListBase& l) override {
    element(spec, [&] {
      auto* a = static_cast<ArrayElement*>(Element::allocate_array(QV_CONTEXT));
      for (int i = 0; i < l.count(); i++) a->append(l.contextAt(i));
      return static_cast<Element*>(a);
    });
  }

  // By position in wanted: whether the number has a value to send (visited, and not an absent
  // record).
  bool present(size_t k) const {
    const Slot& at = slots_[k];
    return at.kind != Slot::NONE && (at.kind != Slot::ELEMENT || at.e != nullptr);
  }
  // The element of the number at k when it was fetched as one (an array or a record).
  Element* element(size_t k) const { return slots_[k].kind == Slot::ELEMENT ? slots_[k].e : nullptr; }
  // Writes the present value at k as its element's route() writes it.
  int routeValue(size_t k, QvStream& s) {
    Slot* at = &slots_[k];
    if (at->kind == Slot::ELEMENT) return at->e->route(s);
    if (!s.route(at->code)) return 0;
    switch (at->kind) {
      case Slot::INT: return s.route(at->i);
      case Slot::INT64: return s.route(at->l);
      case Slot::FLOAT: return s.route(at->d);
      default: return s.route(at->text);
    }
  }

 private:
  struct Slot {
    enum Kind { NONE, INT, INT64, FLOAT, TEXT, ELEMENT };
    Kind kind = NONE;
    int code = 0;
    union {
      int i;
      int64_t l;
      double d;
    };
    string text;
    Element* e = nullptr;
    Slot() : l(0) {}
    Slot& setNumber(Kind k, int typeCode) {
      kind = k;
      code = typeCode;
      return *this;
    }
  };

  // The slot of a wanted (and allowed) number not visited yet (the first attribute visited
  // with a number is the one), else null.
  Slot* hit(int spec) {
    auto it = std::lower_bound(wanted_.begin(), wanted_.end(), spec);
    if (it == wanted_.end() || *it != spec) return nullptr;
    const size_t k = static_cast<size_t>(it - wanted_.begin());
    if (allowed_ != nullptr && !(*allowed_)[k]) return nullptr;
    Slot* at = &slots_[k];
    return at->kind != Slot::NONE ? nullptr : at;
  }
  template <class Make>
  void element(int spec, Make&& make) {
    if (Slot* at = hit(spec)) {
      at->kind = Slot::ELEMENT;
      at->e = make();
    }
  }

  const std::vector<int>& wanted_;
  const std::vector<char>* allowed_;
  std::vector<Slot> slots_;
};

// What an encode sends of a class under one route class before any data filter: which rows,
// and the numbers its walk of the attributes fetches. The same for every record of the class,
// so it is worked out once per thread.
struct EncodePlan {
  std::vector<char> sending;    // by row: the route class lets it go
  std::vector<int> slotOfRow;   // by row: its number's position in wanted; -1 for a number
                                // the class fetches itself (or a row not sent)
  std::vector<int> wanted;      // sorted, without repeats
  std::vector<char> keyNumber;  // by position in wanted: some row of the number is a key row
};

class StoreVisitor : public FieldVisitor {
 public:
  StoreVisitor(int spec, Element* value) : spec_(spec), value_(value) {}
  int rc = 0;  // 0 not found, 1 stored, -1 refused

  void field(int spec, int& v) override {
    if (hit(spec)) rc = value_->to_int(v) ? 1 : -1;
  }
  void field(int spec, int64_t& v) override {
    if (hit(spec)) rc = value_->to_int64(v) ? 1 : -1;
  }
  void field(int spec, double& v) override {
    if (hit(spec)) rc = value_->to_float(v) ? 1 : -1;
  }
  void field(int spec, string& v) override {
    if (!hit(spec)) return;
    if (value_->type() != QV_STRING) {
      rc = -1;
      return;
    }
    // A decoded value is the batch's alone and freed after the store: its text moves.
    if (taking_)
      static_cast<StringElement*>(value_)->takeValue(v);
    else
      value_->to_string(v);
    rc = 1;
  }
  // Lets the store take the text of a string value instead of copying it.
  void takeFromValue() { taking_ = true; }
  void field(int spec, std::vector<string>& v) override { values(spec, v); }
  void field(int spec, std::vector<int>& v) override { values(spec, v); }
  void field(int spec, std::vector<int64_t>& v) override { values(spec, v); }
  void embedded(int spec, ModelContext& r) override {
    if (!hit(spec)) return;
    auto* m = dynamic_cast<ModelContext*>(value_);
    rc = (m != nullptr && m != &r && m->sub_type() == r.sub_type()) ? r.assignFrom(*m) : -1;
    if (m == &r) rc = 1;
  }
  void ref(int spec, RefSlot& slot) override {
    if (!hit(spec)) return;
    rc = value_->type() == QV_CONTEXT && slot.setContext(static_cast<Context*>(value_)) == 0 ? 1 : -1;
  }
  void list(int spec, RecordListBase& l) override {
    if (!hit(spec)) return;
    auto* a = dynamic_cast<ArrayElement*>(value_);
    if (a == nullptr || (a->itemType() != QV_CONTEXT && a->count() > 0)) {
      rc = -1;
      return;
    }
    // Every item must suit the list before anything changes, so a bad value loses nothing.
    for (int i = 0; i < a->count(); i++) {
      if (a->item(i)->type() != QV_CONTEXT) {
        rc = -1;
        return;
      }
    }
    std::vector<Context*> keep;
    for (int i = 0; i < a->count(); i++) keep.push_back(static_cast<Context*>(a->item(i)));
    for (Context* c : keep) c->get_ref(__PRETTY_FUNCTION__);
    l.clear();
    rc = 1;
    for (Context* c : keep) {
      if (l.appendContext(c) < 0) rc = -1;
    }
    for (Context* c : keep) c->rel_ref(__PRETTY_FUNCTION__);
  }

 private:
  template <class V>
  void values(int spec, V& v) {
    if (!hit(spec)) return;
    auto* a = dynamic_cast<ArrayElement*>(value_);
    V tmp;
    if (a == nullptr || a->to_values(tmp) < 0) {
      rc = -1;
      return;
    }
    v.swap(tmp);
    rc = 1;
  }
  bool hit(int spec) {
    if (spec != spec_ || found_) return false;
    found_ = true;
    return true;
  }
  int spec_;
  Element* value_;
  bool found_ = false;
  bool taking_ = false;
};

// The values of one decoded record, stored in one walk of its attributes once every pair is
// read (a store per pair would walk them all again for each). Each value goes where
// StoreVisitor would put it: the first attribute visited with its number; values repeated
// for a number are stored there in the order they came.
class StoreMany : public FieldVisitor {
 public:
  struct Pending {
    int spec;
    Element* value;      // the batch's: a contained record holds one reference
    int rc;              // as StoreVisitor's
    bool taken = false;  // stored (or refused) at its attribute
    // The value is the record's own member, decoded straight into it: the store has
    // nothing to copy, and the batch holds no reference on it.
    bool inPlace = false;
  };
  // pending: in arrival order; sorted here by number, keeping that order within a number
  // (an encoder sends its rows in number order, so most come sorted already).
  explicit StoreMany(std::vector<Pending>& pending) : pending_(pending) {
    auto byNumber = [](const Pending& a, const Pending& b) { return a.spec < b.spec; };
    if (!std::is_sorted(pending_.begin(), pending_.end(), byNumber))
      std::stable_sort(pending_.begin(), pending_.end(), byNumber);
  }

  void field(int spec, int& v) override {
    each(spec, [&](StoreVisitor& one) { one.field(spec, v); });
  }
  void field(int spec, int64_t& v) override {
    each(spec, [&](StoreVisitor& one) { one.field(spec, v); });
  }
  void field(int spec, double& v) override {
    each(spec, [&](StoreVisitor& one) { one.field(spec, v); });
  }
  void field(int spec, string& v) override {
    each(spec, [&](StoreVisitor& one) { one.field(spec, v); });
  }
  void field(int spec, std::vector<string>& v) override {
    each(spec, [&](StoreVisitor& one) { one.field(spec, v); });
  }
  void field(int spec, std::vector<int>& v) override {
    each(spec, [&](StoreVisitor& one) { one.field(spec, v); });
  }
  void field(int spec, std::vector<int64_t>& v) override {
    each(spec, [&](StoreVisitor& one) { one.field(spec, v); });
  }
  void embedded(int spec, ModelContext& r) override {
    each(spec, [&](StoreVisitor& one) { one.embedded(spec, r); });
  }
  void ref(int spec, RefSlot& slot) override {
    each(spec, [&](StoreVisitor& one) { one.ref(spec, slot); });
  }
  void list(int spec, RecordListBase& l) override {
    each(spec, [&](StoreVisitor& one) { one.list(spec, l); });
  }

 private:
  template <class Store>
  void each(int spec, Store&& store) {
    auto at =
        std::lower_bound(pending_.begin(), pending_.end(), spec, [](const Pending& p, int n) { return p.spec < n; });
    const size_t first = static_cast<size_t>(at - pending_.begin());
    if (at == pending_.end() || at->spec != spec || at->taken) return;
    for (size_t i = first; i < pending_.size() && pending_[i].spec == spec; i++) {
      pending_[i].taken = true;
      StoreVisitor one(spec, pending_[i].value);
      one.takeFromValue();
      store(one);
      pending_[i].rc = one.rc;
    }
  }

  std::vector<Pending>& pending_;
};

// The numbers decode() stores for a rows vector (its rows less the list control numbers),
// as a table indexed by the number: a class's numbers lie close together, and the look-up
// runs for every pair decoded.
class StoredNumbers {
 public:
  // keys: the numbers among them whose first row is a key row (MODEL_KEY).
  StoredNumbers(const std::vector<int>& numbers, const std::vector<int>& keys) {
    if (numbers.empty()) return;
    const auto [lo, hi] = std::minmax_element(numbers.begin(), numbers.end());
    low_ = *lo;
    if (static_cast<int64_t>(*hi) - low_ >= kLargestSpan) {
      sorted_ = numbers;
      std::sort(sorted_.begin(), sorted_.end());
      sortedKeys_ = keys;
      std::sort(sortedKeys_.begin(), sortedKeys_.end());
      return;
    }
    present_.assign(static_cast<size_t>(*hi - low_) + 1, 0);
    for (int n : numbers) present_[static_cast<size_t>(n - low_)] = 1;
    for (int n : keys) present_[static_cast<size_t>(n - low_)] = 2;
  }
  bool contains(int spec) const { return mark(spec) != 0; }
  bool isKey(int spec) const { return mark(spec) == 2; }

 private:
  // 0 not stored, 1 stored, 2 stored and a key.
  int mark(int spec) const {
    if (!sorted_.empty()) {
      if (!std::binary_search(sorted_.begin(), sorted_.end(), spec)) return 0;
      return std::binary_search(sortedKeys_.begin(), sortedKeys_.end(), spec) ? 2 : 1;
    }
    const int64_t i = int64_t{spec} - low_;
    return i >= 0 && i < static_cast<int64_t>(present_.size()) ? present_[static_cast<size_t>(i)] : 0;
  }

  // Wider classes (none today) keep a sorted list instead of a table that large.
  static constexpr int64_t kLargestSpan = 1 << 16;
  int low_ = 0;
  std::vector<unsigned char> present_;
  std::vector<int> sorted_, sortedKeys_;
};

// Built once per rows vector: every modelRows() answer is a static vector.
const StoredNumbers& storedNumbers(const std::vector<const SpecRow*>& rows) {
  static std::shared_mutex lock;
  static std::unordered_map<const std::vector<const SpecRow*>*, std::unique_ptr<StoredNumbers>> built;
  // The last table this thread used: a decode asks for the same few classes over and over.
  static thread_local const std::vector<const SpecRow*>* lastRows = nullptr;
  static thread_local const StoredNumbers* lastTable = nullptr;
  if (lastRows == &rows) return *lastTable;
  {
    std::shared_lock<std::shared_mutex> read(lock);
    auto it = built.find(&rows);
    if (it != built.end()) {
      lastRows = &rows;
      lastTable = it->second.get();
      return *lastTable;
    }
  }
  // The first row of a number decides, as a walk of the rows does.
  std::vector<int> numbers, keys;
  std::unordered_set<int> seen;
  for (const SpecRow* row : rows) {
    if (seen.insert(row->number).second && (row->flags & SPEC_CONTROL) == 0) {
      numbers.push_back(row->number);
      if ((row->flags & MODEL_KEY) != 0) keys.push_back(row->number);
    }
  }
  auto table = std::make_unique<StoredNumbers>(numbers, keys);
  std::unique_lock<std::shared_mutex> write(lock);
  auto& slot = built[&rows];
  if (!slot) slot = std::move(table);
  lastRows = &rows;
  lastTable = slot.get();
  return *slot;
}

// Gives back what a pending value holds: the reference on a record, or the element itself.
void releasePending(StoreMany::Pending& p) {
  if (p.inPlace) return;
  if (p.value->type() == QV_CONTEXT) {
    static_cast<Context*>(p.value)->rel_ref(__PRETTY_FUNCTION__);
  } else {
    p.value->deallocate();
  }
}

// Emptied pending vectors of finished batches, kept per thread for the next ones: a listing
// decodes records by the hundred thousand, each with contained records of its own, and a
// fresh vector each time cost an allocation and new pages per record. A few are kept (the
// deepest nesting of contained records), each no larger than a record's pairs.
class PendingSpares {
 public:
  std::vector<StoreMany::Pending> take() {
    if (spares_.empty()) return {};
    std::vector<StoreMany::Pending> v = std::move(spares_.back());
    spares_.pop_back();
    return v;
  }
  void giveBack(std::vector<StoreMany::Pending>&& v) {
    if (spares_.size() >= kKept || v.capacity() > kLargest) return;
    v.clear();
    spares_.push_back(std::move(v));
  }

 private:
  static constexpr size_t kKept = 16;
  static constexpr size_t kLargest = 1024;
  std::vector<std::vector<StoreMany::Pending>> spares_;
};
thread_local PendingSpares tl_spares;

// The embedded records of one record (members by value) among the numbers asked for: for
// each, the attribute that the first visit of its number reaches, as the store's walk would
// (null when that first visit is not an embedded record). With nothing asked for, it
// collects every number whose first visit is an embedded record.
class EmbeddedMembers : public FieldVisitor {
 public:
  struct Member {
    int spec;
    ModelContext* record;  // null: the number's first visit is no embedded record
    bool used = false;     // decoded into already by this batch
  };
  // wanted: sorted; null to collect every embedded number.
  explicit EmbeddedMembers(const std::vector<int>* wanted) : wanted_(wanted) {}

  std::vector<Member> found;

  void field(int spec, int&) override { plain(spec); }
  void field(int spec, int64_t&) override { plain(spec); }
  void field(int spec, double&) override { plain(spec); }
  void field(int spec, string&) override { plain(spec); }
  void field(int spec, std::vector<string>&) override { plain(spec); }
  void field(int spec, std::vector<int>&) override { plain(spec); }
  void field(int spec, std::vector<int64_t>&) override { plain(spec); }
  void embedded(int spec, ModelContext& r) override {
    if (asked(spec) && !seen(spec)) found.push_back({spec, &r});
  }
  void ref(int spec, RefSlot&) override { plain(spec); }
  void list(int spec, RecordListBase&) override { plain(spec); }

 private:
  // A number first visited as anything else is no member, even if an embedded record of
  // that number comes later.
  void plain(int spec) {
    if (wanted_ != nullptr && asked(spec) && !seen(spec)) found.push_back({spec, nullptr});
    if (wanted_ == nullptr) firstPlain_.push_back(spec);
  }
  bool asked(int spec) const {
    if (wanted_ == nullptr) return std::find(firstPlain_.begin(), firstPlain_.end(), spec) == firstPlain_.end();
    // Most of a record's attributes lie outside the span of its embedded numbers.
    if (spec < wanted_->front() || spec > wanted_->back()) return false;
    return std::binary_search(wanted_->begin(), wanted_->end(), spec);
  }
  bool seen(int spec) const {
    for (const Member& m : found)
      if (m.spec == spec) return true;
    return false;
  }

  const std::vector<int>* wanted_;
  std::vector<int> firstPlain_;
};

// The numbers of a class's embedded records, sorted; learnt from the first record of that
// class this thread decodes (a class visits the same attributes in every record). Per
// thread, so the look-up takes no lock; the classes are few.
const std::vector<int>& embeddedNumbers(ModelContext& r) {
  static thread_local std::unordered_map<const std::type_info*, std::vector<int>> byClass;
  const std::type_info* cls = &typeid(r);
  auto it = byClass.find(cls);
  if (it != byClass.end()) return it->second;
  EmbeddedMembers all(nullptr);
  r.visitFields(all);
  std::vector<int> numbers;
  for (const EmbeddedMembers::Member& m : all.found) numbers.push_back(m.spec);
  std::sort(numbers.begin(), numbers.end());
  return byClass.emplace(cls, std::move(numbers)).first->second;
}

// The record whose pairs this thread is decoding, with the values read so far; a record
// decoded inside it (a contained record) stacks its own on top for as long as it is read.
struct DecodeBatch {
  DecodeBatch(ModelContext* r, const StoredNumbers* numbers, bool freshRecord);
  ~DecodeBatch();
  DecodeBatch(const DecodeBatch&) = delete;
  DecodeBatch& operator=(const DecodeBatch&) = delete;
  // Ends the batch on this thread; what is pending stays for the store.
  void close();
  // The member to decode the pair of spec straight into: only in a record made for this
  // decode, only an embedded record's number the record stores, and only its first pair (a
  // number sent again goes through the store, which replaces the member whole, so the last
  // value wins as before). Null otherwise.
  ModelContext* inPlaceTarget(int spec);

  ModelContext* record;
  const StoredNumbers* stored;
  std::vector<StoreMany::Pending> pending;
  DecodeBatch* outer;
  bool open = true;
  // Fresh records only: the class's embedded numbers (null when it has none) and, found
  // on the first pair of one, the members themselves.
  const std::vector<int>* embedded = nullptr;
  std::unique_ptr<EmbeddedMembers> members;
};
thread_local DecodeBatch* tl_batch = nullptr;

// The running ReceiveFilterScope's numbers (sorted), or null.
thread_local const std::vector<int>* tl_receiveKeep = nullptr;

// Whether a reader's receive filter leaves out the pair of spec that the record stores.
bool receiveSkips(const StoredNumbers& stored, int spec) {
  const std::vector<int>* keep = tl_receiveKeep;
  if (keep == nullptr || !stored.contains(spec) || stored.isKey(spec)) return false;
  return !std::binary_search(keep->begin(), keep->end(), spec);
}

DecodeBatch::DecodeBatch(ModelContext* r, const StoredNumbers* numbers, bool freshRecord)
    : record(r), stored(numbers), pending(tl_spares.take()), outer(tl_batch) {
  tl_batch = this;
  if (freshRecord) {
    const std::vector<int>& e = embeddedNumbers(*r);
    if (!e.empty()) embedded = &e;
  }
}

ModelContext* DecodeBatch::inPlaceTarget(int spec) {
  if (embedded == nullptr || !std::binary_search(embedded->begin(), embedded->end(), spec)) return nullptr;
  if (!stored->contains(spec)) return nullptr;
  if (members == nullptr) {
    members = std::make_unique<EmbeddedMembers>(embedded);
    record->visitFields(*members);
  }
  for (EmbeddedMembers::Member& m : members->found) {
    if (m.spec != spec) continue;
    if (m.used || m.record == nullptr) return nullptr;
    m.used = true;
    return m.record;
  }
  return nullptr;
}

DecodeBatch::~DecodeBatch() {
  close();
  for (StoreMany::Pending& p : pending) releasePending(p);
  tl_spares.giveBack(std::move(pending));
}

void DecodeBatch::close() {
  if (!open) return;
  tl_batch = outer;
  open = false;
}

// Reads the pair of spec straight into member, the record's embedded record of that number,
// instead of making a record of its own and copying it in: what the pair leaves out keeps
// what the owner's constructor gave it. The member is marked as pending, stored already.
// (A class whose decode() reads its embedded numbers itself would be passed by: none does.)
int decodeInPlace(DecodeBatch& batch, int spec, ModelContext& member, QvStream& s) {
  Element* into = &member;
  int ok = 0;
  {
    FreshDecode fresh(&member);
    ok = Element::route_decode(s, into);
  }
  if (!ok) {
    dprintfx(kRouteMessageMask, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", qvexcept_program(),
             specification_name(spec), static_cast<long>(spec), __PRETTY_FUNCTION__);
    return 0;
  }
  StoreMany::Pending done{spec, &member, 0};
  done.inPlace = true;
  batch.pending.push_back(done);
  return 1;
}

}  // namespace

ReceiveFilterScope::ReceiveFilterScope(const std::vector<int>* keep) : outer_(tl_receiveKeep) { tl_receiveKeep = keep; }

ReceiveFilterScope::~ReceiveFilterScope() { tl_receiveKeep = outer_; }

ModelContext::ModelContext() { (void)g_registered; }

ModelContext::~ModelContext() = default;

const std::vector<const SpecRow*>& ModelContext::routeRows() const {
  static const std::vector<const SpecRow*> none;
  return tl_attributesOnly > 0 ? none : modelRows();
}

bool ModelContext::knowsSpecification(int spec) const {
  const StoredNumbers* stored =
      tl_batch != nullptr && tl_batch->record == this ? tl_batch->stored : &storedNumbers(modelRows());
  return stored->contains(spec);
}

int ModelContext::routeBody(QvStream& s) {
  if (!s.decoding()) return Context::routeBody(s);
  const std::vector<const SpecRow*>& rows = modelRows();
  DecodeBatch batch(this, &storedNumbers(rows), FreshDecode::isFresh(this));
  batch.pending.reserve(rows.size());
  int ok = 1;
  for (;;) {
    int spec = 0;
    if (!s.route(spec)) {
      ok = 0;
      break;
    }
    if (spec == QV_SPEC_END) break;
    if (receiveSkips(*batch.stored, spec)) {
      if (!Skip::payload(s, spec)) {
        ok = 0;
        break;
      }
      continue;
    }
    ModelContext* member = batch.inPlaceTarget(spec);
    if (!(member != nullptr ? decodeInPlace(batch, spec, *member, s) : decode(spec, s))) {
      ok = 0;
      break;
    }
  }
  batch.close();
  if (ok && !batch.pending.empty()) {
    StoreMany many(batch.pending);
    visitFields(many);
    for (const StoreMany::Pending& p : batch.pending) {
      if (p.rc > 0) afterInsert(p.spec);
      if (p.rc < 0) {
        dprintfx(D_XDR, "%s: %s refused the value of specification %s(%d)\n", __PRETTY_FUNCTION__, type_name(),
                 specification_name(p.spec), p.spec);
        ok = 0;
      }
    }
  }
  return ok ? verify_content() : 0;
}

int ModelContext::insert(int spec, Element* value) {
  if (tl_batch == nullptr || tl_batch->record != this || value == nullptr) return Context::insert(spec, value);
  // Kept until the record's pairs are all read; a record keeps a reference of its own.
  if (value->type() == QV_CONTEXT) static_cast<Context*>(value)->get_ref(__PRETTY_FUNCTION__);
  tl_batch->pending.push_back({spec, value, 0});
  return 1;
}

// A filter's answers for one encode plan: by position in wanted, the numbers to fetch; by row,
// the rows that pass (key rows always do).
struct FilterAnswers {
  std::vector<char> allowed;
  std::vector<char> rowPasses;
};

// The running FilterAnswersScope's answers, by encode plan (the plans live as long as the
// thread).
struct FilterAnswersScope::Memo {
  const RouteFilter* filter;
  std::unordered_map<const void*, FilterAnswers> byPlan;
};

namespace {

thread_local FilterAnswersScope::Memo* tl_filterMemo = nullptr;

void askFilter(const RouteFilter& filter, const EncodePlan& plan, const std::vector<const SpecRow*>& rows,
               FilterAnswers& out) {
  out.allowed.resize(plan.wanted.size());
  for (size_t k = 0; k < plan.wanted.size(); k++)
    out.allowed[k] = plan.keyNumber[k] || filter.allowsSpecification(plan.wanted[k]);
  out.rowPasses.assign(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); i++)
    if (plan.sending[i])
      out.rowPasses[i] = (rows[i]->flags & MODEL_KEY) != 0 || filter.allowsSpecification(rows[i]->number);
}

}  // namespace

FilterAnswersScope::FilterAnswersScope(const RouteFilter* filter) : memo_(new Memo{filter, {}}), outer_(tl_filterMemo) {
  tl_filterMemo = memo_;
}

FilterAnswersScope::~FilterAnswersScope() {
  tl_filterMemo = outer_;
  delete memo_;
}

int ModelContext::encode(QvStream& s) {
  const RouteClass rc = Spec::routeClassOf(static_cast<int>(s.routeWord()));
  RouteFilter* filter = route_hooks::currentFilter();
  const std::vector<const SpecRow*>& rows = modelRows();
  // One walk of the attributes fetches every row to send (a fetch per row would walk them
  // all again for each); a number the class fetches itself is asked of fetch(). The plan
  // depends only on the class (its rows and what it fetches itself) and the route class.
  using PlanKey = std::tuple<const std::type_info*, const void*, int>;
  static thread_local std::map<PlanKey, EncodePlan> tl_plans;
  const PlanKey planKey{&typeid(*this), &rows, static_cast<int>(rc)};
  auto found = tl_plans.find(planKey);
  if (found == tl_plans.end()) {
    EncodePlan made;
    made.sending.assign(rows.size(), 0);
    made.slotOfRow.assign(rows.size(), -1);
    for (size_t i = 0; i < rows.size(); i++) {
      made.sending[i] = Spec::flagsAllow(rows[i]->flags, rc);
      if (made.sending[i] && !fetchesItself(rows[i]->number)) made.wanted.push_back(rows[i]->number);
    }
    std::sort(made.wanted.begin(), made.wanted.end());
    made.wanted.erase(std::unique(made.wanted.begin(), made.wanted.end()), made.wanted.end());
    made.keyNumber.assign(made.wanted.size(), 0);
    for (size_t i = 0; i < rows.size(); i++) {
      auto at = std::lower_bound(made.wanted.begin(), made.wanted.end(), rows[i]->number);
      if (!made.sending[i] || at == made.wanted.end() || *at != rows[i]->number) continue;
      const auto k = static_cast<size_t>(at - made.wanted.begin());
      made.slotOfRow[i] = static_cast<int>(k);
      if ((rows[i]->flags & MODEL_KEY) != 0) made.keyNumber[k] = 1;
    }
    found = tl_plans.emplace(planKey, std::move(made)).first;
  }
  const EncodePlan& plan = found->second;
  // Key rows (MODEL_KEY) pass the data filter; the walk fetches only what may be sent. Under a
  // FilterAnswersScope of this filter the answers are the class's, asked once.
  FilterAnswers own;
  const FilterAnswers* answers = nullptr;
  if (filter != nullptr) {
    if (tl_filterMemo != nullptr && tl_filterMemo->filter == filter) {
      auto [at, made] = tl_filterMemo->byPlan.try_emplace(&plan);
      if (made) askFilter(*filter, plan, rows, at->second);
      answers = &at->second;
    } else {
      askFilter(*filter, plan, rows, own);
      answers = &own;
    }
  }
  EncodeFetch fetched(plan.wanted, answers != nullptr ? &answers->allowed : nullptr);
  visitFields(fetched);
  const bool tracing = dprintf_flag_is_set(D_XDR);
  for (size_t i = 0; i < rows.size(); i++) {
    if (!plan.sending[i]) continue;
    const SpecRow* row = rows[i];
    if (answers != nullptr && !answers->rowPasses[i]) continue;
    int number = row->number;
    int ok = 0;
    if (plan.slotOfRow[i] < 0) {
      Element* e = fetch(row->number);
      if (e == nullptr) continue;  // an absent record: nothing to send
      if (filter != nullptr && e->type() == QV_CONTEXT && !filter->enableRoute(e)) {
        e->deallocate();  // a record's frees nothing
        continue;
      }
      ok = s.route(number) && e->route(s);
      e->deallocate();
    } else {
      const auto k = static_cast<size_t>(plan.slotOfRow[i]);
      if (!fetched.present(k)) continue;  // an absent record: nothing to send
      Element* e = fetched.element(k);
      if (filter != nullptr && e != nullptr && e->type() == QV_CONTEXT && !filter->enableRoute(e)) continue;
      ok = s.route(number) && fetched.routeValue(k, s);
    }
    if (!ok) {
      dprintfx(kRouteMessageMask, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", qvexcept_program(), row->name,
               static_cast<long>(row->number), __PRETTY_FUNCTION__);
      return 0;
    }
    if (tracing)
      dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", qvexcept_program(), row->name, static_cast<long>(row->number),
               __PRETTY_FUNCTION__);
  }
  tl_attributesOnly++;
  const int ok = Context::encode(s);
  tl_attributesOnly--;
  return ok;
}

Element* ModelContext::fetch(int spec) {
  FetchOne v(spec);
  visitFields(v);
  return v.out;
}

int ModelContext::do_insert(int spec, Element* value) {
  if (value == nullptr) return -1;
  StoreVisitor v(spec, value);
  visitFields(v);
  if (v.rc > 0) afterInsert(spec);
  return v.rc;
}

int ModelContext::assignFrom(ModelContext& other) {
  if (other.sub_type() != sub_type()) return -1;
  if (&other == this) return 1;
  // One walk of other's attributes fetches every row and one walk of this record's stores
  // them (a fetch and a store per row would walk both again for each).
  const std::vector<const SpecRow*>& rows = modelRows();
  std::vector<int> wanted;
  wanted.reserve(rows.size());
  for (const SpecRow* row : rows) {
    if (!other.fetchesItself(row->number)) wanted.push_back(row->number);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  FetchMany fetched(std::move(wanted));
  other.visitFields(fetched);
  std::vector<StoreMany::Pending> pending;
  std::vector<Element*> own;  // what other.fetch() made, freed at the end
  pending.reserve(rows.size());
  for (const SpecRow* row : rows) {
    Element* e = nullptr;
    if (other.fetchesItself(row->number)) {
      e = other.fetch(row->number);
      if (e != nullptr) own.push_back(e);
    } else {
      e = fetched.of(row->number);
    }
    if (e != nullptr) pending.push_back({row->number, e, 0});
  }
  int rc = 1;
  if (!pending.empty()) {
    StoreMany many(pending);
    visitFields(many);
    for (const StoreMany::Pending& p : pending) {
      if (p.rc > 0) afterInsert(p.spec);
      if (p.rc < 0) rc = -1;
    }
  }
  for (Element* e : own) e->deallocate();
  return rc;
}

// ModelContext: the base of every record of the job data model. A class lists its
// attributes once, in visitFields(); the generic fetch(spec), do_insert(spec) and encode()
// are built from that list and the model's attribute table (ModelSpec), so the wire form,
// the copy and the decode of a field can never disagree.
//
// Encoding walks the class's rows in number order and writes each one the route class
// allows (store-only rows only to the job-queue store; secret rows never to queries or
// history) and the running query's data filter allows. Key rows (MODEL_KEY: a record's
// identity, a container's contents) pass the data filter, never the route class. A row
// whose record is absent (a null reference) is left out. Named attributes follow.
//
// Contained records are held by one reference each (Ref<T>, RefList<T>); a list travels as
// an array element of contexts. Embedded value records (limits, usages) are copied in on
// decode with assignFrom().
//
// Thread safety: as Context — the reference count is thread-safe; everything else needs
// external locking (the owning job's or step's lock).
#ifndef QV_MODEL_MODELCONTEXT_H
#define QV_MODEL_MODELCONTEXT_H

#include <cstdint>
#include <new>
#include <vector>

#include "lib/string.h"
#include "qvapi/element/Context.h"
#include "qvapi/model/ModelSpec.h"
#include "qvapi/model/SharedText.h"

// A slot holding one contained record by one reference.
class RefSlot {
 public:
  virtual ~RefSlot() = default;
  virtual Context* context() const = 0;
  // Replaces the record (taking a reference on c, releasing the old one). -1 when c is not
  // of the slot's class (nothing changes); 0 stored.
  virtual int setContext(Context* c) = 0;
};

template <class T>
class Ref : public RefSlot {
 public:
  Ref() = default;
  explicit Ref(T* p) { set(p); }
  ~Ref() override { set(nullptr); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void set(T* p) {
    if (p != nullptr) p->get_ref(__PRETTY_FUNCTION__);
    T* old = p_;
    p_ = p;
    if (old != nullptr) old->rel_ref(__PRETTY_FUNCTION__);
  }
  Context* context() const override { return p_; }
  int setContext(Context* c) override {
    T* t = dynamic_cast<T*>(c);
    if (c != nullptr && t == nullptr) return -1;
    set(t);
    return 0;
  }

 private:
  T* p_ = nullptr;
};

// An ordered list of contained records, each held by one reference.
class RecordListBase {
 public:
  virtual ~RecordListBase() = default;
  virtual int count() const = 0;
  virtual Context* contextAt(int i) const = 0;
  // Appends c (a reference). -1 when c is not of the list's class.
  virtual int appendContext(Context* c) = 0;
  virtual void clear() = 0;
};

template <class T>
class RefList : public RecordListBase {
 public:
  RefList() = default;
  ~RefList() override { clear(); }
  RefList(const RefList&) = delete;
  RefList& operator=(const RefList&) = delete;

  int count() const override { return block_ == nullptr ? 0 : static_cast<int>(block_->size); }
  T* at(int i) const { return i >= 0 && i < count() ? slots()[i] : nullptr; }
  Context* contextAt(int i) const override { return at(i); }
  void append(T* t) {
    if (t == nullptr) return;
    t->get_ref(__PRETTY_FUNCTION__);
    if (block_ == nullptr || block_->size == block_->cap) grow();
    slots()[block_->size++] = t;
  }
  int appendContext(Context* c) override {
    T* t = dynamic_cast<T*>(c);
    if (t == nullptr) return -1;
    append(t);
    return 0;
  }
  // Takes t out of the list and releases the list's reference. 0 removed, -1 not there.
  int remove(T* t) {
    const int n = count();
    for (int i = 0; i < n; i++) {
      if (slots()[i] == t) {
        T** s = slots();
        for (int j = i + 1; j < n; j++) s[j - 1] = s[j];
        block_->size--;
        t->rel_ref(__PRETTY_FUNCTION__);
        return 0;
      }
    }
    return -1;
  }
  // Empties the list first, then releases each record (a release may append to the list).
  void clear() override {
    Block* old = block_;
    block_ = nullptr;
    if (old == nullptr) return;
    T** s = reinterpret_cast<T**>(old + 1);
    for (uint32_t i = 0; i < old->size; i++) s[i]->rel_ref(__PRETTY_FUNCTION__);
    ::operator delete(old);
  }
  T* const* begin() const { return block_ == nullptr ? nullptr : slots(); }
  T* const* end() const { return block_ == nullptr ? nullptr : slots() + block_->size; }

 private:
  // The items live in one heap block made at the first append: its size and capacity, then
  // the pointers. Most lists of a queued job stay empty, and an empty list is two words (the
  // table pointer and this one) rather than a vector's four.
  struct Block {
    uint32_t size;
    uint32_t cap;
  };
  T** slots() const { return reinterpret_cast<T**>(block_ + 1); }
  void grow() {
    const uint32_t cap = block_ == nullptr ? 1 : block_->cap * 2;
    auto* b = static_cast<Block*>(::operator new(sizeof(Block) + cap * sizeof(T*)));
    b->size = 0;
    b->cap = cap;
    if (block_ != nullptr) {
      b->size = block_->size;
      T** from = slots();
      T** to = reinterpret_cast<T**>(b + 1);
      for (uint32_t i = 0; i < b->size; i++) to[i] = from[i];
      ::operator delete(block_);
    }
    block_ = b;
  }

  Block* block_ = nullptr;
};

class ModelContext;

// What a class's visitFields() calls for each of its attributes.
class FieldVisitor {
 public:
  virtual ~FieldVisitor() = default;
  // Whether the visit may store into the attributes. A visitor that only reads them answers
  // false, and a class may then show it shared defaults for attributes it holds out of line.
  virtual bool writes() const { return true; }
  virtual void field(int spec, int& v) = 0;
  virtual void field(int spec, int64_t& v) = 0;
  virtual void field(int spec, double& v) = 0;
  virtual void field(int spec, string& v) = 0;
  virtual void field(int spec, std::vector<string>& v) = 0;
  virtual void field(int spec, std::vector<int>& v) = 0;
  virtual void field(int spec, std::vector<int64_t>& v) = 0;
  // A text held shared (SharedText). A visitor that only reads is shown the shared copy
  // itself; one that may store works on a string, and the text takes what it holds after.
  virtual void field(int spec, SharedText& v) {
    if (!writes()) {
      field(spec, const_cast<string&>(v.str()));
      return;
    }
    string s = v.str();
    field(spec, s);
    v = s;
  }
  // A record that is part of this one (a member by value).
  virtual void embedded(int spec, ModelContext& r) = 0;
  // A record held by reference; absent when null.
  virtual void ref(int spec, RefSlot& slot) = 0;
  virtual void list(int spec, RecordListBase& l) = 0;
};

class ModelContext : public Context {
 public:
  ModelContext();
  ~ModelContext() override;
  ModelContext(const ModelContext&) = delete;
  ModelContext& operator=(const ModelContext&) = delete;

  int encode(QvStream& s) override;
  // A new simple element with the value, or the contained record (still this one's); null
  // for an absent record or a spec the class does not have.
  Element* fetch(int spec) override;
  using Context::fetch;
  // Stores a copy of the value (simple elements) or the record (a reference). 1 stored, 0 a
  // spec the class does not have (ignored), -1 a value of the wrong kind (nothing changes).
  int do_insert(int spec, Element* value) override;
  const std::vector<const SpecRow*>& routeRows() const override;
  // Constant time: the class's stored numbers are indexed once per rows vector.
  bool knowsSpecification(int spec) const override;
  // Decode: reads every pair first, then stores the values in one walk of the attributes
  // (each where do_insert would put it; a number sent twice keeps its last value), then
  // verify_content(). A refused value fails the decode. Encode: as Context.
  int routeBody(QvStream& s) override;
  // While this record's own pairs are being decoded, keeps the value for that one walk;
  // otherwise as Context::insert.
  int insert(int spec, Element* value) override;

  // Copies every attribute of other (same sub_type) into this record: simple values by
  // value, contained records by reference. -1 for another class.
  int assignFrom(ModelContext& other);

  // The class's attributes; subclasses call their base's first.
  virtual void visitFields(FieldVisitor& v) = 0;
  // The rows encode() walks and decode() knows: the class's rows of the attribute table. The
  // vector must live as long as the program (decode indexes it by its address).
  virtual const std::vector<const SpecRow*>& modelRows() const { return ModelSpec::rowsOf(sub_type()); }

 protected:
  // Runs after a value was stored by do_insert or by a decode (back pointers, cached ids).
  virtual void afterInsert(int /*spec*/) {}
  // Whether fetch(spec) answers that number itself rather than from visitFields(): encode()
  // then asks fetch() for that row instead of reading the attribute.
  virtual bool fetchesItself(int /*spec*/) const { return false; }
};

// The attributes a reader keeps of the records it decodes on this thread while the scope
// lives: the numbers in keep (sorted) and every key row (MODEL_KEY), at every level, as a
// sender's data filter of the same numbers would send them. The pairs of the other numbers
// a record stores are read past and leave the record's defaults, as a pair not sent does;
// numbers the record does not store, and records that are not ModelContexts, decode as
// always. What is read from the stream is unchanged: only what is kept. Scopes nest (the
// inner one applies until it ends); keep must outlive the scope.
//
// Thread safety: confined to the thread that made it.
class ReceiveFilterScope {
 public:
  explicit ReceiveFilterScope(const std::vector<int>* keep);
  ~ReceiveFilterScope();
  ReceiveFilterScope(const ReceiveFilterScope&) = delete;
  ReceiveFilterScope& operator=(const ReceiveFilterScope&) = delete;

 private:
  const std::vector<int>* outer_;
};

// Registers the model's classes with the record factory, leaving any builder a program
// registered already. Runs at start-up; callable again (does nothing then).
void model_register_allocators();

#endif

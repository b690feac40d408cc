#include "qvapi/element/SimpleElements.h"

#include <climits>

#include "qvapi/element/Context.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/FreshDecode.h"
#include "qvapi/element/RouteFilter.h"
#include "qvapi/stream/QvStream.h"

namespace {

// Under the address and thread sanitizers every block goes to the general allocator, so a
// use after free is still found.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif

// Freed blocks of this thread, one list per 16-byte size class up to 64 bytes, each list
// kept short. A block freed on another thread than the one that made it joins that thread's
// list (every block of a class has the same size). The lists' blocks go back to the general
// allocator when the thread ends; a block freed after that goes there at once.
constexpr size_t kGrain = 16, kClasses = 4, kKept = 512;

struct FreeBlock {
  FreeBlock* next;
};

thread_local bool tl_blocksGone = false;

struct BlockLists {
  FreeBlock* head[kClasses] = {};
  size_t count[kClasses] = {};
  ~BlockLists() {
    tl_blocksGone = true;
    for (size_t c = 0; c < kClasses; c++) {
      while (FreeBlock* b = head[c]) {
        head[c] = b->next;
        ::operator delete(static_cast<void*>(b));
      }
    }
  }
};
thread_local BlockLists tl_blocks;

// The size class of a block size, or kClasses when blocks of that size are not kept.
size_t sizeClass(size_t size) { return size == 0 || size > kGrain * kClasses ? kClasses : (size - 1) / kGrain; }

}  // namespace

namespace element_blocks {

void* take(size_t size) {
  const size_t c = sizeClass(size);
  if (!kKeepBlocks || c == kClasses || tl_blocksGone) return ::operator new(size);
  BlockLists& l = tl_blocks;
  FreeBlock* b = l.head[c];
  if (b == nullptr) return ::operator new(kGrain*(c + 1));
  l.head[c] = b->next;
  l.count[c]--;
  return b;
}

void give(void* block, size_t size) noexcept {
  if (block == nullptr) return;
  const size_t c = sizeClass(size);
  if (!kKeepBlocks || c == kClasses || tl_blocksGone || tl_blocks.count[c] >= kKept) {
    ::operator delete(block);
    return;
  }
  BlockLists& l = tl_blocks;
  auto* b = static_cast<FreeBlock*>(block);
  b->next = l.head[c];
  l.head[c] = b;
  l.count[c]++;
}

}  // namespace element_blocks

string& IntegerElement::to_string(string& s) const {
  s = string(v_);
  return s;
}
int IntegerElement::to_int(int& v) const {
  v = v_;
  return 1;
}
int IntegerElement::to_int64(int64_t& v) const {
  v = v_;
  return 1;
}
int IntegerElement::to_float(double& v) const {
  v = v_;
  return 1;
}
int IntegerElement::routeBody(QvStream& s) { return s.route(v_); }

string& Int64Element::to_string(string& s) const {
  s = string(static_cast<long>(v_));
  return s;
}
int Int64Element::to_int(int& v) const {
  if (v_ < INT_MIN || v_ > INT_MAX) return 0;
  v = static_cast<int>(v_);
  return 1;
}
int Int64Element::to_int64(int64_t& v) const {
  v = v_;
  return 1;
}
int Int64Element::to_float(double& v) const {
  v = static_cast<double>(v_);
  return 1;
}
int Int64Element::routeBody(QvStream& s) { return s.route(v_); }

string& FloatElement::to_string(string& s) const {
  s = string(v_);
  return s;
}
int FloatElement::to_float(double& v) const {
  v = v_;
  return 1;
}
int FloatElement::routeBody(QvStream& s) { return s.route(v_); }

string& StringElement::to_string(string& s) const {
  s = v_;
  return s;
}
int StringElement::routeBody(QvStream& s) { return s.route(v_); }

int DatumElement::routeBody(QvStream& s) { return s.route(d_); }

ArrayElement::~ArrayElement() { clear(); }

void ArrayElement::clear() {
  for (Element* e : items_) {
    if (e->type() == QV_CONTEXT) {
      static_cast<Context*>(e)->rel_ref(__PRETTY_FUNCTION__);
    } else {
      e->deallocate();
    }
  }
  items_.clear();
}

Element* ArrayElement::item(int i) const {
  if (i < 0 || i >= count()) return nullptr;
  return items_[i];
}

int ArrayElement::appendValue(int v) {
  switch (itemType_) {
    case QV_INTEGER: items_.push_back(new IntegerElement(v)); return 0;
    case QV_INT64: items_.push_back(new Int64Element(v)); return 0;
    case QV_FLOAT: items_.push_back(new FloatElement(v)); return 0;
    default: return -1;
  }
}

int ArrayElement::appendValue(int64_t v) {
  switch (itemType_) {
    case QV_INT64: items_.push_back(new Int64Element(v)); return 0;
    case QV_FLOAT: items_.push_back(new FloatElement(static_cast<double>(v))); return 0;
    default: return -1;
  }
}

int ArrayElement::appendValue(double v) {
  if (itemType_ != QV_FLOAT) return -1;
  items_.push_back(new FloatElement(v));
  return 0;
}

int ArrayElement::appendValue(const char* v) {
  if (itemType_ != QV_STRING) return -1;
  items_.push_back(new StringElement(string(v)));
  return 0;
}

int ArrayElement::append(Element* e) {
  if (e == nullptr || e->type() != itemType_) return -1;
  if (e->type() == QV_CONTEXT) static_cast<Context*>(e)->get_ref(__PRETTY_FUNCTION__);
  items_.push_back(e);
  return 0;
}

namespace {

Element* newItem(int itemType) {
  switch (itemType) {
    case QV_INTEGER: return new IntegerElement();
    case QV_INT64: return new Int64Element();
    case QV_FLOAT: return new FloatElement();
    case QV_STRING: return new StringElement();
    default: return nullptr;
  }
}

}  // namespace

int ArrayElement::routeBody(QvStream& s) {
  if (s.encoding()) {
    int t = itemType_;
    // Records of a list go out only when the running transaction's filter wants them (a
    // query limited to some steps, a startd that gets only its own machine's part).
    RouteFilter* filter = itemType_ == QV_CONTEXT ? route_hooks::currentFilter() : nullptr;
    std::vector<Element*> sent;
    for (Element* e : items_)
      if (filter == nullptr || filter->enableRoute(e)) sent.push_back(e);
    int n = static_cast<int>(sent.size());
    if (!s.route(t) || !s.route(n)) return 0;
    for (Element* e : sent) {
      if (itemType_ == QV_CONTEXT) {
        int sub = e->sub_type();
        if (!s.route(sub)) return 0;
      }
      if (!e->routeBody(s)) return 0;
    }
    return 1;
  }
  if (!s.decoding()) return 1;

  int t = 0, n = 0;
  if (!s.route(t) || !s.route(n)) return 0;
  if (n < 0 || (t != QV_CONTEXT && t != QV_INTEGER && t != QV_INT64 && t != QV_FLOAT && t != QV_STRING)) {
    return 0;
  }
  // Decoding replaces the contents; on failure the items read so far stay (the caller
  // abandons the element anyway).
  clear();
  itemType_ = t;
  for (int i = 0; i < n; i++) {
    Element* e = nullptr;
    if (t == QV_CONTEXT) {
      int sub = 0;
      if (!s.route(sub)) return 0;
      Context* c = Context::allocate_context(sub);
      if (c == nullptr) return 0;
      bool ok = false;
      {
        FreshDecode fresh(c);
        ok = c->routeBody(s);
      }
      if (!ok) {
        discardElement(c);  // nobody else has seen the half-built record
        return 0;
      }
      e = c;
    } else {
      e = newItem(t);
      if (!e->routeBody(s)) {
        e->deallocate();
        return 0;
      }
    }
    append(e);
  }
  return 1;
}

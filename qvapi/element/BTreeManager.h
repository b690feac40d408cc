// BTreeManager<T, K>: an ordered index of records (the negotiator's step queues) under its
// own lock, holding one reference on every record it contains.
//
// Every operation exists twice: the locked form takes the manager's lock exclusively (find
// and scan too) and releases it before returning; the do_ form assumes the caller holds it,
// and also comes with a caller-owned path so nested walks do not disturb each other. scan
// calls its function with the lock held, so the function may use only do_ forms on the same
// manager.
//
// T provides get_ref/rel_ref (a Context) and, for scan's default trace, id().
//
// Thread safety: thread-safe through the locked forms; the do_ forms need the manager's lock.
#ifndef QV_ELEMENT_BTREEMANAGER_H
#define QV_ELEMENT_BTREEMANAGER_H

#include "lib/BTree.h"
#include "lib/SimpleVector.h"
#include "lib/string.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/LockTrace.h"
#include "qvapi/thread/Semaphore.h"

template <class T, class K>
class BTreeManager {
 public:
  using Path = SimpleVector<BT_Path::PList>;
  using Compare = int (*)(void*, void*);
  using ScanFn = void (*)(T*, void*, void*);

  // compare orders the records; lookups call it as compare(key, record).
  explicit BTreeManager(Compare compare)
      : lock_(1, 0), walker_(&tree_), path_(0, 5), tree_(compare, {64, -1, 0, 0, 0, 0, 32, 32}) {
    walker_.setTree(&tree_);
  }
  // Releases the manager's reference on every record still inside.
  ~BTreeManager() {
    while (T* item = static_cast<T*>(walker_.locate_first(path_))) {
      walker_.delete_element(path_);
      item->rel_ref(nullptr);
    }
  }
  BTreeManager(const BTreeManager&) = delete;
  BTreeManager& operator=(const BTreeManager&) = delete;

  // 1 inserted (the manager takes a reference); 0 when a record with an equal key (key null:
  // item itself) is already in.
  int enqueue(T* item, K* key) {
    Locked l(*this);
    return do_enqueue(path_, item, key);
  }
  // 1 removed (the manager's reference released, which may delete item); 0 when absent.
  int dequeue(T* item) {
    Locked l(*this);
    return do_dequeue(path_, item);
  }
  // The record with key, carrying a new reference the caller must release; null when absent.
  T* find(K* key) {
    Locked l(*this);
    return do_find(path_, key);
  }
  // Calls fn(record, a, b) for every record in order; fn null logs each record's id.
  void scan(ScanFn fn, void* a, void* b) {
    Locked l(*this);
    do_scan(path_, fn, a, b);
  }
  // The record with key, or one made by make(key) and enqueued; the caller holds a
  // reference on what comes back (and the manager another). Null when make gives null.
  template <class Make>
  T* get(K* key, Make make) {
    Locked l(*this);
    return do_get(path_, key, make);
  }
  int count() {
    Locked l(*this);
    return tree_.count();
  }
  // Empties the index, releasing its references, by position: it works also when the records'
  // keys changed while they were in (a look-up by the order would no longer find them).
  void clear() {
    Locked l(*this);
    while (void* at = walker_.locate_at(path_, 0)) {
      walker_.delete_element(path_);
      static_cast<T*>(at)->rel_ref(nullptr);
    }
  }
  // Where item stands in the order (0 = first), -1 when absent. Positions stay while nothing
  // enters or leaves, so a walk can go both ways from a record without copying the index.
  int position(T* item) {
    Locked l(*this);
    void* at = walker_.locate_value(path_, item);
    while (at != nullptr && at != item) {
      at = walker_.locate_next(path_);
      if (at != nullptr && tree_.compare()(item, at) != 0) at = nullptr;
    }
    return at != nullptr ? BT_Path::position_of(path_) : -1;
  }
  // The record at position, carrying a new reference (label) the caller must release; null
  // outside the index.
  T* at(int position, const char* label) {
    Locked l(*this);
    T* item = static_cast<T*>(walker_.locate_at(path_, position));
    if (item != nullptr) item->get_ref(label);
    return item;
  }
  // Calls fn(record) for the records from position on, in order, until fn returns false (no
  // reference is taken: the index keeps its own meanwhile). Under the manager's lock, so fn
  // may not use this manager. Nothing when position is outside the index.
  template <class Fn>
  void walkFrom(int position, Fn fn) {
    Locked l(*this);
    for (void* at = walker_.locate_at(path_, position); at != nullptr && fn(static_cast<T*>(at));
         at = walker_.locate_next(path_)) {
    }
  }

  // ---- the unlocked forms (the caller holds the lock) ----
  int do_enqueue(T* item, K* key) { return do_enqueue(path_, item, key); }
  int do_enqueue(Path& path, T* item, K* key) {
    if (item == nullptr) return 0;
    void* lookup = key ? static_cast<void*>(key) : static_cast<void*>(item);
    if (walker_.locate_value(path, lookup) != nullptr) return 0;
    if (walker_.insert_element(path, item) < 0) return 0;
    item->get_ref(nullptr);
    return 1;
  }
  int do_dequeue(T* item) { return do_dequeue(path_, item); }
  int do_dequeue(Path& path, T* item) {
    if (item == nullptr) return 0;
    // Among equal keys only item itself is removed.
    void* at = walker_.locate_value(path, item);
    while (at != nullptr && at != item) {
      at = walker_.locate_next(path);
      if (at != nullptr && tree_.compare()(item, at) != 0) at = nullptr;
    }
    if (at == nullptr) return 0;
    walker_.delete_element(path);
    item->rel_ref(nullptr);
    return 1;
  }
  T* do_find(K* key) { return do_find(path_, key); }
  T* do_find(Path& path, K* key) {
    if (key == nullptr) return nullptr;
    T* found = static_cast<T*>(walker_.locate_value(path, key));
    if (found != nullptr) found->get_ref(nullptr);
    return found;
  }
  void do_scan(ScanFn fn, void* a, void* b) { do_scan(path_, fn, a, b); }
  void do_scan(Path& path, ScanFn fn, void* a, void* b) {
    for (T* item = static_cast<T*>(walker_.locate_first(path)); item != nullptr;
         item = static_cast<T*>(walker_.locate_next(path))) {
      if (fn != nullptr) {
        fn(item, a, b);
      } else {
        string id(item->id());
        dprintfx(D_ALWAYS, "\t\t\tFound step %s\n", id.c_str());
      }
    }
  }
  template <class Make>
  T* do_get(Path& path, K* key, Make make) {
    if (T* found = do_find(path, key)) return found;
    T* made = make(key);
    if (made == nullptr) return nullptr;
    do_enqueue(path, made, key);
    made->get_ref(nullptr);
    return made;
  }
  int do_count() const { return tree_.count(); }

  Semaphore& lock() { return lock_; }

 private:
  // The manager's lock held for one locked operation, with the lock traces.
  class SCOPED_CAPABILITY Locked {
   public:
    explicit Locked(BTreeManager& m) ACQUIRE(m.lock_) : m_(m) {
      qv_lock_write(m_.lock_, "BTreeManager", __PRETTY_FUNCTION__);
    }
    ~Locked() RELEASE() { qv_lock_release(m_.lock_, "BTreeManager", __PRETTY_FUNCTION__); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    BTreeManager& m_;
  };

  Semaphore lock_;
  BT_Path walker_;
  Path path_ GUARDED_BY(lock_);  // the locked forms' walk
  BTree tree_;
};

#endif

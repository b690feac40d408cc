// Hashtable<K, V, H, E>: a chained hash table growing through a fixed list of prime bucket
// counts at a load factor of 0.75.
//
// Growth is checked before every insert, a replace included: 19 buckets hold at most 13
// entries and the 14th insert call grows the table to 53. New nodes go to the front of their
// bucket; iteration goes bucket by bucket, each bucket front to back.
//
// H hashes a key to unsigned 32 bits; E compares keys. hashfunction<K> is h = 5h + byte over
// the key's characters ("abc" is 3014).
//
// Thread safety: none inside; needs external locking when shared. Any insert or erase makes
// iterators invalid.
#ifndef QV_LIB_HASHTABLE_H
#define QV_LIB_HASHTABLE_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

// h = 5h + byte, bytes taken as unsigned, in 32-bit unsigned arithmetic.
inline unsigned hash_bytes(const char* s, int len) {
  unsigned h = 0;
  for (int i = 0; i < len; ++i) h = 5 * h + static_cast<unsigned char>(s[i]);
  return h;
}

template <class K>
struct hashfunction {
  // Any key with c_str() and length() (our string).
  unsigned operator()(const K& key) const { return hash_bytes(key.c_str(), key.length()); }
};

template <>
struct hashfunction<const char*> {
  unsigned operator()(const char* key) const { return key ? hash_bytes(key, static_cast<int>(std::strlen(key))) : 0; }
};

template <class K, class V>
struct HashNode {
  K key;
  V value;
  unsigned hash;  // full hash, so that growing never hashes again
  HashNode* next;
};

// A bucket's node list, front first. The table frees the nodes.
template <class K, class V>
struct HashBucket {
  HashNode<K, V>* first = nullptr;
};

template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
 public:
  using Node = HashNode<K, V>;
  using Bucket = HashBucket<K, V>;

  // The bucket count starts at the first listed prime >= requested.
  explicit Hashtable(unsigned requested = 19);
  Hashtable(const Hashtable&) = delete;
  Hashtable& operator=(const Hashtable&) = delete;
  ~Hashtable();

  // Sets key to value. Returns 1 when a node was added, 0 when an existing value was replaced.
  int insert(const K& key, const V& value);
  // The value of key, or null.
  V* find(const K& key);
  const V* find(const K& key) const { return const_cast<Hashtable*>(this)->find(key); }
  // Removes key. 1 when it was there, else 0.
  int erase(const K& key);

  // Grows one step (the next listed prime) when n reaches the threshold.
  void resize(unsigned n);
  // Deletes every node; the buckets stay.
  void clear();

  int size() const { return count_; }
  unsigned bucketCount() const { return static_cast<unsigned>(buckets_.size()); }
  unsigned threshold() const { return threshold_; }
  float loadFactor() const { return kLoadFactor; }

  class iterator {
   public:
    Node& operator*() const { return *node_; }
    Node* operator->() const { return node_; }
    iterator& operator++();
    bool operator==(const iterator& o) const { return node_ == o.node_ && bucket_ == o.bucket_; }
    bool operator!=(const iterator& o) const { return !(*this == o); }

   private:
    friend class Hashtable;
    iterator(const Hashtable* t, unsigned bucket, Node* node) : t_(t), bucket_(bucket), node_(node) {}
    void settle();  // move forward to a node, or to the end
    const Hashtable* t_;
    unsigned bucket_;
    Node* node_;
  };
  iterator begin() const;
  // The end of the last bucket's list.
  iterator end() const { return iterator(this, bucketCount() - 1, nullptr); }

  // The bucket counts, ascending; the table never grows past the last.
  static const std::vector<unsigned>& primes();

 private:
  static constexpr float kLoadFactor = 0.75f;
  static unsigned firstPrimeAtLeast(uint64_t n);
  void setBuckets(unsigned n);
  Node** locate(const K& key, unsigned hash);

  std::vector<Bucket*> buckets_;  // null for a bucket that never held a node
  int count_ = 0;
  unsigned threshold_ = 0;
  H hash_;
  E equal_;
};

template <class K, class V, class H, class E>
const std::vector<unsigned>& Hashtable<K, V, H, E>::primes() {
  static const std::vector<unsigned> kPrimes = {
      19u,        53u,        151u,       383u,       743u,        1583u,       3191u,
      6113u,      12281u,     24499u,     49019u,     98507u,      190063u,     394981u,
      787333u,    1574393u,   3148697u,   6291469u,   12582917u,   25165843u,   50331653u,
      100663319u, 201326611u, 402653189u, 805306457u, 1610612741u, 3221225473u, 4294967291u};
  return kPrimes;
}

template <class K, class V, class H, class E>
unsigned Hashtable<K, V, H, E>::firstPrimeAtLeast(uint64_t n) {
  for (unsigned p : primes()) {
    if (p >= n) return p;
  }
  return primes().back();
}

template <class K, class V, class H, class E>
Hashtable<K, V, H, E>::Hashtable(unsigned requested) {
  setBuckets(firstPrimeAtLeast(requested));
}

template <class K, class V, class H, class E>
Hashtable<K, V, H, E>::~Hashtable() {
  clear();
  for (Bucket* b : buckets_) delete b;
}

template <class K, class V, class H, class E>
void Hashtable<K, V, H, E>::setBuckets(unsigned n) {
  std::vector<Bucket*> old;
  old.swap(buckets_);
  buckets_.assign(n, nullptr);
  // Nodes move bucket by bucket, each to the front of its new bucket.
  for (Bucket* b : old) {
    if (!b) continue;
    for (Node* node = b->first; node;) {
      Node* next = node->next;
      Bucket*& nb = buckets_[node->hash % n];
      if (!nb) nb = new Bucket;
      node->next = nb->first;
      nb->first = node;
      node = next;
    }
    delete b;
  }
  // The last bucket always has a list: its end is the table's end position.
  if (!buckets_.back()) buckets_.back() = new Bucket;
  threshold_ = static_cast<unsigned>(static_cast<double>(n) * kLoadFactor);
}

template <class K, class V, class H, class E>
void Hashtable<K, V, H, E>::resize(unsigned n) {
  if (n < threshold_) return;
  unsigned next = firstPrimeAtLeast(uint64_t(bucketCount()) + 1);
  if (next == bucketCount()) return;  // already the largest
  setBuckets(next);
}

template <class K, class V, class H, class E>
typename Hashtable<K, V, H, E>::Node** Hashtable<K, V, H, E>::locate(const K& key, unsigned hash) {
  Bucket* b = buckets_[hash % bucketCount()];
  if (!b) return nullptr;
  for (Node** link = &b->first; *link; link = &(*link)->next) {
    if ((*link)->hash == hash && equal_((*link)->key, key)) return link;
  }
  return nullptr;
}

template <class K, class V, class H, class E>
int Hashtable<K, V, H, E>::insert(const K& key, const V& value) {
  resize(static_cast<unsigned>(count_) + 1);
  unsigned hash = hash_(key);
  if (Node** link = locate(key, hash)) {
    (*link)->value = value;
    return 0;
  }
  Bucket*& b = buckets_[hash % bucketCount()];
  if (!b) b = new Bucket;
  b->first = new Node{key, value, hash, b->first};
  ++count_;
  return 1;
}

template <class K, class V, class H, class E>
V* Hashtable<K, V, H, E>::find(const K& key) {
  Node** link = locate(key, hash_(key));
  return link ? &(*link)->value : nullptr;
}

template <class K, class V, class H, class E>
int Hashtable<K, V, H, E>::erase(const K& key) {
  Node** link = locate(key, hash_(key));
  if (!link) return 0;
  Node* node = *link;
  *link = node->next;
  delete node;
  --count_;
  return 1;
}

template <class K, class V, class H, class E>
void Hashtable<K, V, H, E>::clear() {
  for (Bucket* b : buckets_) {
    if (!b) continue;
    while (Node* node = b->first) {
      b->first = node->next;
      delete node;
    }
  }
  count_ = 0;
}

template <class K, class V, class H, class E>
void Hashtable<K, V, H, E>::iterator::settle() {
  while (!node_ && bucket_ + 1 < t_->bucketCount()) {
    ++bucket_;
    const Bucket* b = t_->buckets_[bucket_];
    node_ = b ? b->first : nullptr;
  }
}

template <class K, class V, class H, class E>
typename Hashtable<K, V, H, E>::iterator& Hashtable<K, V, H, E>::iterator::operator++() {
  if (node_) node_ = node_->next;
  settle();
  return *this;
}

template <class K, class V, class H, class E>
typename Hashtable<K, V, H, E>::iterator Hashtable<K, V, H, E>::begin() const {
  const Bucket* b = buckets_[0];
  iterator it(this, 0, b ? b->first : nullptr);
  it.settle();
  return it;
}

#endif

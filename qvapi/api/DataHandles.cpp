/*
 * Keeps one locked table from object address to owner and walk position; add fills it, forgetOwner
 * empties it by owner, and lookups compare addresses without touching the objects.
 */
#include "qvapi/api/DataHandles.h"

#include <unordered_map>

#include "qvapi/base/Mutex.h"

namespace {

struct Entry {
  const void* owner;
  int cursor;
};

Mutex g_mu;
// Callers must hold g_mu for as long as they use the returned reference or its iterators.
std::unordered_map<const void*, Entry>& table() REQUIRES(g_mu) {
  static std::unordered_map<const void*, Entry> t;
  return t;
}

}  // namespace

namespace data_handles {

void add(Element* obj, const void* owner) {
  if (obj == nullptr) return;
  MutexLock g(g_mu);
  auto it = table().find(obj);
  // Adding a known object again changes its owner but keeps its cursor.
  if (it == table().end())
    table().emplace(obj, Entry{owner, 0});
  else
    it->second.owner = owner;
}

void forgetOwner(const void* owner) {
  MutexLock g(g_mu);
  for (auto it = table().begin(); it != table().end();) {
    if (it->second.owner == owner)
      it = table().erase(it);
    else
      ++it;
  }
}

const void* ownerOf(const void* obj) {
  MutexLock g(g_mu);
  auto it = table().find(obj);
  return it == table().end() ? nullptr : it->second.owner;
}

int advance(const void* obj, bool reset) {
  MutexLock g(g_mu);
  auto it = table().find(obj);
  if (it == table().end()) return -1;
  if (reset) it->second.cursor = 0;
  // Returns the position before the step: a reset call gives 0, the next 1.
  return it->second.cursor++;
}

}  // namespace data_handles

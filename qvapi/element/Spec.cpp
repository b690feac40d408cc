#include "qvapi/element/Spec.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "qvapi/base/RouteWord.h"

namespace {

constexpr SpecRow kRows[] = {
#define QV_SPEC(symbol, number, name, owner, flags) {number, name, owner, flags},
#include "qvapi/element/specs.def"
#undef QV_SPEC
};

struct Range {
  int low;
  int high;
  int owner;
};

constexpr Range kRanges[] = {
#define QV_SPEC(symbol, number, name, owner, flags)
#define QV_SPEC_RANGE(low, high, owner) {low, high, owner},
#include "qvapi/element/specs.def"
#undef QV_SPEC
};

// Built once, on first use (function-local statics are initialised thread-safely).
const std::map<int, std::vector<const SpecRow*>>& byOwner() {
  static const std::map<int, std::vector<const SpecRow*>> table = [] {
    std::map<int, std::vector<const SpecRow*>> t;
    for (const SpecRow& r : kRows) t[r.owner].push_back(&r);
    for (auto& [owner, rows] : t) {
      std::sort(rows.begin(), rows.end(), [](const SpecRow* a, const SpecRow* b) { return a->number < b->number; });
    }
    return t;
  }();
  return table;
}

// Rows registered by the layers above. Lookups are far more frequent than registrations
// (which happen at start-up), hence the shared lock.
struct Registered {
  std::shared_mutex mu;
  std::unordered_map<int, const SpecRow*> byNumber;  // guarded by mu
};

Registered& registered() {
  static Registered r;
  return r;
}

// The table's own rows by number: registration asks for every row a layer registers, each
// program's start registers some hundreds, and the layers register theirs more than once.
const SpecRow* ownRow(int number) {
  static const std::vector<const SpecRow*> sorted = [] {
    std::vector<const SpecRow*> v;
    for (const SpecRow& r : kRows) v.push_back(&r);
    // Stable: of two rows with one number the first in the table is the one found, as a
    // walk of the table in order would find it.
    std::stable_sort(v.begin(), v.end(), [](const SpecRow* a, const SpecRow* b) { return a->number < b->number; });
    return v;
  }();
  auto at =
      std::lower_bound(sorted.begin(), sorted.end(), number, [](const SpecRow* r, int n) { return r->number < n; });
  return at != sorted.end() && (*at)->number == number ? *at : nullptr;
}

const SpecRow* registeredRow(int number) {
  Registered& reg = registered();
  std::shared_lock<std::shared_mutex> lock(reg.mu);
  auto it = reg.byNumber.find(number);
  return it == reg.byNumber.end() ? nullptr : it->second;
}

// Adds one row unless its number is known; 1 added, 0 kept the earlier row. The caller holds
// reg.mu for writing.
int addRegisteredLocked(Registered& reg, const SpecRow* row) {
  if (row == nullptr || ownRow(row->number) != nullptr) return 0;
  // A row registered again (most are) finds its number without making a node.
  return reg.byNumber.try_emplace(row->number, row).second ? 1 : 0;
}

}  // namespace

namespace Spec {

const SpecRow* find(int number) {
  const SpecRow* r = ownRow(number);
  return r != nullptr ? r : registeredRow(number);
}

int registerSpecRows(const SpecRow* rows, int n) {
  if (n < 0 || (rows == nullptr && n > 0)) return -1;
  Registered& reg = registered();
  std::unique_lock<std::shared_mutex> lock(reg.mu);
  int added = 0;
  for (int i = 0; i < n; i++) added += addRegisteredLocked(reg, &rows[i]);
  return added;
}

int registerSpecRows(const std::vector<const SpecRow*>& rows) {
  Registered& reg = registered();
  std::unique_lock<std::shared_mutex> lock(reg.mu);
  int added = 0;
  for (const SpecRow* r : rows) added += addRegisteredLocked(reg, r);
  return added;
}

const std::vector<const SpecRow*>& rowsOf(int owner) {
  static const std::vector<const SpecRow*> none;
  auto it = byOwner().find(owner);
  return it == byOwner().end() ? none : it->second;
}

int rangeOwner(int number) {
  for (const Range& r : kRanges) {
    if (number >= r.low && number <= r.high) return r.owner;
  }
  const SpecRow* row = registeredRow(number);
  return row != nullptr ? row->owner : -1;
}

RouteClass routeClassOf(int route) {
  const unsigned word = static_cast<unsigned>(route);
  switch (word) {
    case 0x26000000u: return RouteClass::STORE;
    case 0x27000000u: return RouteClass::HISTORY;
    case routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo): return RouteClass::MACHINE_DELTA;
    case routeWord(kOriginStartd, kOriginNegotiator, tx::SendAllAdapters): return RouteClass::ADAPTERS;
    default: break;
  }
  // Queries are recognised by their mode nibbles (the word's top byte) whatever their number.
  switch (word >> 24) {
    case 0x21:
    case 0x28:
    case 0x31:
    case 0x38:
    case 0x41:
    case 0x51: return RouteClass::QUERY;
    default: return RouteClass::DISPATCH;
  }
}

bool flagsAllow(unsigned flags, RouteClass rc) {
  if (flags & SPEC_CONTROL) return false;
  // A value one daemon keeps for the listings alone: the forms other programs read and store
  // stay as they are.
  if ((flags & SPEC_QUERY_ONLY) && rc != RouteClass::QUERY) return false;
  switch (rc) {
    case RouteClass::STORE: return true;
    case RouteClass::HISTORY: return (flags & (SPEC_STORE_ONLY | SPEC_SECRET)) == 0;
    case RouteClass::QUERY: return (flags & SPEC_PUBLIC) && !(flags & (SPEC_STORE_ONLY | SPEC_SECRET));
    case RouteClass::DISPATCH:
    case RouteClass::MACHINE_DELTA:
    case RouteClass::ADAPTERS: return (flags & SPEC_STORE_ONLY) == 0;
  }
  return false;
}

}  // namespace Spec

const char* specification_name(int spec) {
  const SpecRow* r = Spec::find(spec);
  return r ? r->name : "UNKNOWN";
}

/*
 * Stores specification and element pairs in the order added and moves them over a stream in either
 * direction, ended by kEnd. Decoding fills the list directly, so its failures all leave the loop
 * for one clear() at the bottom.
 */
#include "qvapi/transaction/PairList.h"

#include "qvapi/element/Element.h"
#include "qvapi/stream/QvStream.h"

void PairList::clear() { pairs_.clear(); }

int PairList::add(int spec, Element* value) {
  // Owned before the checks, so a refused value is freed on return.
  ElementPtr owned(value);
  if (owned == nullptr || spec <= 0 || spec == kEnd) return -1;
  pairs_.emplace_back(spec, std::move(owned));
  return 0;
}

int PairList::addInt(int spec, int value) { return add(spec, Element::allocate_int(value)); }

Element* PairList::find(int spec) const {
  for (const auto& p : pairs_)
    if (p.first == spec) return p.second.get();
  return nullptr;
}

int PairList::findInt(int spec, int& v) const {
  Element* e = find(spec);
  return e != nullptr ? e->to_int(v) : 0;
}

int PairList::route(QvStream& s) {
  if (s.encoding()) {
    for (auto& p : pairs_) {
      int spec = p.first;
      Element* value = p.second.get();
      if (!s.route(spec) || !s.route(value)) return 0;
    }
    int end = kEnd;
    return s.route(end);
  }
  if (!s.decoding()) return 1;
  clear();
  for (int n = 0;; n++) {
    int spec = 0;
    if (!s.route(spec)) break;
    // Tested before the limit, so exactly 10000 pairs plus the end still decode.
    if (spec == kEnd) return 1;
    if (spec <= 0 || n >= kMaxPairs) break;
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) break;
    pairs_.emplace_back(spec, std::move(e));
  }
  clear();
  return 0;
}

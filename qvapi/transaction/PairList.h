// PairList: the answer form that is a list of attributes but not a context: pairs
// {int specification, element} ended by the int 4001, with no type code or sub_type before
// them. The adapter report's answer and the scheduler-type reply use it:
//
//   0000428E 0000001D 00000001   specification 17038, integer element 1
//   000042B8 0000001D 00000003   specification 17080, integer element 3
//   00000FA1                     the end (4001)
//
// route() writes or reads the pairs and the end; the record around them is the caller's.
//
// Thread safety: needs external locking; normally owned by the thread running a transaction.
#ifndef QV_TRANSACTION_PAIRLIST_H
#define QV_TRANSACTION_PAIRLIST_H

#include <utility>
#include <vector>

#include "qvapi/element/Element.h"

class QvStream;

class PairList {
 public:
  // The specification that ends the list.
  static constexpr int kEnd = 4001;
  // A decode gives up after this many pairs: no answer of ours comes near it, so a longer
  // list is a broken or hostile peer, not data.
  static constexpr int kMaxPairs = 10000;

  PairList() = default;
  ~PairList() = default;
  PairList(const PairList&) = delete;
  PairList& operator=(const PairList&) = delete;

  // Appends spec with value (owned from now on, freed as ElementDiscard frees any element). -1
  // (value freed) for a spec that is not positive or is the end marker, or a null value; else 0.
  int add(int spec, Element* value);
  // Convenience: an integer element.
  int addInt(int spec, int value);
  // The first value stored under spec, or null.
  Element* find(int spec) const;
  // The value of spec as an int: 1 with v set, 0 when absent or not an int.
  int findInt(int spec, int& v) const;
  int size() const { return static_cast<int>(pairs_.size()); }
  const std::vector<std::pair<int, ElementPtr>>& pairs() const { return pairs_; }
  void clear();

  // Encode: every pair, then the end. Decode: replaces the list with the pairs read up to the
  // end; a pair whose spec is not positive, an element that does not decode, or more than
  // kMaxPairs pairs fail (what was read so far is dropped). Non-zero on success.
  int route(QvStream& s);

 private:
  std::vector<std::pair<int, ElementPtr>> pairs_;
};

#endif

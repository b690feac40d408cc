// HierarchicalCommunique: a message fanned out down a tree of destination nodes (a gang
// matrix to its startds) with a delivery schedule: it should arrive within d seconds and is
// given up after the second bound (the negotiator passes (d, 3d)).
//
// A delay below 0 (the negotiator's estimate when too few nodes report their level delay)
// or not a number is taken as 1 second, so the schedule never lies in the past and the
// commit time of the matrix stays ahead of its delivery.
//
// Thread safety: needs external locking until handed to its send thread, which then owns
// it; the reference count is thread-safe.
#ifndef QV_MODEL_HIERARCHICALCOMMUNIQUE_H
#define QV_MODEL_HIERARCHICALCOMMUNIQUE_H

#include <cstdint>
#include <functional>
#include <vector>

#include "qvapi/model/ModelContext.h"

class HierarchicalCommunique : public ModelContext {
 public:
  // The transport that forwards a communique to the first level of its tree; installed by
  // the transaction layer. Returns >= 0 sent, < 0 failed.
  using Sender = std::function<int(HierarchicalCommunique&)>;

  explicit HierarchicalCommunique(int fanout = 1) : fanout_(fanout < 1 ? 1 : fanout) {}
  int sub_type() const override { return QV_HierarchicalCommunique; }
  void visitFields(FieldVisitor& v) override;

  void setDestinations(const std::vector<string>& nodes) { destinations_ = nodes; }
  const std::vector<string>& destinations() const { return destinations_; }
  void setOriginator(const string& host) { originator_ = host; }
  const string& originator() const { return originator_; }
  // The carried record (a reference; null clears).
  void setData(Context* c) { data_.set(c); }
  Context* data() const { return data_.get(); }

  // Sets the schedule from now: deliver within deliverIn seconds, give up after giveUpIn.
  // A negative or NaN deliverIn becomes 1; a giveUpIn below the delivery bound (or NaN)
  // becomes 3 times it.
  void setDeliveryTime(double deliverIn, double giveUpIn);
  // Absolute times (seconds since the epoch), rounded up.
  int64_t deliverBy() const { return deliverBy_; }
  int64_t giveUpBy() const { return giveUpBy_; }
  // When the nodes may switch to the carried matrix: the give-up bound.
  int64_t commitTime() const { return giveUpBy_; }

  // Sends to the first level of the tree through the installed sender; the body of the
  // "HierarchicalCommunique::rootSend" thread. -1 when no sender is installed.
  int rootSend();
  static void setSender(Sender s);

 private:
  std::vector<string> destinations_;
  string originator_;
  int64_t deliverBy_ = 0;
  int64_t giveUpBy_ = 0;
  Ref<Context> data_;
  int fanout_;
};

#endif

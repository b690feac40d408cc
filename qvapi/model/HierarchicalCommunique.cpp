/*
 * Routes a message with its schedule and carried record, and sends it through one transport shared
 * by the whole process. setSender has to run before rootSend, which otherwise logs and returns -1.
 */
#include "qvapi/model/HierarchicalCommunique.h"

#include <cmath>

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/base/Mutex.h"

namespace {

Mutex g_senderMu;
HierarchicalCommunique::Sender& sender() {
  static HierarchicalCommunique::Sender s;
  return s;
}

}  // namespace

void HierarchicalCommunique::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_HC_DESTS, destinations_);
  v.field(QV_SPEC_HC_ORIGIN, originator_);
  v.field(QV_SPEC_HC_DELIVER, deliverBy_);
  v.field(QV_SPEC_HC_GIVE_UP, giveUpBy_);
  v.ref(QV_SPEC_HC_DATA, data_);
  v.field(QV_SPEC_HC_FANOUT, fanout_);
}

void HierarchicalCommunique::setDeliveryTime(double deliverIn, double giveUpIn) {
  // A schedule in the past would commit the matrix before any node could have it.
  if (!(deliverIn >= 0.0)) deliverIn = 1.0;
  // The negated comparison is also true for NaN: (-1, 2) becomes 1 and 2, while (2, 1) becomes 2
  // and 6.
  if (!(giveUpIn >= deliverIn)) giveUpIn = 3.0 * deliverIn;
  const int64_t now = static_cast<int64_t>(qv_time());
  deliverBy_ = now + static_cast<int64_t>(std::ceil(deliverIn));
  giveUpBy_ = now + static_cast<int64_t>(std::ceil(giveUpIn));
}

int HierarchicalCommunique::rootSend() {
  Sender s;
  {
    MutexLock lock(g_senderMu);
    // Copied under the lock and called after it is released, so a slow send does not block
    // setSender or other senders.
    s = sender();
  }
  if (!s) {
    dprintfx(D_ALWAYS, "%s: no transport for hierarchical messages.\n", __PRETTY_FUNCTION__);
    return -1;
  }
  return s(*this);
}

void HierarchicalCommunique::setSender(Sender s) {
  MutexLock lock(g_senderMu);
  sender() = std::move(s);
}

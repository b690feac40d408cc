/*
 * Answers a peer's question about the cluster's scheduler over the transaction's stream.
 * do_command takes the type and preemption codes from the current cluster, or fixed defaults when
 * there is none, lets schedTypeFor fit the type to the requester's version, and passes both to
 * sendSchedType, whose result becomes the transaction's status.
 */
#include "master/RequestSchedType.h"

#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/element/Element.h"
#include "qvapi/element/Spec.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/security/Filters.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Thread.h"

namespace {

constexpr int kSchedTypeField = 17038;
constexpr int kPreemptionField = 17080;
constexpr int kEndMarker = 4001;

}  // namespace

int schedTypeFor(int remoteVersion, int schedType, int preemption) {
  // Version 89 with type 1 and preemption 2 gives 101; version 90, or preemption 1, leaves the 1
  // unchanged.
  return (remoteVersion <= 89 && schedType == 1 && preemption != 1) ? 101 : schedType;
}

int sendSchedType(QvStream& s, int schedType, int preemption, const char* label) {
  s.encode();
  const int fields[2][2] = {{kSchedTypeField, schedType}, {kPreemptionField, preemption}};
  for (const auto& f : fields) {
    // route takes a modifiable int, so the constant table entry is copied first.
    int field = f[0];
    bool ok = s.route(field) != 0;
    if (ok) {
      Element* e = Element::allocate_int(f[1]);
      ok = e->route(s) != 0;
      // Freed before the result is examined, so a failed send releases the element too.
      e->deallocate();
    }
    if (!ok) {
      dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", label, specification_name(f[0]));
      return 0;
    }
  }
  int end = kEndMarker;
  if (!s.route(end) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Unable to send data.\n", label);
    return 0;
  }
  return 1;
}

int RequestSchedTypeInboundTransaction::commandFilter() {
  const Identity* id = identity();
  return id == nullptr ? kFilterNotAuthenticated : peerIsDaemon(*id);
}

int RequestSchedTypeInboundTransaction::set_thread_control() {
  Thread::loseControl();
  return 1;
}

void RequestSchedTypeInboundTransaction::do_command() {
  const QvCluster* cluster = QvConfig::this_cluster;
  const int type = cluster != nullptr ? static_cast<int>(cluster->sched_type()) : SCHED_QV_DEFAULT;
  const int preemption = cluster != nullptr ? static_cast<int>(cluster->preemption_support()) : 0;
  status_ = sendSchedType(*stream_, schedTypeFor(remoteVersion(), type, preemption), preemption, QV_FUNC);
}

#include "qvapi/api/QueryReservations.h"

#include "lib/Vector.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/stream/NetRecordStream.h"

namespace {

// Far more than any cluster keeps; a larger count is a damaged answer, not a reason to
// allocate.
constexpr int kMaxCount = 1000000;

template <class T>
std::vector<T> plain(Vector<T>& v) {
  std::vector<T> out;
  for (int i = 0; i < v.size(); i++) out.push_back(v[i]);
  return out;
}

}  // namespace

QvQueryReservations::QvQueryReservations() : QvQuery(tx::QueryReservations) {}

bool QvQueryReservations::isObject(Element* e) const { return dynamic_cast<Reservation*>(e) != nullptr; }

int QvQueryReservations::knownFlags() const {
  return QUERY_ALL | QUERY_USER | QUERY_GROUP | QUERY_HOST | QUERY_RESERVATION_ID;
}

// The count in a record of its own, then that many reservations in one record.
int QvQueryReservations::readAnswer(NetRecordStream& s, int /*daemon*/) {
  s.decode();
  int count = -1;
  if (!s.route(count) || count < 0 || count > kMaxCount) return QUERY_BAD_ANSWER;
  s.skiprecord();
  for (int i = 0; i < count; i++) {
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return QUERY_BAD_ANSWER;
    if (!isObject(e.get())) {
      dprintfx(D_ALWAYS, "query %d: unexpected %s in the answer\n", transaction(), e->type_name());
      return QUERY_BAD_ANSWER;
    }
    keep(static_cast<Context*>(e.release()));
  }
  if (count > 0) s.skiprecord();
  return 0;
}

QvQueryFairShare::QvQueryFairShare() : QvQuery(tx::QueryFairShare) {}

// The number of entries (negative: a refusal, then only the ending integer), the time, the
// total shares, the interval, the four lists, and the ending integer.
int QvQueryFairShare::readAnswer(NetRecordStream& s, int /*daemon*/) {
  s.decode();
  int entries = 0;
  if (!s.route(entries)) return QUERY_BAD_ANSWER;
  if (entries < 0) {
    s.skiprecord();
    return entries;
  }
  FairShareInfo* info = new FairShareInfo();
  info->get_ref(__PRETTY_FUNCTION__);
  Vector<string> names;
  Vector<int> types, allocated, used;
  const bool ok = s.route(info->currentTime) && s.route(info->totalShares) && s.route(info->intervalHours) &&
                  s.route(names) && s.route(types) && s.route(allocated) && s.route(used);
  const ElementPtr ending = ok ? Element::route_decode(s) : nullptr;
  const bool ended = ending != nullptr && ending->type() == QV_INTEGER;
  // The lists must agree with each other; entries beyond them cannot be shown.
  const int n = names.size();
  if (!ended || types.size() != n || allocated.size() != n || used.size() != n) {
    info->rel_ref(__PRETTY_FUNCTION__);
    return QUERY_BAD_ANSWER;
  }
  s.skiprecord();
  info->names = plain(names);
  info->types = plain(types);
  info->allocatedShares = plain(allocated);
  info->usedShares = plain(used);
  keep(info);
  info->rel_ref(__PRETTY_FUNCTION__);
  return 0;
}

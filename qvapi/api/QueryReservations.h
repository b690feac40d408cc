// The reservation query (127) of the central manager, and the fair-share query (154).
//
//   QvQueryReservations  Reservation records; selections QUERY_ALL, QUERY_USER (owners),
//                        QUERY_GROUP (owning groups), QUERY_HOST (reserved machines) and
//                        QUERY_RESERVATION_ID (full ids, "host.N.r").
//   QvQueryFairShare     one FairShareInfo: the central manager's fair-share table for
//                        QUERY_ALL, or the entries of the users (QUERY_USER) and groups
//                        (QUERY_GROUP) named. *err then also carries the central manager's
//                        refusals: -39 the scheduler is not BACKFILL, -40 fair share is not
//                        on, -41 the caller is no administrator.
//
// Thread safety: owned by one thread, as every query.
#ifndef QV_API_QUERYRESERVATIONS_H
#define QV_API_QUERYRESERVATIONS_H

#include <vector>

#include "qvapi/api/Query.h"
#include "qvapi/element/Context.h"

class QvQueryReservations : public QvQuery {
 public:
  QvQueryReservations();

 protected:
  bool servedBy(int daemon) const override { return daemon == QUERY_CM; }
  bool isObject(Element* e) const override;
  int knownFlags() const override;
  int readAnswer(NetRecordStream& s, int daemon) override;
};

// The fair-share answer as the interface hands it out. Immutable once read.
class FairShareInfo : public Context {
 public:
  int currentTime = 0;
  int totalShares = 0;
  int intervalHours = 0;
  std::vector<string> names;
  std::vector<int> types;  // 0 user, 1 group
  std::vector<int> allocatedShares;
  std::vector<int> usedShares;
};

class QvQueryFairShare : public QvQuery {
 public:
  static constexpr int kNotSupported = -39;
  static constexpr int kNotEnabled = -40;
  static constexpr int kNoPermission = -41;
  QvQueryFairShare();

 protected:
  bool servedBy(int daemon) const override { return daemon == QUERY_CM; }
  bool isObject(Element* e) const override { return dynamic_cast<FairShareInfo*>(e) != nullptr; }
  int knownFlags() const override { return QUERY_ALL | QUERY_USER | QUERY_GROUP; }
  int readAnswer(NetRecordStream& s, int daemon) override;
};

#endif

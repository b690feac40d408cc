// The multicluster query (141) of a schedd: the description of the multicluster set the
// schedd's cluster belongs to, one QvMClusterRecord per cluster — first the local cluster
// (under the multicluster's name), then every remote member. QUERY_ALL is the only
// selection. A schedd outside any multicluster set answers a count of 0 (err -6).
//
// Thread safety: owned by one thread, as every query.
#ifndef QV_API_QUERYMCLUSTER_H
#define QV_API_QUERYMCLUSTER_H

#include "qvapi/api/Query.h"

class QvQueryMCluster : public QvQuery {
 public:
  QvQueryMCluster();

 protected:
  bool servedBy(int daemon) const override { return daemon == QUERY_SCHEDD; }
  bool isObject(Element* e) const override;
  int knownFlags() const override { return QUERY_ALL; }
  int readAnswer(NetRecordStream& s, int daemon) override;
};

#endif

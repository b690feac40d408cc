/*
 * Reads a schedd's multicluster answer, a count in its own record and then that many cluster
 * records, and keeps each one as an object of the query.
 */
#include "qvapi/api/QueryMCluster.h"

#include "qvapi/model/MClusterRecord.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/stream/NetRecordStream.h"

QvQueryMCluster::QvQueryMCluster() : QvQuery(tx::QueryMClusterCmd) {}

bool QvQueryMCluster::isObject(Element* e) const { return dynamic_cast<QvMClusterRecord*>(e) != nullptr; }

int QvQueryMCluster::readAnswer(NetRecordStream& s, int /*daemon*/) {
  s.decode();
  int count = -1;
  if (!s.route(count)) return QUERY_BAD_ANSWER;
  s.skiprecord();
  if (count < 0) {
    dprintfx(D_ALWAYS, "query %d: a bad count (%d) was received for the multicluster records\n", transaction(), count);
    return QUERY_BAD_ANSWER;
  }
  for (int i = 0; i < count; ++i) {
    auto* r = new QvMClusterRecord;
    // This reference holds r through reading and keep(). It is dropped on both paths before ok is
    // tested, so a record that could not be read is not left behind.
    r->get_ref(__PRETTY_FUNCTION__);
    const int ok = r->routeFastPath(s);
    if (ok) keep(r);
    r->rel_ref(__PRETTY_FUNCTION__);
    if (!ok) {
      dprintfx(D_ALWAYS, "query %d: multicluster record %d of %d cannot be read\n", transaction(), i + 1, count);
      return QUERY_BAD_ANSWER;
    }
  }
  s.skiprecord();
  return 0;
}

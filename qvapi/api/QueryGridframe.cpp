/*
 * Asks the central manager for the Gridframe machine and keeps at most one GfMachine as the
 * result. setRequest puts the query type and partition names into the request parameters; the
 * answer then comes through readAnswer from the stream, or through takeRemoteAnswer as records
 * already decoded from another cluster.
 */
#include "qvapi/api/QueryGridframe.h"

#include "qvapi/base/TransactionNames.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/stream/NetRecordStream.h"

QvQueryGridframe::QvQueryGridframe() : QvQuery(tx::QueryGridframe) {}

int QvQueryGridframe::setRequest(int flags, char** list, int filter, int cmdType) {
  // Types cannot be combined: 0x1 | 0x4000 equals none of the three and is refused before anything
  // is stored.
  if (flags != QUERY_GF_MACHINE && flags != QUERY_GF_MACHINE_BPS && flags != QUERY_GF_PARTITIONS) return -1;
  // The base records the request (and checks the filter); the type and names are ours.
  if (QvQuery::setRequest(QUERY_ALL, nullptr, filter, cmdType) != 0) return -1;
  parms().option = flags;
  if (list != nullptr) {
    std::vector<string>& names = parms().lists[QueryParms::BASE_PARTITIONS];
    for (char** w = list; *w != nullptr; ++w) names.push_back(string(*w));
  }
  return 0;
}

bool QvQueryGridframe::isObject(Element* e) const { return dynamic_cast<GfMachine*>(e) != nullptr; }

int QvQueryGridframe::readAnswer(NetRecordStream& s, int /*daemon*/) {
  s.decode();
  // The count sits in a record of its own, so skiprecord has to move past it before the machine
  // can be read.
  int count = -1;
  if (!s.route(count)) return QUERY_BAD_ANSWER;
  s.skiprecord();
  if (count == 0) {
    s.skiprecord();  // the empty second record
    return 0;
  }
  if (count != 1) {
    dprintfx(D_ALWAYS, "query %d: a bad Gridframe machine count (%d)\n", transaction(), count);
    return QUERY_BAD_ANSWER;
  }
  auto* m = new GfMachine;
  m->get_ref(__PRETTY_FUNCTION__);
  const int ok = m->routeFastPath(s);
  // keep() runs before rel_ref, while m is still referenced. A machine that cannot be read is not
  // kept and goes with this reference.
  if (ok) keep(m);
  m->rel_ref(__PRETTY_FUNCTION__);
  if (!ok) {
    dprintfx(D_ALWAYS, "query %d: the Gridframe machine cannot be read\n", transaction());
    return QUERY_BAD_ANSWER;
  }
  s.skiprecord();
  return 0;
}

int QvQueryGridframe::takeRemoteAnswer(ReturnData& rd) {
  const RefList<Context>* records = rd.recordList();
  // A missing list is an error, but an empty one is valid: the loop does not run and 0 is
  // returned.
  if (records == nullptr || records->count() > 1) {
    dprintfx(D_ALWAYS, "query %d: another cluster's answer is no Gridframe machine answer\n", transaction());
    return QUERY_BAD_ANSWER;
  }
  for (Context* c : *records) {
    // The cast of a null record is null too, so it takes the error path, where the log checks c
    // before asking its type.
    auto* m = dynamic_cast<GfMachine*>(c);
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "query %d: another cluster's answer holds a %s, not a Gridframe machine\n", transaction(),
               c != nullptr ? c->type_name() : "null record");
      return QUERY_BAD_ANSWER;
    }
    keep(m);
  }
  return 0;
}

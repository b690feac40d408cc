// The Gridframe query (150) of the central manager: the Gridframe machine with its base
// partitions, switches, wires and job counts, or its partitions.
//
// setRequest takes exactly one query type, with the base-partition names as its list (the
// first may be "all"):
//   QUERY_GF_MACHINE (1)         the whole machine (the list travels but is not used)
//   QUERY_GF_MACHINE_BPS (16384) the machine, routing only the named base partitions
//   QUERY_GF_PARTITIONS (32768)  a machine holding the named partitions (all for "all")
// The type travels as the request's option word, the names as its base-partition list.
//
// The answer: one int in a record of its own, 1 when a machine follows and 0 when the central
// manager has none to give (Gridframe off, no bridge, a failed load: err -6); then a record
// holding the machine's fast path after a 1, empty after a 0. The one object is a GfMachine.
// Another cluster's answer (QV_CLUSTER_LIST) holds that cluster's machine, or none when its
// central manager had none to give; anything else in it is a bad answer, as here.
//
// Thread safety: owned by one thread, as every query.
#ifndef QV_API_QUERYGRIDFRAME_H
#define QV_API_QUERYGRIDFRAME_H

#include "qvapi/api/Query.h"

enum QvGridframeQuery {
  QUERY_GF_MACHINE = 0x1,
  QUERY_GF_MACHINE_BPS = 0x4000,
  QUERY_GF_PARTITIONS = 0x8000,
};

class QvQueryGridframe : public QvQuery {
 public:
  QvQueryGridframe();

  // One of the three types above (a second call replaces the first type and adds its
  // names). 0, or -1 for any other request or filter (nothing changes).
  int setRequest(int flags, char** list, int filter, int cmdType) override;

 protected:
  bool servedBy(int daemon) const override { return daemon == QUERY_CM; }
  bool isObject(Element* e) const override;
  int knownFlags() const override { return QUERY_ALL; }
  int readAnswer(NetRecordStream& s, int daemon) override;
  // At most one record, a GfMachine: 0 with it kept (or nothing to keep), else QUERY_BAD_ANSWER.
  int takeRemoteAnswer(ReturnData& rd) override;
};

#endif

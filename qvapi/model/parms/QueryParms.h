// QueryParms: a query's request — the query flags, nine name lists (users, hosts, steps,
// jobs, classes, reservations, base partitions, groups, other names), four selectors (-1
// unset), an option word and the data filter: the specification numbers the answer may carry.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QUERYPARMS_H
#define QV_MODEL_PARMS_QUERYPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QueryParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QueryParms, QV_QueryParms)
  enum Flags { QUERY_ALL = 0x1, QUERY_USER = 0x8, QUERY_GROUP = 0x10, QUERY_ANALYSE = 0x1000 };
  enum List { USERS = 0, HOSTS, STEPS, JOBS, CLASSES, RESERVATIONS, BASE_PARTITIONS, GROUPS, NAMES, LIST_COUNT };
  explicit QueryParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_QP_FLAGS, flags);
    for (int i = 0; i < LIST_COUNT; i++) v.field(QV_SPEC_QP_LIST0 + i, lists[i]);
    for (int i = 0; i < 4; i++) v.field(QV_SPEC_QP_SELECTOR0 + i, selectors[i]);
    v.field(QV_SPEC_QP_OPTION, option);
    v.field(QV_SPEC_QP_DATA_FILTER, dataFilter);
  }
  // The list of a kind; null for a kind out of range.
  std::vector<string>* list(int kind) { return kind >= 0 && kind < LIST_COUNT ? &lists[kind] : nullptr; }

  int flags = 0;
  std::vector<string> lists[LIST_COUNT];
  int selectors[4] = {-1, -1, -1, -1};
  int option = 0;
  std::vector<int> dataFilter;  // empty: no filter
};

#endif

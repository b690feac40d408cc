// StartParms: the external scheduler's start request (84) — the step to start and where.
// The machine list holds one name per task, the tasks of one node instance next to each
// other; the adapter, protocol, mode ("US" or "IP"), window and memory lists hold one entry
// per adapter usage, the usages of one task together, tasks in machine-list order (all empty
// when the request assigns no adapter). The requester is the base's user name.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_STARTPARMS_H
#define QV_MODEL_PARMS_STARTPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class StartParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(StartParms, QV_StartParms)
  explicit StartParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_START_NAME, stepId);
    v.field(QV_SPEC_START_STEPS, machineList);
    v.field(QV_SPEC_START_HOSTS, adapterList);
    v.field(QV_SPEC_START_LIST3, protocolList);
    v.field(QV_SPEC_START_LIST4, modeList);
    v.field(QV_SPEC_START_INTS, windowList);
    v.field(QV_SPEC_START_INT64S, memoryList);
  }
  string stepId;
  std::vector<string> machineList;
  std::vector<string> adapterList;
  std::vector<string> protocolList;
  std::vector<string> modeList;
  std::vector<int> windowList;
  // Unsigned amounts carried in the 64-bit list.
  std::vector<int64_t> memoryList;
};

#endif

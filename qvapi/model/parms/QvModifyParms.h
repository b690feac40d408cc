// QvModifyParms: one change (kind 0-12) to the listed steps, with its value as an int, an
// int64 or a text, and the per-step results (bits RESULT_*) the schedd fills in. The
// consumable memory (kind 2) travels in megabytes, as the user gives it; the step's resource
// requirements hold bytes, so each daemon that applies it takes memoryBytes().
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVMODIFYPARMS_H
#define QV_MODEL_PARMS_QVMODIFYPARMS_H

#include <cstdint>

#include "qvapi/model/parms/CmdParms.h"

class QvModifyParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvModifyParms, QV_QvModifyParms)
  enum { KIND_MAX = 12 };
  enum Result { RESULT_DONE = 0x1000, RESULT_NOT_ALLOWED = 0x10000, RESULT_FAILED = 0x100000 };
  explicit QvModifyParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_MODIFY_KIND, kind);
    v.field(QV_SPEC_MODIFY_STEPS, stepList);
    v.field(QV_SPEC_MODIFY_INT, intValue);
    v.field(QV_SPEC_MODIFY_INT64, int64Value);
    v.field(QV_SPEC_MODIFY_TEXT, textValue);
    v.field(QV_SPEC_MODIFY_RESULTS, results);
  }
  static bool validKind(int k) { return k >= 0 && k <= KIND_MAX; }
  // The most megabytes whose bytes fit a 64-bit amount.
  static constexpr int64_t MAX_MEMORY_MB = INT64_MAX >> 20;
  // int64Value (megabytes) in bytes. A value beyond +-MAX_MEMORY_MB, which the command
  // refuses, becomes the nearest amount that fits rather than wrapping.
  int64_t memoryBytes() const {
    const int64_t mb = int64Value > MAX_MEMORY_MB    ? MAX_MEMORY_MB
                       : int64Value < -MAX_MEMORY_MB ? -MAX_MEMORY_MB
                                                     : int64Value;
    return mb * (int64_t{1} << 20);
  }
  int kind = 0;
  std::vector<string> stepList;
  int intValue = 0;
  int64_t int64Value = 0;
  string textValue;
  std::vector<int> results;
};

#endif

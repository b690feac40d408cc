// MachineExpr: lets the expression evaluator read a machine record by the names that run
// policy expressions use (Arch, OpSys, Memory, Disk, LoadAvg, Cpus, KeyboardIdle, ...).
//
// Thread safety: the caller holds the machine lock for reading (or writing) while an
// evaluation runs; the adapter itself only borrows the record.
#ifndef QV_STARTD_MACHINEEXPR_H
#define QV_STARTD_MACHINEEXPR_H

#include "qvapi/expr/ExprContext.h"

class QvMachine;

class MachineExpr : public ExprContext {
 public:
  explicit MachineExpr(const QvMachine* m) : m_(m) {}
  ELEM* exprFetch(const char* name) override;

 private:
  const QvMachine* m_;
};

#endif

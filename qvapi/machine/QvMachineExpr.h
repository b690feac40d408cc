// QvMachineExpr: lets the expression evaluator read a machine record by the names that run
// policy and job expressions use (Arch, OpSys, Machine, QV_Version, Memory, TotalMemory,
// FreeRealMemory, VirtualMemory, Disk, LargePageMemory, LoadAvg, Cpus, Speed, KeyboardIdle,
// Custom, Feature, Pool; any letter case). Other names are unknown here (null).
//
// Thread safety: the caller holds the machine lock (read or write) while an evaluation runs;
// the adapter only borrows the record.
#ifndef QV_MACHINE_QVMACHINEEXPR_H
#define QV_MACHINE_QVMACHINEEXPR_H

#include "qvapi/expr/ExprContext.h"

class QvMachine;

class QvMachineExpr : public ExprContext {
 public:
  // m is borrowed and may be null (then no name is known).
  explicit QvMachineExpr(const QvMachine* m) : m_(m) {}
  ELEM* exprFetch(const char* name) override;

 private:
  const QvMachine* m_;
};

#endif

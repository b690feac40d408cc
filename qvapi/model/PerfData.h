// Performance and workload statistics records: the schedd's counters, the startd's
// transaction and job counts, and a workload-manager sample.
//
// ScheddPerfData holds 16 ints; values 11-16 are the machine transaction counters of kinds
// 0, 1, 4, 5, 2, 3 (connections, failed connections, outbound, failed outbound, inbound,
// failed inbound).
//
// Thread safety: needs external locking (built by one thread and sent).
#ifndef QV_MODEL_PERFDATA_H
#define QV_MODEL_PERFDATA_H

#include <cstdint>
#include <vector>

#include "qvapi/model/ModelContext.h"

class ScheddPerfData : public ModelContext {
 public:
  static constexpr int kValues = 16;
  // The counter kind each of values 11-16 (indexes 10-15) holds.
  static constexpr int kCounterKinds[6] = {0, 1, 4, 5, 2, 3};
  ScheddPerfData() : values(kValues, 0) {}
  int sub_type() const override { return QV_ScheddPerfData; }
  void visitFields(FieldVisitor& v) override { v.field(QV_SPEC_SPD_VALUES, values); }
  // Value n (1-16); 0 for n out of range.
  int value(int n) const { return n >= 1 && n <= static_cast<int>(values.size()) ? values[n - 1] : 0; }
  // Sets value n (1-16). -1 out of range.
  int setValue(int n, int v) {
    if (n < 1 || n > kValues) return -1;
    if (values.size() < static_cast<size_t>(kValues)) values.resize(kValues, 0);
    values[n - 1] = v;
    return 0;
  }
  std::vector<int> values;
};

class StartdPerfData : public ModelContext {
 public:
  int sub_type() const override { return QV_StartdPerfData; }
  void visitFields(FieldVisitor& v) override {
    v.field(QV_SPEC_STPD_TRANSACTIONS, transactionCounts);
    v.field(QV_SPEC_STPD_JOBS, jobCounts);
  }
  std::vector<int> transactionCounts;  // by transaction counter kind
  std::vector<int> jobCounts;          // steps started, completed, removed, vacated ...
};

class WlmStat : public ModelContext {
 public:
  int sub_type() const override { return QV_WlmStat; }
  void visitFields(FieldVisitor& v) override {
    v.field(QV_SPEC_WLM_CPU_TOTAL, cpuTotal);
    v.field(QV_SPEC_WLM_CPU_SNAPSHOT, cpuSnapshot);
    v.field(QV_SPEC_WLM_MEM_SNAPSHOT, memorySnapshot);
    v.field(QV_SPEC_WLM_MEM_HIGH, memoryHighWater);
  }
  int64_t cpuTotal = 0;
  int cpuSnapshot = 0;
  int memorySnapshot = 0;
  int64_t memoryHighWater = 0;
};

#endif

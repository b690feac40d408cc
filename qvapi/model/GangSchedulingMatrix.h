// The gang matrix of a node set: per node (NodeSchedule) its CPUs, per CPU the step that
// runs in each time slice (an empty id = idle). Also the time slice handed out by
// getTimeSlice (TimeSlice, sub_type 82 when it holds a step) and the cancellation of a sent
// matrix.
//
// Compression drops the time slices that are idle on every CPU of every node. The expanded
// copy repeats each CPU's slices in turn until every CPU has as many as the longest; the
// expansion factor of a CPU is that length over its own count, rounded up.
//
// Thread safety: needs external locking (the disjoint set's lock in the negotiator; a sent
// copy is only read); the reference count is thread-safe.
#ifndef QV_MODEL_GANGSCHEDULINGMATRIX_H
#define QV_MODEL_GANGSCHEDULINGMATRIX_H

#include <cstdint>
#include <vector>

#include "qvapi/model/ModelContext.h"

class Step;

class TimeSlice : public ModelContext {
 public:
  TimeSlice() = default;
  TimeSlice(const string& step, int slice, int cpuIndex) : stepId(step), number(slice), cpu(cpuIndex) {}
  int sub_type() const override { return QV_TimeSlice; }
  void visitFields(FieldVisitor& v) override {
    v.field(QV_SPEC_TS_STEP, stepId);
    v.field(QV_SPEC_TS_NUMBER, number);
    v.field(QV_SPEC_TS_CPU, cpu);
  }
  string stepId;
  int number = 0;
  int cpu = 0;
  Step* step = nullptr;  // not owned; filled by a daemon that knows the step
};

// A slice with no step: answers sub_type 17, not 82.
class IdleTimeSlice : public TimeSlice {
 public:
  using TimeSlice::TimeSlice;
  int sub_type() const override { return QV_CONTEXT; }
};

class NodeSchedule : public ModelContext {
 public:
  NodeSchedule() = default;
  explicit NodeSchedule(const string& node) : nodeName(node) {}
  int sub_type() const override { return QV_NodeSchedule; }
  void visitFields(FieldVisitor& v) override {
    v.field(QV_SPEC_NS_NAME, nodeName);
    v.field(QV_SPEC_NS_FIRST, firstSent);
    v.field(QV_SPEC_NS_CPUS, sliceCounts);
    v.field(QV_SPEC_NS_STEPS, steps);
  }
  // 1 ok; -1 when the routed counts and steps disagree (a damaged record).
  int verify_content() override;

  // Adds a CPU with these slices (step ids, "" idle). Returns the CPU's index.
  int addCpu(const std::vector<string>& slices);
  int cpuCount() const { return static_cast<int>(sliceCounts.size()); }
  // Slices of a CPU; -1 for a CPU out of range.
  int sliceCount(int cpu) const;
  // The step of a slice, or null out of range ("" = idle).
  const string* slice(int cpu, int number) const;
  int setSlice(int cpu, int number, const string& step);

  string nodeName;
  int firstSent = 0;
  std::vector<int> sliceCounts;  // per CPU
  std::vector<string> steps;     // every CPU's slices in CPU order

 private:
  int offset(int cpu) const;
};

class GangSchedulingMatrix : public ModelContext {
 public:
  using NodeSchedule = ::NodeSchedule;
  using TimeSlice = ::TimeSlice;

  GangSchedulingMatrix() = default;
  // configValue: the cluster setting the sets pass on; id: the matrix identifier (a time).
  GangSchedulingMatrix(int configValue, int64_t id);
  // A copy of other; with expand set, the expanded copy.
  GangSchedulingMatrix(const GangSchedulingMatrix& other, int expand);
  int sub_type() const override { return QV_GangSchedulingMatrix; }
  void visitFields(FieldVisitor& v) override;

  // Adds the node's schedule (a reference); a schedule for a node already present replaces
  // it. -1 for null.
  int addNode(NodeSchedule* s);
  // 0 removed, -1 no such node.
  int removeNode(const string& node);
  // The node names in order.
  void getNodeList(std::vector<string>& out) const;
  // The node's schedule (still the matrix's), or null.
  NodeSchedule* getNodeSchedule(const string& node) const;
  // 0 marked, -1 no such node.
  int markFirstSent(const string& node);
  // -1 for an unknown node or CPU.
  int cpuCount(const string& node) const;
  int getTimeSliceCount(const string& node, int cpu) const;
  // A new slice (the caller deletes it): a TimeSlice for a step, an IdleTimeSlice for an idle
  // slice. 0 ok; -1 unknown node, CPU or slice (out untouched).
  int getTimeSlice(const string& node, int slice, int cpu, TimeSlice*& out) const;
  // Drops the slices idle everywhere. 1 when any was dropped, else 0.
  int compress();
  // The largest expansion factor of any CPU (1 when all CPUs have the longest length).
  int maxExpansionFactor() const;

  // Seconds until the startds switch to the matrix; negative once passed.
  int64_t timeUntilCommit() const;
  void setCommitTime(int64_t t) { commitTime_ = t; }
  int64_t commitTime() const { return commitTime_; }
  int64_t id() const { return id_; }
  // A sent copy gets an identifier of its own, so a failure report names exactly it.
  void setId(int64_t id) { id_ = id; }
  int configValue() const { return config_; }

  string& to_string(string& s) const override;

  int sendAttempts = 0;

 private:
  int longestCpu() const;

  int64_t id_ = 0;
  int config_ = 0;
  int64_t commitTime_ = 0;
  RefList<NodeSchedule> nodes_;
};

// Tells nodes to drop a matrix sent before (by its identifier).
class GangSchedulingMatrixCancellation : public ModelContext {
 public:
  int sub_type() const override { return QV_GangSchedulingMatrixCancellation; }
  void visitFields(FieldVisitor& v) override {
    v.field(QV_SPEC_GSMC_ID, matrixId);
    v.field(QV_SPEC_GSMC_NODES, nodes);
  }
  int64_t matrixId = 0;
  std::vector<string> nodes;
};

#endif

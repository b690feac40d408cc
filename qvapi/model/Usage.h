// Resource usage records: Rusage (one process group's usage), EventUsage (the usage at one
// accounting event) and DispatchUsage (one dispatch of a step on a machine: starter and step
// usage and its events).
//
// Thread safety: needs external locking (the owning step's lock).
#ifndef QV_MODEL_USAGE_H
#define QV_MODEL_USAGE_H

#include <sys/resource.h>

#include <cstdint>
#include <memory>

#include "qvapi/model/ModelContext.h"

// The 128-byte usage block: CPU times in microseconds, then the counters of struct rusage.
struct rusage64 {
  int64_t utime_usec;
  int64_t stime_usec;
  int64_t maxrss;
  int64_t ixrss;
  int64_t idrss;
  int64_t isrss;
  int64_t minflt;
  int64_t majflt;
  int64_t nswap;
  int64_t inblock;
  int64_t oublock;
  int64_t msgsnd;
  int64_t msgrcv;
  int64_t nsignals;
  int64_t nvcsw;
  int64_t nivcsw;
};
static_assert(sizeof(rusage64) == 128, "the usage block is 128 bytes");

class Rusage : public ModelContext {
 public:
  static constexpr int kInvalidData = -4;

  Rusage() = default;
  int sub_type() const override { return QV_Rusage; }
  void visitFields(FieldVisitor& v) override;

  // All zeros until some usage was stored.
  const rusage64& usage() const { return ru_ ? *ru_ : kNoUsage; }
  // Replaces the block as it stands (a block read back from the status file).
  void setUsage(const rusage64& u) { block() = u; }
  // Whether the record holds a block of its own (none until a usage other than zeros came).
  bool holdsBlock() const { return ru_ != nullptr; }
  int ckptCpuSeconds() const { return ckptCpu_; }
  void setCkptCpuSeconds(int s) { ckptCpu_ = s; }
  // Replaces the block with r's values. kInvalidData (nothing changes) when a time is
  // negative or a microsecond part is out of range; 0 otherwise.
  int update_rusage(const struct rusage& r);
  // Adds other's usage: times and counters summed, maxrss the larger.
  void accumulate(const Rusage& other);
  void clear() override;

 private:
  static const rusage64 kNoUsage;
  // The block, made when the first non-zero usage is stored: a queued step holds two usages
  // and has used nothing. Once made it stays until the record goes, so a reference usage()
  // gave stays good.
  rusage64& block();

  int ckptCpu_ = 0;
  std::unique_ptr<rusage64> ru_;
};

class EventUsage : public ModelContext {
 public:
  int sub_type() const override { return QV_EventUsage; }
  void visitFields(FieldVisitor& v) override;

  int event = 0;
  string name;
  int64_t time = 0;
  Rusage starterUsage;
  Rusage stepUsage;
};

class DispatchUsage : public ModelContext {
 public:
  int sub_type() const override { return QV_DispatchUsage; }
  void visitFields(FieldVisitor& v) override;

  Rusage starterUsage;
  Rusage stepUsage;
  RefList<EventUsage> events;
  int dispatchNumber = 0;
};

#endif

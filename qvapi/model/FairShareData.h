// FairShareData: the CPU a user or group has used, decayed up to its time stamp. Schedds
// and the negotiator decay it the same way: cpu halves every FAIR_SHARE_INTERVAL hours,
//   cpu *= 2^(-(now - stamp) / (FAIR_SHARE_INTERVAL * 3600)),  stamp = now.
//
// Thread safety: the reference count is thread-safe; the values need the record's lock
// (writeLock/readLock/unlock) or the owning table's.
#ifndef QV_MODEL_FAIRSHAREDATA_H
#define QV_MODEL_FAIRSHAREDATA_H

#include <cstdint>

#include "qvapi/model/FairShare.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/thread/Semaphore.h"

class FairShareData : public ModelContext {
 public:
  FairShareData() = default;
  // label: the text log lines name the record by; -1 for the default (the key).
  FairShareData(const string& name, double cpu, int64_t stamp, int type, int label = -1);
  FairShareData(const FairShareData& other);
  int sub_type() const override { return QV_FairShareData; }
  void visitFields(FieldVisitor& v) override;

  // Decays cpu from the stamp to now (0 = the current time) and moves the stamp there. A now
  // before the stamp changes nothing (the record is never grown by a clock step back).
  void update(int64_t now);
  // Adds or subtracts other's cpu; the stamp stays. minus never goes below 0.
  void plus(const FairShareData* other);
  void minus(const FairShareData* other);

  const string& name() const { return name_; }
  // The share's kind: FairShare::USER or FairShare::GROUP. (Not type(): that names the
  // element kind, which every record answers QV_CONTEXT.)
  int shareType() const { return type_; }
  double cpu() const { return cpu_; }
  void setCpu(double c) { cpu_ = c; }
  int64_t timeStamp() const { return stamp_; }
  void setTimeStamp(int64_t t) { stamp_ = t; }
  string key() const { return FairShare::formKey(name_, type_); }
  const string& label() const { return label_; }

  // The record lock, traced as "FAIRSHARE: ... FairShareData ..." under D_LOCKING.
  void writeLock(const char* caller) ACQUIRE(lock_);
  void readLock(const char* caller) ACQUIRE_SHARED(lock_);
  void unlock(const char* caller) RELEASE_GENERIC(lock_);

 private:
  string name_;
  int type_ = FairShare::USER;
  double cpu_ = 0.0;
  int64_t stamp_ = 0;
  string label_;
  Semaphore lock_{1, 0};
};

#endif

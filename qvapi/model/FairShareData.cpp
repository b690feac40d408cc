/*
 * Holds the used CPU of one share and decays it on demand, when update() is called. plus() and
 * minus() combine plain cpu values without looking at either stamp, so callers bring both records
 * to the same time first. The value methods take no lock themselves; the lock methods wrap the
 * semaphore in trace lines.
 */
#include "qvapi/model/FairShareData.h"

#include <cmath>

#include "qvapi/base/Clock.h"
#include "qvapi/thread/LockTrace.h"

// A type other than GROUP is stored as USER, while formKey takes anything but USER as GROUP.
// Settling the type here keeps shareType() and key() in agreement.
FairShareData::FairShareData(const string& name, double cpu, int64_t stamp, int type, int label)
    : name_(name), type_(type == FairShare::GROUP ? FairShare::GROUP : FairShare::USER), cpu_(cpu), stamp_(stamp) {
  label_ = key();
  if (label >= 0) label_ += string(label);
}

// Takes over the values only: the copy gets a default ModelContext base and a fresh lock of its
// own.
FairShareData::FairShareData(const FairShareData& other)
    : ModelContext(),
      name_(other.name_),
      type_(other.type_),
      cpu_(other.cpu_),
      stamp_(other.stamp_),
      label_(other.label_) {}

void FairShareData::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_FS_NAME, name_);
  v.field(QV_SPEC_FS_TYPE, type_);
  v.field(QV_SPEC_FS_CPU, cpu_);
  v.field(QV_SPEC_FS_TIME_STAMP, stamp_);
  // Runs after the fields so that a record made empty is labelled from the name and type just
  // decoded. A label already set stays.
  if (label_.empty()) label_ = key();
}

void FairShareData::update(int64_t now) {
  if (now == 0) now = qv_time();
  if (now <= stamp_) return;
  int interval = FairShare::fair_share_interval.load();
  // A zero or negative interval would divide by zero; such a setting means no decay.
  if (interval > 0) {
    // With an interval of 168 and 302400 seconds elapsed, halfLives is 0.5 and cpu is multiplied
    // by about 0.707.
    const double halfLives = static_cast<double>(now - stamp_) / (static_cast<double>(interval) * 3600.0);
    cpu_ *= std::exp2(-halfLives);
  }
  // The stamp moves even without decay, so an interval set later does not apply to time already
  // accounted for.
  stamp_ = now;
}

void FairShareData::plus(const FairShareData* other) {
  if (other != nullptr) cpu_ += other->cpu_;
}

void FairShareData::minus(const FairShareData* other) {
  if (other == nullptr) return;
  cpu_ -= other->cpu_;
  if (cpu_ < 0.0) cpu_ = 0.0;  // rounding of earlier decays must not leave negative usage
}

void FairShareData::writeLock(const char* caller) {
  qv_lock_trace_linef("FAIRSHARE: %s: Attempting to lock FairShareData %s for write, value = %d\n", caller,
                      label_.c_str(), lock_.value());
  lock_.p();
  qv_lock_trace_linef("FAIRSHARE: %s: Got FairShareData write lock, value = %d\n", caller, nullptr, lock_.value());
}

void FairShareData::readLock(const char* caller) {
  qv_lock_trace_linef("FAIRSHARE: %s: Attempting to lock FairShareData %s for read, value = %d\n", caller,
                      label_.c_str(), lock_.value());
  lock_.pr();
  qv_lock_trace_linef("FAIRSHARE: %s: Got FairShareData read lock, value = %d\n", caller, nullptr, lock_.value());
}

// Ends a write lock and a read lock alike.
void FairShareData::unlock(const char* caller) {
  qv_lock_trace_linef("FAIRSHARE: %s: Releasing lock on FairShareData %s , value = %d\n", caller, label_.c_str(),
                      lock_.value());
  lock_.v();
}

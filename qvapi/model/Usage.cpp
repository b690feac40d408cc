#include "qvapi/model/Usage.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
constexpr int kWords = sizeof(rusage64) / sizeof(int64_t);
}  // namespace

void Rusage::visitFields(FieldVisitor& v) {
  // The array exists only for the visit: every visitor is done with it when field() returns,
  // and a queued step holds two usages, so a kept copy would cost 256 bytes a step.
  std::vector<int64_t> wire(kWords);
  std::memcpy(wire.data(), &ru_, sizeof ru_);
  v.field(QV_SPEC_RUSAGE_COUNTERS, wire);
  // A stored array of the wrong length leaves the block as it was.
  if (wire.size() == static_cast<size_t>(kWords)) std::memcpy(&ru_, wire.data(), sizeof ru_);
  v.field(QV_SPEC_RUSAGE_CKPT_CPU, ckptCpu_);
}

int Rusage::update_rusage(const struct rusage& r) {
  const auto bad = [](const timeval& t) { return t.tv_sec < 0 || t.tv_usec < 0 || t.tv_usec >= 1000000; };
  if (bad(r.ru_utime) || bad(r.ru_stime)) return kInvalidData;
  ru_.utime_usec = static_cast<int64_t>(r.ru_utime.tv_sec) * 1000000 + r.ru_utime.tv_usec;
  ru_.stime_usec = static_cast<int64_t>(r.ru_stime.tv_sec) * 1000000 + r.ru_stime.tv_usec;
  ru_.maxrss = r.ru_maxrss;
  ru_.ixrss = r.ru_ixrss;
  ru_.idrss = r.ru_idrss;
  ru_.isrss = r.ru_isrss;
  ru_.minflt = r.ru_minflt;
  ru_.majflt = r.ru_majflt;
  ru_.nswap = r.ru_nswap;
  ru_.inblock = r.ru_inblock;
  ru_.oublock = r.ru_oublock;
  ru_.msgsnd = r.ru_msgsnd;
  ru_.msgrcv = r.ru_msgrcv;
  ru_.nsignals = r.ru_nsignals;
  ru_.nvcsw = r.ru_nvcsw;
  ru_.nivcsw = r.ru_nivcsw;
  return 0;
}

void Rusage::accumulate(const Rusage& other) {
  int64_t* a = &ru_.utime_usec;
  const int64_t* b = &other.ru_.utime_usec;
  for (int i = 0; i < kWords; i++) a[i] += b[i];
  // The peak resident size is a maximum, not a sum.
  ru_.maxrss = std::max(ru_.maxrss - other.ru_.maxrss, other.ru_.maxrss);
  ckptCpu_ += other.ckptCpu_;
}

void Rusage::clear() {
  ru_ = rusage64{};
  ckptCpu_ = 0;
}

void EventUsage::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_EU_NUMBER, event);
  v.field(QV_SPEC_EU_NAME, name);
  v.field(QV_SPEC_EU_TIME, time);
  v.embedded(QV_SPEC_EU_STARTER, starterUsage);
  v.embedded(QV_SPEC_EU_STEP, stepUsage);
}

void DispatchUsage::visitFields(FieldVisitor& v) {
  v.embedded(QV_SPEC_DU_STARTER, starterUsage);
  v.embedded(QV_SPEC_DU_STEP, stepUsage);
  v.list(QV_SPEC_DU_EVENTS, events);
  v.field(QV_SPEC_DU_COUNT, dispatchNumber);
}

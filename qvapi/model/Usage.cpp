#include "qvapi/model/Usage.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
constexpr int kWords = sizeof(rusage64) / sizeof(int64_t);
}  // namespace

const rusage64 Rusage::kNoUsage{};

rusage64& Rusage::block() {
  if (!ru_) ru_ = std::make_unique<rusage64>();
  return *ru_;
}

void Rusage::visitFields(FieldVisitor& v) {
  // The array exists only for the visit: every visitor is done with it when field() returns,
  // and a queued step holds two usages, so a kept copy would cost 256 bytes a step.
  std::vector<int64_t> wire(kWords);
  std::memcpy(wire.data(), &usage(), sizeof(rusage64));
  v.field(QV_SPEC_RUSAGE_COUNTERS, wire);
  // A stored array of the wrong length leaves the block as it was; an array of zeros makes
  // no block (a decoded queued step's usages stay without one).
  if (wire.size() == static_cast<size_t>(kWords) &&
      (ru_ || std::any_of(wire.begin(), wire.end(), [](int64_t w) { return w != 0; })))
    std::memcpy(&block(), wire.data(), sizeof(rusage64));
  v.field(QV_SPEC_RUSAGE_CKPT_CPU, ckptCpu_);
}

int Rusage::update_rusage(const struct rusage& r) {
  const auto bad = [](const timeval& t) { return t.tv_sec < 0 || t.tv_usec < 0 || t.tv_usec >= 1000000; };
  if (bad(r.ru_utime) || bad(r.ru_stime)) return kInvalidData;
  rusage64& ru = block();
  ru.utime_usec = static_cast<int64_t>(r.ru_utime.tv_sec) * 1000000 + r.ru_utime.tv_usec;
  ru.stime_usec = static_cast<int64_t>(r.ru_stime.tv_sec) * 1000000 + r.ru_stime.tv_usec;
  ru.maxrss = r.ru_maxrss;
  ru.ixrss = r.ru_ixrss;
  ru.idrss = r.ru_idrss;
  ru.isrss = r.ru_isrss;
  ru.minflt = r.ru_minflt;
  ru.majflt = r.ru_majflt;
  ru.nswap = r.ru_nswap;
  ru.inblock = r.ru_inblock;
  ru.oublock = r.ru_oublock;
  ru.msgsnd = r.ru_msgsnd;
  ru.msgrcv = r.ru_msgrcv;
  ru.nsignals = r.ru_nsignals;
  ru.nvcsw = r.ru_nvcsw;
  ru.nivcsw = r.ru_nivcsw;
  return 0;
}

void Rusage::accumulate(const Rusage& other) {
  ckptCpu_ += other.ckptCpu_;
  if (!other.ru_) return;  // adds nothing
  rusage64& ru = block();
  int64_t* a = &ru.utime_usec;
  const int64_t* b = &other.ru_->utime_usec;
  for (int i = 0; i < kWords; i++) a[i] += b[i];
  // The peak resident size is a maximum, not a sum.
  ru.maxrss = std::max(ru.maxrss - other.ru_->maxrss, other.ru_->maxrss);
}

void Rusage::clear() {
  if (ru_) *ru_ = rusage64{};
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

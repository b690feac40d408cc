/*
 * Hands a limit's kind and values to a field visitor, labels it from a table keyed by kind, and
 * applies process limits with setrlimit. Applying starts from the limits the process already has,
 * overlays the requested values and bounds the soft one by the hard one. Failures return -1 with a
 * message that uses the same labels.
 */
#include "qvapi/model/Limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

void QvLimit::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_LIMIT_KIND, kind_);
  v.field(QV_SPEC_LIMIT_HARD, hard_);
  v.field(QV_SPEC_LIMIT_SOFT, soft_);
}

namespace {
struct Label {
  int kind;
  const char* name;
  const char* units;
};
constexpr Label kLabels[] = {
    {QvLimit::CPU, "cpu_limit", "seconds"},
    {QvLimit::FILE_SIZE, "file_limit", "bytes"},
    {QvLimit::DATA, "data_limit", "bytes"},
    {QvLimit::STACK, "stack_limit", "bytes"},
    {QvLimit::CORE, "core_limit", "bytes"},
    {QvLimit::RSS, "rss_limit", "bytes"},
    {QvLimit::STEP_CPU, "job_cpu_limit", "seconds"},
    {QvLimit::WALL_CLOCK, "wall_clock_limit", "seconds"},
    {QvLimit::CKPT_TIME, "ckpt_time_limit", "seconds"},
};
// Returns null for a kind without a row, such as 6; name() and units() turn that into their
// fallback texts.
const Label* labelOf(int kind) {
  for (const Label& l : kLabels) {
    if (l.kind == kind) return &l;
  }
  return nullptr;
}
}  // namespace

const char* QvLimit::name() const {
  const Label* l = labelOf(kind_);
  return l ? l->name : "unknown_limit";
}

const char* QvLimit::units() const {
  const Label* l = labelOf(kind_);
  return l ? l->units : "";
}

namespace {
// INT64_MAX is not the kernel's infinity, so it needs mapping. Callers rule out NOT_SET first,
// since -1 cast to the unsigned type would become its largest value.
rlim_t toRlim(int64_t v) { return v == QvLimit::UNLIMITED ? RLIM_INFINITY : static_cast<rlim_t>(v); }
}  // namespace

int ProcessLimit::set(const char* stepId, const char* program, string& errText) const {
  // Only the six process kinds map to resource numbers; the step kinds (11-13) would name
  // unrelated kernel limits.
  if (kind() < CPU || kind() > RSS) {
    errText.sprintf("%s: %s is not a process limit (kind %d) for step %s", program ? program : "", name(), kind(),
                    stepId ? stepId : "");
    return -1;
  }
  if (hard() == NOT_SET && soft() == NOT_SET) return 0;
  const auto resource = static_cast<__rlimit_resource_t>(kind());
  struct rlimit rl;
  // The current pair supplies the hard value when just a soft one is requested; if it can't be
  // read, both start as unlimited.
  if (getrlimit(resource, &rl) != 0) rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
  if (hard() != NOT_SET) rl.rlim_max = toRlim(hard());
  // Hard 100 with no soft gives 100/100; soft 50 with no hard gives 50 under the inherited hard
  // value.
  rl.rlim_cur = soft() != NOT_SET ? toRlim(soft()) : rl.rlim_max;
  // A soft value above the hard one would be refused by the kernel; the hard one bounds it.
  if (rl.rlim_max != RLIM_INFINITY && (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > rl.rlim_max)) {
    // For example, a soft request of 200 under an inherited hard value of 100 becomes 100.
    rl.rlim_cur = rl.rlim_max;
  }
  if (setrlimit(resource, &rl) != 0) {
    // Saved at once, because the calls that build the message may change errno.
    const int err = errno;
    errText.sprintf("%s: setrlimit of %s to %lld/%lld failed for step %s: %s", program ? program : "", name(),
                    static_cast<long long>(soft()), static_cast<long long>(hard()), stepId ? stepId : "",
                    std::strerror(err));
    return -1;
  }
  return 0;
}

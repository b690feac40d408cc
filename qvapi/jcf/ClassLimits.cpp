#include "qvapi/jcf/ClassLimits.h"

#include "qvapi/config/QvConfig.h"
#include "qvapi/jcf/DefaultClass.h"
#include "qvapi/jcf/Values.h"
#include "qvapi/model/StepVars.h"

namespace {

// value lowered to cap; a cap of -1 (none) or unlimited lowers nothing, an unset value takes it.
int64_t capped(int64_t value, int64_t cap) {
  if (cap == QvLimit::NOT_SET) return value;
  if (value == QvLimit::NOT_SET) return cap;
  if (cap == QvLimit::UNLIMITED) return value;
  return value > cap ? cap : value;
}

}  // namespace

bool resolve_class_limit(int64_t classHard, int64_t classSoft, QvLimit& step) {
  const int64_t hard = capped(step.hard(), classHard);
  int64_t soft = capped(step.soft(), classSoft);
  if (hard != QvLimit::NOT_SET && soft != QvLimit::NOT_SET && soft > hard) soft = hard;
  const bool changed = hard != step.hard() || soft != step.soft();
  step.setHard(hard);
  step.setSoft(soft);
  return changed;
}

int apply_class_limits(const QvConfig* cls, StepVars& v) {
  if (cls == nullptr) return 0;
  int changed = 0;
  // Works on a copy of the step's limit, so a limit the class leaves as it is (most are not
  // set anywhere) is not made in the step.
  const auto apply = [&](const char* keyword, bool bytes, auto& slot) {
    string text = cls->value(keyword);
    if (text.empty()) return;
    int64_t hard = JCF_NOT_SET, soft = JCF_NOT_SET;
    int rc = bytes ? parse_byte_limit(text.c_str(), &hard, &soft) : parse_time_limit(text.c_str(), &hard, &soft);
    if (rc != 0) return;
    QvLimit limit(slot.kind());
    limit.setHard(slot.hard());
    limit.setSoft(slot.soft());
    if (!resolve_class_limit(hard, soft, limit)) return;
    slot.setHard(limit.hard());
    slot.setSoft(limit.soft());
    changed++;
  };
  apply("cpu_limit", false, v.cpuLimit);
  apply("data_limit", true, v.dataLimit);
  apply("core_limit", true, v.coreLimit);
  apply("file_limit", true, v.fileLimit);
  apply("stack_limit", true, v.stackLimit);
  apply("rss_limit", true, v.rssLimit);
  apply("job_cpu_limit", false, v.stepCpuLimit);
  apply("wall_clock_limit", false, v.wallClockLimit);
  apply("ckpt_time_limit", false, v.ckptTimeLimit);
  return changed;
}

int apply_class_limits(StepVars& v) {
  const char* name = v.jobClass.empty() ? kNoClassName : v.jobClass.c_str();
  QvConfigRef cls(QvConfig::get_stanza(name, STANZA_CLASS), __func__);
  return apply_class_limits(cls.get(), v);
}

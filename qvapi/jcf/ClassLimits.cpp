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
  struct {
    const char* keyword;
    bool bytes;
    QvLimit* limit;
  } limits[] = {
      {"cpu_limit", false, &v.cpuLimit},
      {"data_limit", true, &v.dataLimit},
      {"core_limit", true, &v.coreLimit},
      {"file_limit", true, &v.fileLimit},
      {"stack_limit", true, &v.stackLimit},
      {"rss_limit", true, &v.rssLimit},
      {"job_cpu_limit", false, &v.stepCpuLimit},
      {"wall_clock_limit", false, &v.wallClockLimit},
      {"ckpt_time_limit", false, &v.ckptTimeLimit},
  };
  int changed = 0;
  for (const auto& l : limits) {
    string text = cls->value(l.keyword);
    if (text.empty()) continue;
    int64_t hard = JCF_NOT_SET, soft = JCF_NOT_SET;
    int rc = l.bytes ? parse_byte_limit(text.c_str(), &hard, &soft) : parse_time_limit(text.c_str(), &hard, &soft);
    if (rc != 0) continue;
    if (resolve_class_limit(hard, soft, *l.limit)) changed++;
  }
  return changed;
}

int apply_class_limits(StepVars& v) {
  const char* name = v.jobClass.empty() ? kNoClassName : v.jobClass.c_str();
  QvConfigRef cls(QvConfig::get_stanza(name, STANZA_CLASS), __func__);
  return apply_class_limits(cls.get(), v);
}

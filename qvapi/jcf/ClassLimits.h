// The limits a job class puts on its steps. A class stanza may give each step limit as
// "hard[,soft]" (cpu_limit, data_limit, core_limit, file_limit, stack_limit, rss_limit,
// job_cpu_limit, wall_clock_limit, ckpt_time_limit; the forms of a job command file). For each
// limit the class gives:
//   - a value the step leaves unset (-1) takes the class's value (the class's limit is the
//     default of a step that sets none);
//   - a hard (soft) value above the class's hard (soft) value is lowered to it ("unlimited"
//     counts as above every number; a class value of "unlimited" lowers nothing);
//   - a soft value left above the hard one is lowered to the hard one.
// A limit the class does not give, or gives in a form that does not parse, leaves the step's
// value as it is.
//
// The schedd applies them when a job arrives, so the central manager, the startd and the
// starter all see the limits in force; a submitter cannot get around them by what it sends.
//
// Thread safety: reentrant; apply_class_limits reads the configuration in force.
#ifndef QV_JCF_CLASSLIMITS_H
#define QV_JCF_CLASSLIMITS_H

#include <cstdint>

#include "qvapi/model/Limits.h"

class QvConfig;
class StepVars;

// One limit of the step against the class's (classHard, classSoft: -1 when the class gives
// none). True when step changed.
bool resolve_class_limit(int64_t classHard, int64_t classSoft, QvLimit& step);

// Every limit of v against the class stanza cls (null: nothing changes). The number of limits
// changed.
int apply_class_limits(const QvConfig* cls, StepVars& v);

// The same with the class stanza of v's class in the configuration in force (a step filed
// without a class is of "No_Class", DefaultClass.h; an unknown class takes the "default"
// class stanza). The number of limits changed; 0 without a configuration.
int apply_class_limits(StepVars& v);

#endif

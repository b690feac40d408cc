// Checks a parsed job against the configuration in force and against itself: the class exists
// and admits the user and group; limits stay within the class's; requirements, preferences and
// dependencies are single valid expressions and dependencies name earlier steps; the node,
// task, blocking and geometry statements fit together and fit the step type; a Gridframe step
// is one the configuration enables and asks by exactly one of size, shape and partition, and
// no other step type has gf_ statements; consumable resources are configured.
// Scheduler-dependent support (a task geometry under the default scheduler, say) is left to
// the negotiator.
//
// Thread safety: reentrant; reads the configuration in force, which the caller keeps in force
// (holds the configuration lock shared) for the call.
#ifndef QV_JCF_VERIFY_H
#define QV_JCF_VERIFY_H

#include "qvapi/jcf/JcfError.h"
#include "qvapi/jcf/ParsedJob.h"

class ConfigSet;

// Returns 0 when the job is consistent, else -1 with each fault recorded in errors against the
// line that caused it. config is the configuration in force (null: none is checked beyond the
// job itself, and GRIDFRAME_ENABLE reads as its default, off, so a Gridframe step is refused).
int verify_parsed_job(const ParsedJob& job, const ConfigSet* config, JcfErrors& errors);

#endif

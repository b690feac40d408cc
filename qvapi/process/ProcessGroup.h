// Questions about a process group left behind by an earlier process of this system.
//
// A group id recorded for a step's task may have been reused by the time a later process
// looks at it, so a recorded group is ended only while a process of the step's user is still
// in it; a group now held only by others is left alone.
//
// Thread safety: no shared state; reads /proc.
#ifndef QV_PROCESS_PROCESSGROUP_H
#define QV_PROCESS_PROCESSGROUP_H

#include <sys/types.h>

// True when /proc shows a process owned by uid whose process group is pgid. False for a
// group id of 1 or below, for a group with no such process and when /proc cannot be read.
bool groupHasProcessOf(pid_t pgid, uid_t uid);

#endif

// The periodic checkpoint file cleanup of the schedd. Finished steps leave the names of their
// checkpoint files in "ckpt_file_list" in the spool (one per line). Each pass, when
// CHECKPOINT_CLEANUP_PROGRAM is set, renames the list to a fresh temporary file beside it and
// copies that into a directory made for the pass under the schedd's file directory (the
// directory of its log), given to the administrative account, which cannot enter the
// daemon's private spool. It runs the program as that account with the copy's name and
// CKPT_CLEANUP_INTERVAL as its arguments, and appends whatever lines the program left in the
// copy back to the list (behind any names recorded meanwhile). The temporary file and the
// pass's directory are removed before the pass ends. A program still running after one interval is killed (logged), so a
// program that never ends cannot stop the cleanup for good.
//
// The list and the temporary file are handled by the daemon itself, never by switching the
// effective user of the threaded process; the temporary file is given to the administrative
// account so that its program may edit it.
//
// Thread safety: the list is read, renamed and appended only under ckpt_cleanup_lock.
#ifndef QV_SCHEDD_SCHEDDCKPTCLEANUP_H
#define QV_SCHEDD_SCHEDDCKPTCLEANUP_H

#include "lib/string.h"

class QmDaemon;

// One pass with this program and interval (seconds). Returns 0 when it ran the program, 1
// when there was nothing to do (no program, no list), -1 on a failure (logged).
int ckptFileCleanup(QmDaemon& d, const string& program, int interval);

// Appends the contents of from to list under ckpt_cleanup_lock (list created with 0644, no
// link followed). 0, or -1 (logged) when a file could not be opened, read or written; what
// was appended stays.
int ckptCopyList(QmDaemon& d, const string& list, const string& from);

#endif

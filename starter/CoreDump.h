// The starter's core dumps: on SIGSEGV, SIGABRT or SIGILL the starter notes the signal in its
// log, takes the administrative account's identity (euid and egid, from real uid 0), lifts
// the core-file size limit and dumps core in the core directory (the -C value). Cores go only
// into a directory that is root's and not writable by others (the administrative account
// writes there through the directory's group): never into a shared directory such as /tmp.
// Without a usable directory the signal is only noted, and no core limit is raised.
//
// The process stays dumpable across the identity change (the kernel clears that mark when
// the ids change), or no core would be written.
//
// Thread safety: install from the main thread before other threads start; the handler only
// makes async-signal-safe calls on what install copied.
#ifndef QV_STARTER_COREDUMP_H
#define QV_STARTER_COREDUMP_H

#include <sys/types.h>

#include "lib/string.h"

// Whether dir may take cores (absolute, a directory, root's, not writable by others); else
// why not.
bool coreDirUsable(const string& dir, string& why);

// Installs the handler for SIGSEGV, SIGABRT and SIGILL (in that order). coreDir "" (or one
// that is not usable) dumps no core; logPath "" writes no log line; an id of -1 is left
// unchanged. 0 when cores will be dumped in coreDir, else 1 with the reason in why.
int setCoreDumpHandlers(const string& coreDir, const string& logPath, uid_t adminUid, gid_t adminGid, string& why);

#endif

// The starter's core dumps: on SIGSEGV, SIGABRT or SIGILL the starter notes the signal in its
// log, takes the administrative account's identity (euid and egid, from real uid 0), lifts
// the core-file size limit and dumps core in the core directory (the -C value), or in /tmp
// when it cannot change there.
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

// Installs the handler for SIGSEGV, SIGABRT and SIGILL (in that order). coreDir "" means
// /tmp; logPath "" writes no log line; an id of -1 is left unchanged.
void setCoreDumpHandlers(const string& coreDir, const string& logPath, uid_t adminUid, gid_t adminGid);

#endif

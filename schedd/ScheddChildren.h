// The schedd's administrative child and the directory of its own small files.
//
// An administrative child (the checkpoint cleanup program, the installation exits) runs as
// the daemons' administrative account (TovlanUidName). When the child cannot take that
// account's credentials it aborts before executing anything; while the log has the thread
// category (D_THREAD) it first records the failure in "setpcred_failure" in the schedd's
// file directory, created afresh there (never in a directory everyone may write).
//
// Thread safety: stateless; call from the thread that starts the child.
#ifndef QV_SCHEDD_SCHEDDCHILDREN_H
#define QV_SCHEDD_SCHEDDCHILDREN_H

#include "lib/string.h"

class QmDaemon;
class QorvaProcess;

// Where the schedd writes its dumps and failure records: the directory of its log file; the
// spool when it has no log file; "." for a log name without a directory.
string scheddFileDirectory(QmDaemon& daemon);

// Readies p for the administrative account: looked up in the parent, abort on a credential
// failure, the record in dir only with D_THREAD. 0, or -errno of the look-up (-ENOENT: no
// such account), when the child must not be started.
int prepareAdminProcess(QorvaProcess& p, const string& dir);

#endif

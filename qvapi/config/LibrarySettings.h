// Hands the configuration's settings to the lower layers of the library, which cannot read the
// configuration themselves:
//
//   LOCAL_MACHINE   the host's official name (setOfficialHostname) and the address outbound
//                   connections bind to (FileDesc::setBindHost); unset = the system's own
//   STREAM_TIMEOUT  the default time-out of new network streams (NetStream)
//   ADMIN_ACCOUNT   the one uid besides root whose descriptors Unix sockets accept
//   <DAEMON>_DEBUG  the debug flags of the default printer, when daemon is given
//
// Call after a configuration is put in force (start-up and every re-read).
//
// Thread safety: the setters it calls are thread-safe; meant for start-up and reconfiguration.
#ifndef QV_CONFIG_LIBRARYSETTINGS_H
#define QV_CONFIG_LIBRARYSETTINGS_H

#include "lib/string.h"
#include "qvapi/config/ConfigDiag.h"

class ConfigSet;

// daemon is the prefix of the program's debug keyword ("SCHEDD" reads SCHEDD_DEBUG), or null
// to leave the debug flags alone. Returns 0, or -1 with the problems in problems (when given):
// ADMIN_ACCOUNT names no user (Unix sockets then accept descriptors from root only) or the
// debug keyword names unknown flags (those are ignored). Every other setting is applied anyway.
int applyLibrarySettings(const ConfigSet& set, const char* daemon, ConfigDiags* problems = nullptr);

#endif

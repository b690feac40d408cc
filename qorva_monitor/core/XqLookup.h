// Where the cluster's services are, for the machine window's Find entries: which configured
// central manager answers a TCP probe, which machines are the schedd hosts, and which
// scheduler the configuration selects. The answers go to the message area.
//
// Thread safety: owned by the front end's event thread.
#ifndef QV_MONITOR_CORE_XQLOOKUP_H
#define QV_MONITOR_CORE_XQLOOKUP_H

#include <memory>

class FileDesc;

// The longest a probe waits for its connection: an unreachable host cannot hold the window.
constexpr int XQ_PROBE_TIMEOUT_MS = 5000;

// A connection to host:port (nothing is sent), or null: a host that does not resolve or does
// not answer within XQ_PROBE_TIMEOUT_MS is traced; a connection that cannot be made at all
// (no socket) is reported in the message area with its error number.
std::unique_ptr<FileDesc> do_connect(const char* host, int port);

// Probes CM_connected, else each configured central manager in order, and says which serves.
void cmdFindCM();
// Lists the configured schedd hosts.
void cmdFindSchedd();
// Names the configured scheduler type.
void cmdFindScheduler();

#endif

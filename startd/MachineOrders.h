// The startd's orders that concern the machine as a whole: the control orders the local
// master forwards (drain, drain and resume classes, accounting events, a new central
// manager), the display-activity notice, the request for a full machine report and the
// workload and performance queries.
//
// Senders: the control orders and the activity notice run only for a peer authenticated as
// root or the administrative account on this machine (the Unix socket or one of this
// machine's addresses); a new central manager must be a configured one. The report request
// (80) and the recovery order (50) come only from root or the administrative account on the
// current central manager's machine; the queries take any authenticated peer. A refusal is
// logged and changes nothing.
//
// Thread safety: each transaction object belongs to the handler thread that runs it.
#ifndef QV_STARTD_MACHINEORDERS_H
#define QV_STARTD_MACHINEORDERS_H

class Identity;

// Whether identity may give a machine control order: root or the administrative account,
// over the Unix socket or from localName (this machine). Logs a refusal naming order.
bool localControlAllowed(const Identity* identity, const char* localName, const char* order);

#endif

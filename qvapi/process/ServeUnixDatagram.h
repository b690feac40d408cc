// The listener's side of one datagram on a Unix datagram socket (a local daemon's
// "<name>_dgram" socket). The datagram is framed as on a UDP port: the auth record, the control
// word, then the transaction's payload, one transaction and no answer.
//
// Who sent it is told by the kernel, per datagram (the socket was opened with SO_PASSCRED): the
// credential's uid must be that sender's uid, and the credential must name this machine and
// this socket's path. A datagram that fails any check, carries no sender credentials, is longer
// than the largest one sent, or names a number the table does not hold runs nothing.
//
// Thread safety: one call at a time per socket; the context's table and verifier are shared
// read-only.
#ifndef QV_PROCESS_SERVEUNIXDATAGRAM_H
#define QV_PROCESS_SERVEUNIXDATAGRAM_H

class FileDesc;
struct ConnectionContext;

// Waits at most timeoutMs (negative: no limit) for one datagram on socket and serves it.
// Returns the transaction number that ran (> 0), 0 when the datagram was dropped, or -1 when
// none arrived (time-out, nothing waiting on a non-blocking socket, or a socket error).
int serveUnixDatagram(FileDesc* socket, const ConnectionContext& ctx, int timeoutMs);

#endif

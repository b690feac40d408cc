// The listener's side of one datagram: the auth record at its head, then the control word
// and the transaction's payload, run through the command table like a transaction received
// on a connection. A datagram carries exactly one transaction and gets no answer.
//
// A datagram whose auth record is missing, malformed or refused (the verifier logs it), that
// is longer than the largest datagram the queues send, or whose number has no entry, is
// dropped without running anything. The entry's answer does not matter: nothing follows.
//
// serveDatagramBuffer is everything after the socket read, for any socket that frames its
// datagrams this way (UDP ports and local daemons' Unix datagram sockets).
//
// The payload is read from a memory stream that carries the peer's identity, protocol version
// and machine, so the handler sees who sent it exactly as on a connection.
//
// Thread safety: one call at a time per socket; the table and the verifier are shared
// read-only.
#ifndef QV_TRANSACTION_SERVEDATAGRAM_H
#define QV_TRANSACTION_SERVEDATAGRAM_H

#include <stddef.h>

class FileDesc;
struct ConnectionContext;
struct PeerFacts;

// Waits at most timeoutMs (negative: no limit) for one datagram on socket and serves it.
// Returns the transaction number that ran (> 0), 0 when the datagram was dropped, or -1 when
// none arrived (time-out or socket error).
int serveDatagram(FileDesc* socket, const ConnectionContext& ctx, int timeoutMs);

// Serves one datagram already read: len is its real length and buf holds its first
// min(len, MachineQueue::kMaxDatagram + 1) bytes (a longer one is refused unread). peer is what
// the socket told of the sender. Returns the transaction number that ran (> 0), 0 when the
// datagram was dropped, or -1 when ctx has no table or verifier.
int serveDatagramBuffer(const char* buf, size_t len, const PeerFacts& peer, const ConnectionContext& ctx);

#endif

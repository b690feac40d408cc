// UDP sockets for the datagram queues and the datagram listeners.
//
// Outbound datagrams leave from the address of the configured local machine name
// (FileDesc::bindHost), as stream connections do, so the receiver names the right peer.
//
// Thread safety: stateless functions; thread-safe.
#ifndef QV_TRANSACTION_DATAGRAMSOCKET_H
#define QV_TRANSACTION_DATAGRAMSOCKET_H

#include "lib/string.h"

class FileDesc;

namespace DatagramSocket {

// Sends buf[0..len) as one datagram to host:port. 0, or -1 with err set (the host does not
// resolve, no socket, or the send failed or was cut short).
int sendTo(const char* host, int port, const void* buf, int len, string& err);

// A UDP socket bound to host (null or "" = every address) and port (0 = a free one; its
// number is then FileDesc::localPort). Null on failure.
FileDesc* listen(const char* host, int port);

}  // namespace DatagramSocket

#endif

// The first bytes any host may send a daemon, before anything is known of it: the auth
// record of a connection (read with its record marks off a socket, as a listener reads it)
// or of a datagram, and the payload its credential carries.
#include <sys/socket.h>
#include <unistd.h>

#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/AuthRecord.h"
#include "tests/fuzz/FuzzTarget.h"

QV_FUZZ_TARGET {
  fuzz::setUp();
  const Bytes in(data, data + size);
  AuthRecord record;
  unsigned consumed = 0;
  if (record.decode(in, &consumed) == 0) {
    if (consumed > size) __builtin_trap();
    if (static_cast<unsigned>(record.senderHost.length()) > AuthRecord::kMaxHost) __builtin_trap();
    if (static_cast<unsigned>(record.credential.length()) > AuthRecord::kMaxCredential) __builtin_trap();
    Bytes again;
    if (record.encode(again) != 0) __builtin_trap();  // a record we took we can write
  }
  AuthPayload payload;
  (void)payload.decode(in);
  // Off a connection: what fits the socket's buffer, then the end of the stream.
  int fds[2];
  if (size <= 65536 && socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
    const int bufSize = 1 << 18;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
    if (size == 0 || write(fds[0], data, size) == static_cast<ssize_t>(size)) {
      close(fds[0]);
      AuthRecord fromStream;
      string err;
      if (AuthHandshake::receiveRecord(fds[1], 1000, fromStream, err) == 0 &&
          static_cast<unsigned>(fromStream.credential.length()) > AuthRecord::kMaxCredential)
        __builtin_trap();
    } else {
      close(fds[0]);
    }
    close(fds[1]);
  }
  return 0;
}

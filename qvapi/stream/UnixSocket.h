// UnixSocket: a Unix-domain stream socket, with the peer's credentials and the descriptor
// pass used to hand a connection from the startd to a starter.
//
// The descriptor pass: the sender writes the order word (76 pass an open socket, 130 spawn a
// parallel task manager) as a native 4-byte int, then one message of two zero bytes carrying
// the descriptor as SCM_RIGHTS. The receiver reads the word, then the message into a 32-byte
// buffer filled beforehand with 0x61, checks that the two data bytes are zero, and accepts
// the descriptor only from a sender whose uid, at the moment it sent, is root or the
// administrative account. Every socket made here asks for the sender's credentials with each
// message (SO_PASSCRED), so the check sees who sent, not who opened the socket.
//
// Listening sockets are created 0600.
//
// Thread safety: owned by one thread at a time.
#ifndef QV_STREAM_UNIXSOCKET_H
#define QV_STREAM_UNIXSOCKET_H

#include <sys/types.h>

#include "qvapi/stream/FileDesc.h"

class UnixSocket : public FileDesc {
 public:
  static constexpr int PASS_OPEN_SOCKET = 76;
  static constexpr int SPAWN_PARALLEL_TASK_MANAGER = 130;

  explicit UnixSocket(int fd);

  // Connects to the socket at path, waiting at most timeoutMs. Null on failure.
  static UnixSocket* connect(const char* path, int timeoutMs);
  // Binds and listens at path (an old socket file there is replaced), mode 0600. Null on failure.
  static UnixSocket* listen(const char* path, int backlog = 16);
  // A connected pair. Returns 0, or -1 (nothing made).
  static int socketpair(UnixSocket** a, UnixSocket** b);

  UnixSocket* accept(int timeoutMs = -1);

  // The credentials of the process that connected (as of the connect). 0 ok, -1 error.
  int peerCred(uid_t* uid, gid_t* gid, pid_t* pid) const;

  // The uid besides root whose descriptors recvFd accepts (the administrative account);
  // -1 = root only. Set at configuration.
  static void setAdministrativeUid(uid_t uid);

  // Sends word and then fd. 0 on success, -1 on failure (nothing more is sent).
  int sendFd(int word, int fd);
  // The second half of sendFd: the message of two zero bytes carrying fd. 0 or -1.
  int sendDescriptor(int fd);
  // Receives a word and a descriptor sent by sendFd, waiting at most timeoutMs for each part.
  // 0 on success with *word and *fd set (fd close-on-exec, owned by the caller); -1 on
  // failure or refusal, with no descriptor left open. why (when given) says what went wrong.
  int recvFd(int* word, int* fd, int timeoutMs = -1, string* why = nullptr);
  // The second half of recvFd: the message carrying the descriptor, with the same checks.
  int recvDescriptor(int* fd, int timeoutMs = -1, string* why = nullptr);
};

#endif

#include "qvapi/process/ServeUnixDatagram.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

#include "qvapi/security/AuthVerifier.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/ServeConnection.h"
#include "qvapi/transaction/ServeDatagram.h"

namespace {

// One datagram and the uid the kernel says sent it (kNoUid when it attached none). The
// length is the datagram's real one, even when it was longer than buf. -1 when none.
int receive(int fd, std::vector<unsigned char>& buf, uid_t& sender) {
  sender = Identity::kNoUid;
  struct iovec iov = {buf.data(), buf.size()};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_TRUNC | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len == CMSG_LEN(sizeof(struct ucred))) {
      struct ucred cred;
      memcpy(&cred, CMSG_DATA(c), sizeof cred);
      sender = cred.uid;
    }
  }
  return static_cast<int>(n);
}

}  // namespace

int serveUnixDatagram(FileDesc* socket, const ConnectionContext& ctx, int timeoutMs) {
  if (socket == nullptr || ctx.table == nullptr || ctx.verifier == nullptr) return -1;
  if (socket->waitReady(POLLIN, timeoutMs) != 1) return -1;
  // One byte more than the largest datagram, so a longer one shows as such.
  std::vector<unsigned char> buf(MachineQueue::kMaxDatagram + 1);
  PeerFacts peer;
  int n = receive(socket->fd(), buf, peer.peerCredUid);
  if (n < 0) return -1;
  return serveDatagramBuffer(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n), peer, ctx);
}

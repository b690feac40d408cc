#include "qvapi/process/ServeUnixDatagram.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/AuthVerifier.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/ServeConnection.h"
#include "qvapi/transaction/TransAction.h"

namespace {

// One datagram and the uid the kernel says sent it (kNoUid when it attached none). The
// length is the datagram's real one, even when it was longer than buf. -1 when none.
int receive(int fd, std::vector<unsigned char>& buf, uid_t& sender) {
  sender = Identity::kNoUid;
  struct iovec iov = {buf.data(), buf.size()};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  struct msghdr msg{};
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
  if (n > MachineQueue::kMaxDatagram) {
    ctx.verifier->refuse(peer, nullptr, "datagram longer than the largest one sent");
    return 0;
  }
  Bytes in(buf.begin(), buf.begin() + n);
  AuthRecord record;
  unsigned used = 0;
  if (record.decode(in, &used) < 0) {
    ctx.verifier->refuse(peer, nullptr, "unreadable auth record");
    return 0;
  }
  Identity id;
  string why;
  if (ctx.verifier->verify(record, peer, id, why) != 0) return 0;

  MemoryStream s(buf.data() + used, n - static_cast<int>(used));
  s.setIdentity(std::make_shared<const Identity>(id));
  s.setPeerVersion(id.peerVersion());
  // A Unix peer is this machine; the binding names it so.
  Machine* machine = failedValidationMachine();
  if (!id.peerMachine().failedValidation()) {
    machine = Machine::get_machine(id.peerMachine().name.c_str());
    if (machine != nullptr) {
      machine->setLastKnownVersion(id.peerVersion());
      s.setPeerMachine(machine);
    }
  }
  int ran = 0;
  int word = 0;
  if (!s.route(word) || word == 0) {
    dprintfx(D_ALWAYS, "%s: datagram on %s without a transaction\n", dprintf_command(),
             ctx.verifier->endpoint().unixPath.c_str());
  } else {
    s.setControlWord(static_cast<unsigned>(word));
    int number = word & 0x00FFFFFF;
    const CommandEntry* entry = ctx.table->find(number);
    if (entry == nullptr) {
      dprintfx(D_ALWAYS, "%s: transaction %d is not handled\n", dprintf_command(), number);
    } else {
      Thread* self = Thread::current();
      Machine* outerPeer = self->peerMachine();
      self->setPeerMachine(isFailedValidation(machine) ? nullptr : machine);
      const bool hadControl = Thread::hasControl();
      entry->run(s, machine, ctx.data);
      if (hadControl && !Thread::hasControl()) Thread::gainControl();
      self->setPeerMachine(outerPeer);
      ran = number;
    }
  }
  if (!isFailedValidation(machine) && machine != nullptr) machine->rel_ref("serveUnixDatagram");
  return ran;
}

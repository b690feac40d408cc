/*
 * Turns one received datagram into at most one run of a command-table entry. The socket half
 * waits, reads the bytes and notes the sender's address, then hands both to the buffer half. That
 * half decodes the auth record, has the verifier settle the identity, and reads the control word
 * and payload from a memory stream over the bytes behind the record. The checks run in that order
 * and a failure returns early, so an entry runs only after its sender was verified.
 */
#include "qvapi/transaction/ServeDatagram.h"

#include <netdb.h>
#include <poll.h>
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

string numericAddress(const sockaddr_storage& ss, socklen_t len) {
  char host[NI_MAXHOST] = "";
  // NI_NUMERICHOST formats the address without a name lookup; a failure gives an empty address,
  // not an error.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return string();
  return string(host);
}

}  // namespace

int serveDatagram(FileDesc* socket, const ConnectionContext& ctx, int timeoutMs) {
  if (socket == nullptr || ctx.table == nullptr || ctx.verifier == nullptr) return -1;
  if (socket->waitReady(POLLIN, timeoutMs) != 1) return -1;
  // One byte more than the largest datagram, so a longer one shows as such (MSG_TRUNC gives
  // its real length).
  std::vector<unsigned char> buf(MachineQueue::kMaxDatagram + 1);
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  // With MSG_TRUNC, n can be larger than buf, so the length must be checked before the bytes are
  // used.
  int n = socket->recvfrom(buf.data(), static_cast<int>(buf.size()), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
  if (n < 0) return -1;

  PeerFacts peer;
  peer.address = numericAddress(from, fromLen);
  return serveDatagramBuffer(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n), peer, ctx);
}

int serveDatagramBuffer(const char* buf, size_t len, const PeerFacts& peer, const ConnectionContext& ctx) {
  if (ctx.table == nullptr || ctx.verifier == nullptr) return -1;
  // Must come before the copy below: for a datagram 100 bytes over the limit, len counts all of
  // them while buf holds just one byte over it.
  if (len > static_cast<size_t>(MachineQueue::kMaxDatagram)) {
    ctx.verifier->refuse(peer, nullptr, "datagram longer than the largest one sent");
    return 0;
  }
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buf);
  Bytes in(bytes, bytes + len);
  AuthRecord record;
  unsigned used = 0;
  if (record.decode(in, &used) < 0) {
    ctx.verifier->refuse(peer, nullptr, "unreadable auth record");
    return 0;
  }
  Identity id;
  string why;
  if (ctx.verifier->verify(record, peer, id, why) != 0) return 0;

  MemoryStream s(bytes + used, static_cast<int>(len - used));
  s.setIdentity(std::make_shared<const Identity>(id));
  s.setPeerVersion(id.peerVersion());
  // Starts as the failed mark and is replaced only for a validated peer; get_machine may then
  // still give null.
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
    // A Unix socket's peer has no address: the socket's path says where it came.
    const string& unixPath = ctx.verifier->endpoint().unixPath;
    const bool onUnix = unixPath.length() > 0;
    dprintfx(D_ALWAYS, "%s: datagram %s %s without a transaction\n", dprintf_command(), onUnix ? "on" : "from",
             onUnix ? unixPath.c_str() : peer.address.c_str());
  } else {
    s.setControlWord(static_cast<unsigned>(word));
    // Drops the high byte of the word: 0x32000003 gives transaction 3.
    int number = word & 0x00FFFFFF;
    const CommandEntry* entry = ctx.table->find(number);
    if (entry == nullptr) {
      dprintfx(D_ALWAYS, "%s: transaction %d is not handled\n", dprintf_command(), number);
    } else {
      Thread* self = Thread::current();
      Machine* outerPeer = self->peerMachine();
      // The mark is no real object, so the thread gets null in its place, while the entry still
      // receives the mark to test.
      self->setPeerMachine(isFailedValidation(machine) ? nullptr : machine);
      const bool hadControl = Thread::hasControl();
      entry->run(s, machine, ctx.data);
      // An entry may return without thread control; the caller gets it back only if it held it
      // before.
      if (hadControl && !Thread::hasControl()) Thread::gainControl();
      self->setPeerMachine(outerPeer);
      ran = number;
    }
  }
  // Gives back the reference that came with get_machine; the mark must not be dereferenced.
  if (!isFailedValidation(machine) && machine != nullptr) machine->rel_ref(__func__);
  return ran;
}

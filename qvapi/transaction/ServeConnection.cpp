#include "qvapi/transaction/ServeConnection.h"

#include <memory>

#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/TransAction.h"

int serveStream(NetRecordStream& s, Machine* machine, const ConnectionContext& ctx) {
  if (ctx.table == nullptr) return -1;
  const bool failed = isFailedValidation(machine);
  if (machine != nullptr && !failed) s.setPeerMachine(machine);
  Thread* self = Thread::current();
  Machine* outerPeer = self->peerMachine();
  self->setPeerMachine(failed ? nullptr : machine);
  const bool hadControl = Thread::hasControl();
  int served = 0;
  const int streamTimeoutMs = s.timeoutMs();
  for (;;) {
    s.decode();
    s.skiprecord();  // whatever of the last request its handler left unread
    int word = 0;
    if (ctx.idleTimeoutMs > 0) s.setTimeoutMs(ctx.idleTimeoutMs);
    bool got = s.route(word);
    // A request the peer closed with a second, empty end of record (the startd's status
    // report does) leaves that empty record here: the read stops at its end without taking
    // the next record. Skipping it once lets the next request through; a peer that went
    // away fails the second read too.
    if (!got) got = s.skiprecord() && s.route(word);
    s.setTimeoutMs(streamTimeoutMs);
    if (!got) break;  // gone, or silent past the idle time-out, without an end of transmission
    s.skiprecord();
    if (word == 0) break;
    s.setControlWord(static_cast<unsigned>(word));
    int number = word & 0x00FFFFFF;
    const CommandEntry* entry = ctx.table->find(number);
    if (entry == nullptr) {
      dprintfx(D_ALWAYS, "%s: transaction %d is not handled\n", dprintf_command(), number);
      break;
    }
    s.setRequestUnread(false);
    int rc = entry->run(s, machine, ctx.data);
    served++;
    // A refused request was never read, and its records cannot be told from the next control
    // word: the connection ends here and the peer starts afresh.
    if (rc == 0 || failed || s.get_fd() < 0 || s.requestUnread()) break;
  }
  if (hadControl && !Thread::hasControl()) Thread::gainControl();
  self->setPeerMachine(outerPeer);
  return served;
}

int serveConnection(FileDesc* fd, const ConnectionContext& ctx) {
  if (fd == nullptr) return -1;
  Identity id;
  string why;
  if (ctx.table == nullptr || ctx.verifier == nullptr ||
      AuthHandshake::accept(fd->fd(), *ctx.verifier, ctx.authTimeoutMs, id, why) != 0) {
    delete fd;
    return -1;
  }

  NetRecordStream s(fd, true, QvStream::DECODE);
  auto shared = std::make_shared<const Identity>(id);
  s.setIdentity(shared);
  s.setPeerVersion(id.peerVersion());
  s.setAuthenticated(id.uid(), id.userName(), id.isQorvaneAdministrator(), id.getIdentity());

  Machine* machine = failedValidationMachine();
  if (!id.peerMachine().failedValidation()) {
    machine = Machine::get_machine(id.peerMachine().name.c_str());
    if (machine != nullptr) {
      machine->setLastKnownVersion(id.peerVersion());
      machine->transactionCounter().incrData(TransActionCounter::CONNECTIONS);
    }
  }

  int served = serveStream(s, machine, ctx);
  if (!isFailedValidation(machine) && machine != nullptr) machine->rel_ref(__func__);
  return served;
}

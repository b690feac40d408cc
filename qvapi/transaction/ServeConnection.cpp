#include "qvapi/transaction/ServeConnection.h"

#include <errno.h>
#include <poll.h>

#include <memory>

#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/TransAction.h"

namespace {

// Whether the peer has sent nothing yet beyond the last request: no buffered bytes and
// nothing waiting on the socket (a closed socket reads as something: its end).
bool idleBetweenRequests(NetRecordStream& s) {
  if (s.hasBufferedInput() || s.get_fd() < 0) return false;
  struct pollfd p = {s.get_fd(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

// The loop of serveStream; with park set it returns 1 when it stopped at an idle point with
// the connection open, else 0. *served counts the transactions run.
int serveRequests(NetRecordStream& s, Machine* machine, const ConnectionContext& ctx, bool park, int* served) {
  const bool failed = isFailedValidation(machine);
  if (machine != nullptr && !failed) s.setPeerMachine(machine);
  Thread* self = Thread::current();
  Machine* outerPeer = self->peerMachine();
  self->setPeerMachine(failed ? nullptr : machine);
  const bool hadControl = Thread::hasControl();
  int parked = 0;
  const int streamTimeoutMs = s.timeoutMs();
  for (;;) {
    s.decode();
    s.skiprecord();  // whatever of the last request its handler left unread
    if (park && idleBetweenRequests(s)) {
      parked = 1;
      break;
    }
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
    ++*served;
    // A refused request was never read, and its records cannot be told from the next control
    // word: the connection ends here and the peer starts afresh.
    if (rc == 0 || failed || s.get_fd() < 0 || s.requestUnread()) break;
  }
  if (hadControl && !Thread::hasControl()) Thread::gainControl();
  self->setPeerMachine(outerPeer);
  return parked;
}

}  // namespace

int serveStream(NetRecordStream& s, Machine* machine, const ConnectionContext& ctx) {
  if (ctx.table == nullptr) return -1;
  int served = 0;
  serveRequests(s, machine, ctx, false, &served);
  return served;
}

ServedSession::ServedSession(FileDesc* fd, Machine* machine)
    : stream_(new NetRecordStream(fd, true, QvStream::DECODE)), machine_(machine) {
  // So that between two requests the socket alone tells whether the peer has sent more.
  stream_->setRecordBoundedReads(true);
}

ServedSession::~ServedSession() {
  delete stream_;
  if (!isFailedValidation(machine_) && machine_ != nullptr) machine_->rel_ref("serveConnection");
}

int ServedSession::fd() const { return stream_->get_fd(); }

ServedSession* openSession(FileDesc* fd, const ConnectionContext& ctx) {
  if (fd == nullptr) return nullptr;
  Identity id;
  string why;
  if (ctx.table == nullptr || ctx.verifier == nullptr ||
      AuthHandshake::accept(fd->fd(), *ctx.verifier, ctx.authTimeoutMs, id, why) != 0) {
    delete fd;
    return nullptr;
  }

  Machine* machine = failedValidationMachine();
  if (!id.peerMachine().failedValidation()) {
    machine = Machine::get_machine(id.peerMachine().name.c_str());
    if (machine != nullptr) {
      machine->setLastKnownVersion(id.peerVersion());
      machine->transactionCounter().incrData(TransActionCounter::CONNECTIONS);
    }
  }
  auto* session = new ServedSession(fd, machine);
  NetRecordStream& s = session->stream();
  auto shared = std::make_shared<const Identity>(id);
  s.setIdentity(shared);
  s.setPeerVersion(id.peerVersion());
  s.setAuthenticated(id.uid(), id.userName(), id.isQorvaneAdministrator(), id.getIdentity());
  return session;
}

bool serveSession(ServedSession& session, const ConnectionContext& ctx) {
  if (ctx.table == nullptr) return false;
  return serveRequests(session.stream(), session.machine(), ctx, true, &session.served) == 1;
}

int serveConnection(FileDesc* fd, const ConnectionContext& ctx) {
  std::unique_ptr<ServedSession> session(openSession(fd, ctx));
  if (!session) return -1;
  int served = 0;
  serveRequests(session->stream(), session->machine(), ctx, false, &served);
  return served;
}

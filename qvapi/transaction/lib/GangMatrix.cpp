/*
 * Carries gang matrices, cancellations and failure reports between daemons and passes what arrives
 * to the program's hooks. The inbound handlers share one shape: a filter admits daemons only, then
 * the body decodes the record, acknowledges it and calls a hook. A list travels as one datum of
 * separately routed matrices, which ReadMatrixFromBuffer decodes either on the local queue or
 * directly inside the handler. The outbound bodies that talk to a peer send one record and succeed
 * only if an acknowledgement comes back.
 */
#include "qvapi/transaction/lib/GangMatrix.h"

#include <utility>

#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/QvType.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/Filters.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/LibraryHooks.h"

namespace {

// Tests and calls the hook on one local copy of the hooks. The callers drop their reference to m
// right after this returns, so a hook that keeps the matrix must take its own.
void handOn(GangSchedulingMatrix* m) {
  LibraryHooks h = libraryHooks();
  if (h.newGangSchedulingMatrix) {
    h.newGangSchedulingMatrix(m);
  } else {
    dprintfx(D_ALWAYS, "%s: gang matrix %lld received, but nothing here takes gang matrices\n", dprintf_command(),
             static_cast<long long>(m->id()));
  }
}

void notReceived(int number) {
  LibraryHooks h = libraryHooks();
  if (h.gangMatrixNotReceived) h.gangMatrixNotReceived(number);
}

}  // namespace

int gangDaemonsOnly(const Identity* peer, const char* name) {
  // A missing identity gets its own code here because peerIsDaemon takes a reference and cannot be
  // handed a null peer.
  const int rc = peer == nullptr ? kFilterNotAuthenticated : peerIsDaemon(*peer);
  if (rc != kFilterAccept)
    dprintfx(D_ALWAYS, "%s refused: %s is not a daemon of this cluster\n", name,
             peer != nullptr ? peer->getIdentity().c_str() : "an unauthenticated peer");
  return rc;
}

int encodeMatrixList(const std::vector<GangSchedulingMatrix*>& matrices, int number, datum& d) {
  MemoryStream ms;
  {
    // For number 109 the word is 0x34000000 | 0x6D = 0x3400006D. The inner block ends its scope
    // before the datum is taken from the stream.
    RouteWordScope word(ms, matrixListRouteWord(number));
    for (GangSchedulingMatrix* m : matrices) {
      // One null or unencodable entry fails the whole list, so a shortened list is never returned
      // as if it were complete.
      if (m == nullptr || !ms.route(m)) {
        d.clear();
        return -1;
      }
    }
  }
  return ms.toDatum(d) ? 0 : -1;
}

int decodeMatrixList(const datum& d, int count, std::vector<GangSchedulingMatrix*>& out) {
  out.clear();
  MemoryStream ms(const_cast<datum*>(&d), QvStream::DECODE);
  int unread = 0;
  for (int i = 0; i < count; i++) {
    if (ms.remaining() == 0) {
      // Nothing is left to decode the rest from.
      dprintfx(D_ALWAYS, "Unable to read gang scheduling matrix from buffer\n");
      // With count 3 and a datum holding one matrix, i is 1 here: unread grows by 2, while only
      // one line is logged for both.
      unread += count - i;
      break;
    }
    ElementPtr e = Element::route_decode(ms);
    if (e == nullptr) {
      dprintfx(D_ALWAYS, "Unable to read gang scheduling matrix from buffer\n");
      unread++;
      continue;
    }
    // The element is released from its owner only when it is a matrix. For another sub type e
    // still owns it, which lets the log line below name the type. Such an element did decode, so
    // it does not add to unread.
    GangSchedulingMatrix* m =
        e->sub_type() == QV_GangSchedulingMatrix ? element_cast<GangSchedulingMatrix>(e).release() : nullptr;
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "Unexpected type %s encountered while reading gang scheduling matrix buffer\n",
               type_to_string(e->sub_type()));
      continue;
    }
    m->get_ref(__PRETTY_FUNCTION__);
    out.push_back(m);
  }
  return unread;
}

// ---- inbound ------------------------------------------------------------------------------

int DeliverGangSchedulingMatrixIn::commandFilter() {
  return gangDaemonsOnly(identity(), "DeliverGangSchedulingMatrixCmd");
}

void DeliverGangSchedulingMatrixIn::do_command() {
  auto* m = new GangSchedulingMatrix;
  m->get_ref(__PRETTY_FUNCTION__);
  GangSchedulingMatrix* into = m;
  stream_->decode();
  status_ = stream_->route(into);
  if (status_) status_ = stream_->skiprecord();
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: cannot receive the gang matrix\n", dprintf_command());
    notReceived(transactionNumber());
  } else {
    // The acknowledgement goes out before the hook runs, so the sender does not wait for the hook.
    // If it cannot be sent, only the status drops to 0; the matrix is still handed on.
    status_ = send_ack(*stream_, 1) > 0;
    handOn(m);
  }
  m->rel_ref(__PRETTY_FUNCTION__);
}

int DeliverGangSchedulingMatrixListIn::commandFilter() {
  // One class serves both list numbers, so the name to log is chosen from the number the request
  // came with.
  return gangDaemonsOnly(identity(), transactionNumber() == tx::SendGangSchedulingMatrixCmd
                                         ? "SendGangSchedulingMatrixCmd"
                                         : "DeliverGangSchedulingMatrixListCmd");
}

void DeliverGangSchedulingMatrixListIn::do_command() {
  const int number = transactionNumber();
  int count = 0;
  datum buffer;
  stream_->decode();
  status_ = stream_->route(count);
  // The range is checked before the datum is read: 0 to 4096 pass, -1 and 4097 do not. A refused
  // list gets no acknowledgement.
  if (status_ && (count < 0 || count > kMaxMatrices)) {
    dprintfx(D_ALWAYS, "%s: gang matrix list of %d matrices refused\n", dprintf_command(), count);
    status_ = 0;
    notReceived(number);
    return;
  }
  if (status_) {
    Machine* from = machine();
    dprintfx(D_FULLDEBUG, "%s: Receiving %d gang scheduling matrices from central manager at %s\n", dprintf_command(),
             count, from != nullptr ? from->name().c_str() : "an unknown machine");
  }
  // A count of 0 has no datum behind it. GangSchedulingMatrixListOut::do_command makes the same
  // test when writing, and the two must stay in step or the reader would look for a datum that was
  // not sent.
  if (status_ && count > 0) status_ = stream_->route(buffer);
  if (status_) status_ = stream_->skiprecord();
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: cannot receive the gang matrix list (%d)\n", dprintf_command(), number);
    notReceived(number);
    return;
  }
  // This confirms that the bytes arrived, not that they decode. Matrices found unreadable later
  // are reported through notReceived instead.
  status_ = send_ack(*stream_, 1) > 0;
  if (count == 0) return;
  auto* read = new ReadMatrixFromBuffer(std::move(buffer), count, number);
  Machine* from = machine();
  // Only a 109 from a known machine is queued. A 105, or a 109 without a machine, is decoded on
  // this thread before the handler returns.
  if (number == tx::SendGangSchedulingMatrixCmd && from != nullptr) {
    dprintfx(D_FULLDEBUG, "%s: Sending buffer to local queue\n", dprintf_command());
    queueLocal(from, read);
    return;
  }
  read->get_ref(__PRETTY_FUNCTION__);
  read->do_command();
  read->rel_ref(__PRETTY_FUNCTION__);
}

// ---- the local read of a 109's buffer -------------------------------------------------------

ReadMatrixFromBuffer::ReadMatrixFromBuffer(datum&& buffer, int count, int number)
    : OutboundTransAction(tx::ReadMatrixFromBuffer, SOCKET_STREAM),
      buffer_(std::move(buffer)),
      count_(count),
      number_(number) {}

int ReadMatrixFromBuffer::set_thread_control() {
  Thread::loseControl();
  return 1;
}

// Works from buffer_ alone and does not touch a stream, although the base class is constructed for
// a socket.
void ReadMatrixFromBuffer::do_command() {
  dprintfx(D_FULLDEBUG, "%s: Reading matricies from buffer on local queue\n", dprintf_command());
  std::vector<GangSchedulingMatrix*> matrices;
  const int unread = decodeMatrixList(buffer_, count_, matrices);
  for (GangSchedulingMatrix* m : matrices) {
    handOn(m);
    // Drops the reference decodeMatrixList took for its caller, once the hook has had its chance
    // to take another.
    m->rel_ref(__PRETTY_FUNCTION__);
  }
  buffer_.clear();
  // The hook is told once per list, however many elements were unreadable. The status is 1 even
  // then, as the buffer is already cleared and a second run would have nothing to decode.
  if (unread > 0) notReceived(number_);
  status_ = 1;
}

int CancelGangSchedulingMatrixIn::commandFilter() {
  return gangDaemonsOnly(identity(), "CancelGangSchedulingMatrixCmd");
}

void CancelGangSchedulingMatrixIn::do_command() {
  auto* c = new GangSchedulingMatrixCancellation;
  c->get_ref(__PRETTY_FUNCTION__);
  GangSchedulingMatrixCancellation* into = c;
  stream_->decode();
  status_ = stream_->route(into);
  if (status_) status_ = stream_->skiprecord();
  if (!status_) {
    // Unlike a lost matrix, a lost cancellation is only logged; gangMatrixNotReceived is not
    // called for it.
    dprintfx(D_ALWAYS, "%s: cannot receive the gang matrix cancellation\n", dprintf_command());
  } else {
    status_ = send_ack(*stream_, 1) > 0;
    LibraryHooks h = libraryHooks();
    if (h.cancelGangSchedulingMatrix)
      h.cancelGangSchedulingMatrix(c->matrixId);
    else
      dprintfx(D_ALWAYS, "%s: cancellation of gang matrix %lld not handled here\n", dprintf_command(),
               static_cast<long long>(c->matrixId));
  }
  c->rel_ref(__PRETTY_FUNCTION__);
}

// Only a daemon's report may make the negotiator cancel and resend a matrix.
int CannotSendGangSchedulingMatrixIn::commandFilter() {
  return gangDaemonsOnly(identity(), "CannotSendGangSchedulingMatrixCmd");
}

void CannotSendGangSchedulingMatrixIn::do_command() {
  int64_t id = 0, when = 0;
  stream_->decode();
  status_ = stream_->route(id);
  // The time must be present for the report to be accepted, but only the identifier is passed to
  // the hook.
  if (status_) status_ = stream_->route(when);
  if (status_) status_ = stream_->skiprecord();
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: cannot receive the gang matrix failure report\n", dprintf_command());
    return;
  }
  status_ = send_ack(*stream_, 1) > 0;
  LibraryHooks h = libraryHooks();
  if (h.failedToSendGangSchedulingMatrix)
    h.failedToSendGangSchedulingMatrix(id);
  else
    dprintfx(D_ALWAYS, "%s: failure of gang matrix %lld not handled here\n", dprintf_command(),
             static_cast<long long>(id));
}

// ---- outbound -----------------------------------------------------------------------------

DeliverGangSchedulingMatrixOut::DeliverGangSchedulingMatrixOut(GangSchedulingMatrix* m)
    : OutboundTransAction(tx::DeliverGangSchedulingMatrix, SOCKET_STREAM), m_(m) {
  // The transaction holds its own reference, so the builder may release its own as soon as
  // construction is done.
  if (m_ != nullptr) m_->get_ref(__PRETTY_FUNCTION__);
}

DeliverGangSchedulingMatrixOut::~DeliverGangSchedulingMatrixOut() {
  if (m_ != nullptr) m_->rel_ref(__PRETTY_FUNCTION__);
}

void DeliverGangSchedulingMatrixOut::do_command() {
  if (m_ == nullptr) {
    status_ = 0;
    return;
  }
  status_ = send_object_recv_ack(*stream_, m_);
}

GangSchedulingMatrixListOut::GangSchedulingMatrixListOut(const std::vector<GangSchedulingMatrix*>& matrices, int number)
    : OutboundTransAction(number, SOCKET_STREAM) {
  setRouteNibbles(kOriginNegotiator, kOriginStartd);
  // On failure count_ stays 0 and buffer_ is not sent: the transaction still runs, but as an empty
  // list, which the receiver acknowledges without handing anything on.
  if (encodeMatrixList(matrices, number, buffer_) == 0) {
    count_ = static_cast<int>(matrices.size());
  } else {
    dprintfx(D_ALWAYS, "%s: the gang matrices could not be encoded; none are sent\n", __PRETTY_FUNCTION__);
  }
}

GangSchedulingMatrixListOut::GangSchedulingMatrixListOut(const datum& encoded, int count, int number)
    : OutboundTransAction(number, SOCKET_STREAM) {
  setRouteNibbles(kOriginNegotiator, kOriginStartd);
  // A count of 0 or less takes neither branch and becomes an empty list without a log line.
  if (count > 0 && buffer_.assign(encoded.dptr, encoded.dsize) == 0) {
    count_ = count;
  } else if (count > 0) {
    dprintfx(D_ALWAYS, "%s: no memory for the encoded gang matrices; none are sent\n", __PRETTY_FUNCTION__);
  }
}

void GangSchedulingMatrixListOut::do_command() {
  stream_->encode();
  int count = count_;
  status_ = stream_->route(count);
  if (status_ && count_ > 0) status_ = stream_->route(buffer_);
  if (status_) status_ = stream_->endofrecord(1);
  int ack = 0;
  // Only the arrival of an acknowledgement matters here; its value is not examined.
  if (status_) status_ = recv_ack(*stream_, ack);
}

CancelGangSchedulingMatrixOut::CancelGangSchedulingMatrixOut(GangSchedulingMatrixCancellation* c)
    : OutboundTransAction(tx::CancelGangSchedulingMatrix, SOCKET_STREAM), c_(c) {
  if (c_ != nullptr) c_->get_ref(__PRETTY_FUNCTION__);
}

CancelGangSchedulingMatrixOut::~CancelGangSchedulingMatrixOut() {
  if (c_ != nullptr) c_->rel_ref(__PRETTY_FUNCTION__);
}

void CancelGangSchedulingMatrixOut::do_command() {
  if (c_ == nullptr) {
    status_ = 0;
    return;
  }
  status_ = send_object_recv_ack(*stream_, c_);
}

CannotSendGangSchedulingMatrixOut::CannotSendGangSchedulingMatrixOut(int64_t matrixId, int64_t when)
    : OutboundTransAction(tx::CannotSendGangSchedulingMatrixCmd, SOCKET_STREAM), id_(matrixId), when_(when) {}

void CannotSendGangSchedulingMatrixOut::do_command() {
  stream_->encode();
  // Local copies are routed, which leaves the members untouched if the body runs again. The order,
  // identifier then time, must match the reads in CannotSendGangSchedulingMatrixIn.
  int64_t id = id_, when = when_;
  status_ = stream_->route(id);
  if (status_) status_ = stream_->route(when);
  if (status_) status_ = stream_->endofrecord(1);
  int ack = 0;
  if (status_) status_ = recv_ack(*stream_, ack);
}

/*
 * Collects the answers to a request on a listening port of its own. waitForOutcome accepts one
 * connection at a time and has read() authenticate the sender before it decodes anything;
 * information answers go to the callback, and the first other answer ends the wait. A rejected
 * connection is counted and logged while the same deadline keeps running. AnswerTexts puts the
 * collected texts onto an error chain.
 */
#include "qvapi/api/RemoteAnswer.h"

#include <unistd.h>

#include "qvapi/base/Clock.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/Authenticator.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/Ack.h"

RemoteAnswerListener::RemoteAnswerListener(const ApiSettings& settings, bool acceptNegotiator)
    : listener_(FileDesc::listen(nullptr, 0)), auth_(settings.authenticator), acceptNegotiator_(acceptNegotiator) {
  if (listener_ == nullptr)
    why_ = "cannot open a port for the answer";
  else if (auth_ == nullptr)
    why_ = "no authentication service to check the answer with";
}

// Defined here because the header only declares FileDesc, and the unique_ptr needs the full type
// to delete it.
RemoteAnswerListener::~RemoteAnswerListener() = default;

int RemoteAnswerListener::port() const { return listener_ != nullptr ? listener_->localPort() : -1; }

ReturnData* RemoteAnswerListener::read(FileDesc* c, int timeoutMs, string& why) {
  AuthRecord rec;
  string e;
  if (AuthHandshake::receiveRecord(c->fd(), timeoutMs, rec, e) != 0) {
    why = string("an unreadable answer: ") + e;
    return nullptr;
  }
  AuthVerified v;
  AuthPayload payload;
  if (auth_->verify(rec.credential, v, e) != 0) {
    why = string("an answer that failed authentication: ") + e;
    return nullptr;
  }
  // decode() must stay first: the payload's fields mean something only after it has succeeded. The
  // sender code in the record must also match the one inside the verified credential.
  const bool daemon =
      payload.decode(v.payload) == 0 && payload.senderCode == rec.senderCode &&
      (payload.senderCode == kSenderSchedd || (acceptNegotiator_ && payload.senderCode == kSenderNegotiator));
  // Daemons run as root or, in a personal installation, as the user who runs the command.
  const bool account = v.uid == 0 || v.uid == getuid() || v.uid == geteuid();
  if (!daemon || !account || payload.target.port != port()) {
    why = "an answer from someone other than a Qorvane daemon of this cluster";
    return nullptr;
  }
  NetRecordStream s(c, false, QvStream::DECODE);
  s.decode();
  s.skiprecord();
  int word = 0;
  // The transaction is in the low 24 bits; the top byte is ignored. With 136 (0x88), a word of
  // 0x12000088 is accepted.
  if (!s.route(word) || (unsigned(word) & 0xffffff) != unsigned(tx::RemoteReturnCmd)) {
    why = string("an unexpected transaction ") + int(unsigned(word) & 0xffffff);
    return nullptr;
  }
  s.skiprecord();
  ElementPtr el = Element::route_decode(s);
  if (el == nullptr) {
    why = "an unreadable answer record";
    return nullptr;
  }
  ReturnData* rd = element_cast<ReturnData>(el).release();
  if (rd == nullptr) {
    why = "an answer that is no return data";
    return nullptr;
  }
  rd->get_ref(__PRETTY_FUNCTION__);
  // Sent only once the record has proved to be return data; the refusals above return without it.
  send_ack(s, 1);
  return rd;
}

int RemoteAnswerListener::waitForOutcome(int waitMs, const std::function<void(const ReturnData&)>& onInfo,
                                         ReturnData** outcome) {
  *outcome = nullptr;
  if (!ok()) return -1;
  const int64_t deadline = Clock::get().monotonicMs() + waitMs;
  for (;;) {
    // Worked out afresh each round, so dropped connections and information answers never extend
    // the wait.
    const int64_t left = deadline - Clock::get().monotonicMs();
    if (left <= 0) return -1;
    // Wake at least once a minute so a clock that jumped is noticed.
    FileDesc* c = listener_->accept(int(left > 60000 ? 60000 : left));
    if (c == nullptr) continue;
    std::unique_ptr<FileDesc> conn(c);
    string bad;
    ReturnData* rd = read(conn.get(), int(left), bad);
    if (rd == nullptr) {
      // A stranger's connection changes nothing.
      ignored_++;
      dprintfx(D_SECURITY, "ignored %s on port %d\n", bad.c_str(), port());
      continue;
    }
    if (rd->dataType == RETURN_INFORMATION) {
      if (onInfo) onInfo(*rd);
      // The callback only borrows the answer, so it must take its own reference to keep it.
      rd->rel_ref(__PRETTY_FUNCTION__);
      continue;
    }
    *outcome = rd;
    return 0;
  }
}

// With entries A and B and *err holding X, B goes in front of X and then A in front of B, giving
// A, B, X. The entries stay, so a second call would add them again.
void AnswerTexts::prependTo(QvError** err) const {
  if (err == nullptr) return;
  // The chain explains its outermost entry first: the last text goes in first.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    *err = new QvError(it->code, it->severity, *err, "%s", it->text.c_str());
}

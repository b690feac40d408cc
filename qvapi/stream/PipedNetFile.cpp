/*
 * Both public directions run through relay, which parses the transfer record by record: the size,
 * then length-prefixed data, then a zero length with the checksum. It reads what it needs of each
 * source record before writing any of it, so when the source fails, the destination is between
 * records and abandon can start a fresh one. Failures leave through two helpers that never return,
 * so code after a check can rely on it having passed.
 */
#include "qvapi/stream/PipedNetFile.h"

#include <vector>

#include "qvapi/base/QvError.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/QvStream.h"

namespace {

// A stream that is not a NetStream is left as it is.
void closeStream(QvStream& s) {
  if (auto* ns = dynamic_cast<NetStream*>(&s)) ns->closeSocket();
}

// Keeps the destination's receiver from waiting for bytes that will not come. Before the
// size went out it is told the file cannot be sent; mid-file the transfer is ended early,
// which the receiver refuses (removing what it wrote). Either way it stays in step.
void abandon(QvStream& to, bool midFile, const char* why) {
  if (midFile) {
    unsigned zero = 0, crc = 0;
    if (to.route(zero) && to.route(crc)) to.endofrecord(1);
  } else {
    int64_t minus = -1;
    string text(why);
    if (to.route(minus) && to.route(text)) to.endofrecord(1);
  }
}

[[noreturn]] void sourceFailed(QvStream& from, const char* fromName, QvStream& to, bool midFile, const char* what) {
  // Write failures inside abandon are ignored, so the error thrown still names the source.
  abandon(to, midFile, what);
  closeStream(from);
  throw new QvError(PipedNetFile::kSourceFailed, QvError::kError, nullptr, "cannot relay a file: %s on the %s", what,
                    fromName);
}

[[noreturn]] void destinationFailed(QvStream& to, const char* toName) {
  closeStream(to);
  throw new QvError(PipedNetFile::kDestinationFailed, QvError::kError, nullptr,
                    "cannot relay a file: cannot write to the %s", toName);
}

}  // namespace

int64_t PipedNetFile::forwardFileToSocket(QvStream& socket, QvStream& upstream, QvStream& /*downstream*/) {
  return relay(upstream, "upstream pipe", socket, "transaction stream");
}

int64_t PipedNetFile::forwardFileToPipe(QvStream& socket, QvStream& /*upstream*/, QvStream& downstream) {
  return relay(socket, "transaction stream", downstream, "downstream pipe");
}

int64_t PipedNetFile::relay(QvStream& from, const char* fromName, QvStream& to, const char* toName) {
  from.decode();
  to.encode();
  if (!from.skiprecord()) sourceFailed(from, fromName, to, false, "cannot reach the file");
  int64_t size = 0;
  if (!from.route(size)) sourceFailed(from, fromName, to, false, "no file size");
  // Any negative size takes this path and is passed on as it came.
  if (size < 0) {
    string text;
    if (!from.route(text)) sourceFailed(from, fromName, to, false, "no reason after size -1");
    from.skiprecord();
    if (!to.route(size) || !to.route(text) || !to.endofrecord(1)) destinationFailed(to, toName);
    // The text came from the peer, so it goes through "%s" and a percent sign in it stays literal.
    throw new QvError(kFileUnavailable, QvError::kInformational, nullptr, "%s", text.c_str());
  }
  from.skiprecord();
  if (!to.route(size) || !to.endofrecord(0)) destinationFailed(to, toName);

  std::vector<char> buf(NetFile::kMaxRecord);
  int64_t relayed = 0;
  while (relayed < size) {
    unsigned len = 0;
    if (!from.route(len)) sourceFailed(from, fromName, to, true, "transfer cut short");
    // Checked before len bounds the read into buf. With size 10 and relayed 6, a len of 5 is
    // refused, while 4 is accepted and ends the loop.
    if (len == 0 || len > static_cast<unsigned>(NetFile::kMaxRecord) || static_cast<int64_t>(len) > size - relayed)
      sourceFailed(from, fromName, to, true, "malformed data record");
    if (!from.routeOpaque(buf.data(), len)) sourceFailed(from, fromName, to, true, "transfer cut short");
    from.skiprecord();
    unsigned out = len;
    if (!to.route(out) || !to.routeOpaque(buf.data(), len) || !to.endofrecord(0)) destinationFailed(to, toName);
    relayed += len;
  }
  // A size of 0 skips the loop and comes straight here. Starting at 1 means only a zero really
  // read counts as the end mark.
  unsigned zero = 1, crc = 0;
  if (!from.route(zero) || zero != 0) sourceFailed(from, fromName, to, true, "no end of the file");
  if (!from.route(crc)) sourceFailed(from, fromName, to, true, "no checksum");
  from.skiprecord();
  // The checksum goes on as it came: the final receiver checks it against what it got.
  if (!to.route(zero) || !to.route(crc) || !to.endofrecord(1)) destinationFailed(to, toName);
  return relayed;
}

// PipedNetFile: relays one file transfer (NetFile's framing) unchanged between a pipe to a
// helper process and a transaction stream, without touching the file itself. The sending
// side relays what its helper writes on the upstream pipe to the transaction stream
// (forwardFileToSocket); the receiving side relays from the transaction stream to its helper's
// downstream pipe (forwardFileToPipe).
//
// Each relay reads from its source the records NetFile::send writes and writes the same
// records to its destination, ending the last one with a flush. The caller has positioned the
// source at the start of the transfer (an unread rest of the record before is skipped).
//
// Failures are thrown as a QvError* (the catcher explains and deletes it):
//   severity 0  the sender could not send this file (its size record was -1 and a text). The
//               text was relayed too, so both streams are still in step and usable.
//   severity 1  a stream failed. When the source broke, the destination's receiver is told
//               so in its own framing (size -1 and a text before any data, an early end
//               after: it refuses the file and removes what it wrote, and stays in step) and
//               the source's descriptor is closed; when the destination broke, its
//               descriptor is closed. A closed stream must not be used again.
//
// Thread safety: stateless; the streams are the caller's.
#ifndef QV_STREAM_PIPEDNETFILE_H
#define QV_STREAM_PIPEDNETFILE_H

#include <cstdint>

class QvStream;

class PipedNetFile {
 public:
  enum ErrorCode { kFileUnavailable = 1, kSourceFailed = 2, kDestinationFailed = 3 };

  // upstream -> socket. downstream is not used by this direction; both relays take the three
  // streams of one helper conversation alike. Returns the data bytes relayed.
  static int64_t forwardFileToSocket(QvStream& socket, QvStream& upstream, QvStream& downstream);
  // socket -> downstream; upstream is not used by this direction.
  static int64_t forwardFileToPipe(QvStream& socket, QvStream& upstream, QvStream& downstream);

  // The relay both use: from -> to. Names say which is which in error texts.
  static int64_t relay(QvStream& from, const char* fromName, QvStream& to, const char* toName);
};

#endif

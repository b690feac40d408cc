// MemoryStream: XDR over a memory buffer, for records encoded once and sent later or carried
// inside another record as a datum (machine reports, adapter lists, gang matrices, status
// buffers, collector replays).
//
// Encoding writes into a buffer that grows as needed; bytes() and size() give what was
// written, and a stream made over a datum puts its bytes into that datum at every
// endofrecord/flush. Decoding reads a datum's bytes and takes over the datum's peer version,
// identity and machine, so a record decoded later sees the peer it came from. No record
// marks: the memory holds the XDR items back to back.
//
// Thread safety: owned by one thread at a time.
#ifndef QV_STREAM_MEMORYSTREAM_H
#define QV_STREAM_MEMORYSTREAM_H

#include <vector>

#include "qvapi/stream/QvStream.h"

class MemoryStream : public QvStream {
 public:
  // An encoding stream over its own buffer.
  MemoryStream();
  // Over a datum: dir ENCODE fills *target (replacing its bytes) at each endofrecord/flush;
  // DECODE reads target's bytes (copied; the datum may go away) with its peer; FREE releases
  // what a decode allocated.
  MemoryStream(datum* target, int dir);
  // A decoding stream over a copy of bytes[0..len).
  MemoryStream(const void* bytes, int len);
  ~MemoryStream() override;

  const char* bytes() const { return buf_.data(); }
  // Bytes written so far (encode) or the size of the input (decode).
  int size() const;
  // Bytes not yet read (decode).
  int remaining() const;

  // Copies what was written into the target datum, if any. Non-zero on success.
  int flush();
  // Puts what was written into d (replacing its bytes) and stamps it with this stream's peer.
  int toDatum(datum& d) const;

  void setDirection(int dir) override;
  int endofrecord(int flush) override;
  int skiprecord() override { return 1; }

 protected:
  bool grow() override;

 private:
  void startOver(int dir);

  std::vector<char> buf_;
  datum* target_ = nullptr;
};

#endif

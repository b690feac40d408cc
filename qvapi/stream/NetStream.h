// NetStream: XDR records (RFC 1831 record marking, through libtirpc's xdrrec) over a
// descriptor, normally a socket.
//
// Reads and writes go through the descriptor with a time-out (STREAM_TIMEOUT, 300 s unless
// configured); each wait drops thread control. A time-out, an error or the end of the input
// fails the route that needed the bytes. Socket streams use 16384-byte buffers each way.
//
// Records: the writer ends each record with endofrecord (flush = send it now); the reader
// finishes each record it has read with skiprecord, which discards whatever of it was not
// read, so both sides stay in step.
//
// Thread safety: owned by the one thread running the conversation.
#ifndef QV_STREAM_NETSTREAM_H
#define QV_STREAM_NETSTREAM_H

#include <cstdint>

#include "qvapi/stream/QvStream.h"

class FileDesc;

class NetStream : public QvStream {
 public:
  static constexpr int kSocketBufferSize = 16384;
  static constexpr int kDefaultTimeoutSec = 300;

  // A stream over fd (owned when own is set) in direction dir with bufferSize-byte buffers.
  // fd may be null: every route then fails and the socket calls return -1.
  NetStream(FileDesc* fd, bool own, int dir, int bufferSize = kSocketBufferSize);
  ~NetStream() override;

  // The time-out of each wait for the peer, in milliseconds. New streams take the default,
  // which configuration sets from STREAM_TIMEOUT (seconds).
  int timeoutMs() const { return timeoutMs_; }
  void setTimeoutMs(int ms) { timeoutMs_ = ms; }
  static void setDefaultTimeoutSec(int sec);
  static int defaultTimeoutSec();

  FileDesc* fileDesc() const { return fd_; }
  // Closes and forgets the descriptor; later socket calls return -1 and routes fail.
  void closeSocket();

  void setDirection(int dir) override;
  int endofrecord(int flush) override;
  int skiprecord() override;
  // Whether a read met the end of the input (the peer closed, or the end of a file). A route
  // that failed with this set failed because no more bytes came.
  bool endOfInput() const { return eof_; }
  // Sends the records ended so far (an open record is ended first). Non-zero on success.
  int flush();
  // Reads that never go past the end of a record (nor of a fragment's header or payload):
  // a record's end then leaves nothing of the next record in the buffer, at the cost of a
  // read per header and per payload. Set before the first read.
  void setRecordBoundedReads(bool on) { boundedReads_ = on; }
  // Between two records of a decoding stream with record-bounded reads: whether bytes the
  // peer sent wait in the buffer or mid-record. True (the cautious answer) without
  // record-bounded reads or in the middle of a record.
  bool hasBufferedInput();

  int post_ready() override { return 0; }
  int get_fd() override;
  int read(void* buf, int len) override;
  int recvfrom(void* buf, int len) override;
  int write(const void* buf, int len) override;
  int send(const void* buf, int len) override;
  int sendto(const void* buf, int len) override;

 protected:
  // The datagram peer: recvfrom fills it, sendto sends to it.
  sockaddr_storage peerAddr_{};
  socklen_t peerAddrLen_ = 0;

 protected:
  bool finishPendingRecord() override;

 private:
  static int readIt(void* self, void* buf, int len);
  // Follows the record marks in n bytes just read (record-bounded reads).
  void followRecordMarks(const unsigned char* p, int n);
  static int writeIt(void* self, void* buf, int len);

  FileDesc* fd_;
  bool own_;
  int timeoutMs_;
  bool eof_ = false;
  // Record-bounded reads: the header bytes read so far, the payload bytes of the current
  // fragment not yet read, and whether the current record has further fragments.
  bool boundedReads_ = false;
  unsigned char header_[4] = {0, 0, 0, 0};
  int headerGot_ = 0;
  uint32_t fragLeft_ = 0;
  bool inRecord_ = false;
};

#endif

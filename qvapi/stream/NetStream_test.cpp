// Record streams over a socketpair and over a file: record boundaries, skiprecord, the
// time-out of a silent peer, the end of the input, records larger than the buffers.
#include "qvapi/stream/NetStream.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/FileRecordStream.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/StreamTestUtil.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/thread/Thread.h"

namespace {

class NetStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(UnixSocket::socketpair(&a_, &b_), 0); }
  void TearDown() override {
    delete a_;
    delete b_;
  }
  UnixSocket* a_ = nullptr;
  UnixSocket* b_ = nullptr;
};

TEST_F(NetStreamTest, SkiprecordDropsTheUnreadRestOfARecord) {
  NetStream out(a_, false, QvStream::ENCODE);
  int one = 1, two = 2, three = 3, four = 4;
  string text("unread");
  ASSERT_TRUE(out.route(one) && out.route(two) && out.route(text) && out.endofrecord(0));
  ASSERT_TRUE(out.route(three) && out.endofrecord(0));
  ASSERT_TRUE(out.route(four) && out.endofrecord(1));

  NetStream in(b_, false, QvStream::DECODE);
  in.setTimeoutMs(2000);
  int v = 0;
  ASSERT_TRUE(in.route(v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(in.skiprecord());  // drops 2 and "unread"
  ASSERT_TRUE(in.route(v));
  EXPECT_EQ(v, 3);
  ASSERT_TRUE(in.endofrecord(0));  // a reader's endofrecord finishes the record too
  ASSERT_TRUE(in.route(v));
  EXPECT_EQ(v, 4);
}

TEST_F(NetStreamTest, SkiprecordBeforeReadingIsANoOp) {
  NetStream out(a_, false, QvStream::ENCODE);
  int first = 11, second = 22;
  ASSERT_TRUE(out.route(first) && out.endofrecord(0) && out.route(second) && out.endofrecord(1));

  NetStream in(b_, false, QvStream::DECODE);
  in.setTimeoutMs(2000);
  ASSERT_TRUE(in.skiprecord());
  ASSERT_TRUE(in.skiprecord());
  int v = 0;
  ASSERT_TRUE(in.route(v));
  EXPECT_EQ(v, 11);
  ASSERT_TRUE(in.skiprecord());
  ASSERT_TRUE(in.skiprecord());  // nothing of the second record read yet
  ASSERT_TRUE(in.route(v));
  EXPECT_EQ(v, 22);
}

TEST_F(NetStreamTest, ReadingPastTheEndOfARecordFails) {
  NetStream out(a_, false, QvStream::ENCODE);
  int one = 1, two = 2;
  ASSERT_TRUE(out.route(one) && out.endofrecord(0) && out.route(two) && out.endofrecord(1));
  NetStream in(b_, false, QvStream::DECODE);
  in.setTimeoutMs(2000);
  int v = 0;
  ASSERT_TRUE(in.route(v));
  // The next record is there, but a record boundary is not crossed without skiprecord.
  EXPECT_FALSE(in.route(v));
}

TEST_F(NetStreamTest, SilentPeerTimesOut) {
  NetStream in(b_, false, QvStream::DECODE);
  in.setTimeoutMs(100);
  int v = 5;
  EXPECT_FALSE(in.route(v));
  EXPECT_FALSE(in.endOfInput());
}

TEST_F(NetStreamTest, ClosedPeerFailsTheReadAsEndOfInput) {
  delete a_;
  a_ = nullptr;
  NetStream in(b_, false, QvStream::DECODE);
  in.setTimeoutMs(2000);
  int v = 5;
  EXPECT_FALSE(in.route(v));
  EXPECT_TRUE(in.endOfInput());
}

TEST_F(NetStreamTest, RecordsLargerThanTheBuffersRoundTrip) {
  // Several fragments each way; the reader runs at the same time so the socket never stalls.
  std::string big(3 * NetStream::kSocketBufferSize + 123, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    NetStream out(a_, false, QvStream::ENCODE);
    string s(big.c_str());
    int tail = 77;
    EXPECT_TRUE(out.route(s) && out.route(tail) && out.endofrecord(1));
  });
  NetStream in(b_, false, QvStream::DECODE);
  in.setTimeoutMs(5000);
  string got;
  int tail = 0;
  EXPECT_TRUE(in.route(got));
  EXPECT_TRUE(in.route(tail));
  writer.join();
  EXPECT_EQ(std::string(got.c_str(), got.length()), big);
  EXPECT_EQ(tail, 77);
}

TEST_F(NetStreamTest, WaitingForThePeerDropsThreadControl) {
  Thread::gainControl();
  std::thread other([&] {
    // Gets thread control while the main thread waits for bytes, then sends them.
    Thread::gainControl();
    NetStream out(a_, false, QvStream::ENCODE);
    int v = 9;
    EXPECT_TRUE(out.route(v) && out.endofrecord(1));
    Thread::loseControl();
  });
  NetStream in(b_, false, QvStream::DECODE);
  in.setTimeoutMs(5000);
  int v = 0;
  EXPECT_TRUE(in.route(v));
  EXPECT_EQ(v, 9);
  EXPECT_TRUE(Thread::hasControl());
  other.join();
  Thread::loseControl();
}

TEST_F(NetStreamTest, RecordStreamWhoseSocketIsGoneAnswersMinusOne) {
  NetRecordStream s(a_, true, QvStream::DECODE);
  a_ = nullptr;
  EXPECT_GE(s.get_fd(), 0);
  s.closeSocket();
  char buf[4] = {};
  EXPECT_EQ(s.get_fd(), -1);
  EXPECT_EQ(s.read(buf, 4), -1);
  EXPECT_EQ(s.write(buf, 4), -1);
  EXPECT_EQ(s.send(buf, 4), -1);
  EXPECT_EQ(s.recvfrom(buf, 4), -1);
  EXPECT_EQ(s.sendto(buf, 4), -1);
  int v = 0;
  EXPECT_FALSE(s.route(v));
}

// Whether the socket has bytes waiting (without reading them).
bool socketReadable(FileDesc* fd) {
  struct pollfd p = {fd->fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Record-bounded reads leave the next record in the socket, so that between two records the
// socket alone tells whether the peer has sent more; plain reads take what is there.
TEST_F(NetStreamTest, RecordBoundedReadsStopAtTheEndOfEachRecord) {
  struct Case {
    bool bounded;
    bool bufferedAfterFirst;  // hasBufferedInput after the first record is finished
    bool socketAfterFirst;    // the socket still holds the second record
  } cases[] = {{true, false, true}, {false, true, false}};
  for (const Case& c : cases) {
    UnixSocket* a = nullptr;
    UnixSocket* b = nullptr;
    ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
    {
      // Two records, the second of two fragments, in one send.
      NetStream out(a, false, QvStream::ENCODE, 64);
      int first = 7;
      std::string big(100, 'x');
      string text(big.c_str());
      ASSERT_TRUE(out.route(first) && out.endofrecord(0) && out.route(text) && out.endofrecord(1));

      NetStream in(b, false, QvStream::DECODE);
      in.setRecordBoundedReads(c.bounded);
      in.setTimeoutMs(2000);
      int v = 0;
      ASSERT_TRUE(in.route(v)) << c.bounded;
      EXPECT_EQ(v, 7);
      EXPECT_TRUE(in.hasBufferedInput()) << "in the middle of a record: " << c.bounded;
      ASSERT_TRUE(in.skiprecord());
      EXPECT_EQ(in.hasBufferedInput(), c.bufferedAfterFirst) << c.bounded;
      EXPECT_EQ(socketReadable(b), c.socketAfterFirst) << c.bounded;
      string got;
      ASSERT_TRUE(in.route(got)) << c.bounded;
      EXPECT_STREQ(got.c_str(), big.c_str()) << c.bounded;
      ASSERT_TRUE(in.skiprecord());
      EXPECT_EQ(in.hasBufferedInput(), !c.bounded) << c.bounded;
      EXPECT_FALSE(socketReadable(b)) << c.bounded;
    }
    delete a;
    delete b;
  }
}

TEST(FileRecordStreamTest, RecordsInAFileReadBackUntilTheCleanEnd) {
  char path[] = "/tmp/qv_frs_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    FileRecordStream* out = FileRecordStream::open(path, O_WRONLY | O_TRUNC, 0600, QvStream::ENCODE);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 3; ++i) {
      string s;
      s.sprintf("record %d", i);
      ASSERT_TRUE(out->route(i) && out->route(s) && out->endofrecord(0));
    }
    ASSERT_TRUE(out->flush());
    delete out;
  }
  FileRecordStream* in = FileRecordStream::open(path, O_RDONLY, 0, QvStream::DECODE);
  ASSERT_NE(in, nullptr);
  int count = 0;
  for (;;) {
    int i = -1;
    string s;
    if (!in->route(i)) break;
    ASSERT_TRUE(in->route(s));
    EXPECT_EQ(i, count);
    string want;
    want.sprintf("record %d", count);
    EXPECT_EQ(s, want);
    ++count;
    ASSERT_TRUE(in->skiprecord());
  }
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(in->endOfInput());
  delete in;
  unlink(path);
}

}  // namespace

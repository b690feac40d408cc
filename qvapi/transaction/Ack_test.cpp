/*
 * Runs the acknowledgement helpers over a connected pair of sockets, one stream writing and the
 * other reading on the same thread. The tests cover record framing, failure on a closed stream and
 * the form of the final integer.
 */
#include "qvapi/transaction/Ack.h"

#include <gtest/gtest.h>

#include <memory>

#include "qvapi/element/Element.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/UnixSocket.h"

namespace {

class AckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UnixSocket *a = nullptr, *b = nullptr;
    ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
    writer = std::make_unique<NetRecordStream>(a, true, QvStream::ENCODE);
    reader = std::make_unique<NetRecordStream>(b, true, QvStream::DECODE);
  }
  std::unique_ptr<NetRecordStream> writer, reader;
};

TEST_F(AckTest, AnAckIsOneRecordAndTheReaderStaysInStep) {
  // Both answers are written before either is read, so the second read yields 7 only if the first
  // consumed exactly one record.
  ASSERT_GT(send_ack(*writer, -1), 0);
  ASSERT_GT(send_ack(*writer, 7), 0);
  int v = 99;
  ASSERT_GT(recv_ack(*reader, v), 0);
  EXPECT_EQ(v, -1);
  ASSERT_GT(recv_ack(*reader, v), 0);
  EXPECT_EQ(v, 7);
}

TEST_F(AckTest, AnAckOnAClosedStreamFailsAndLeavesTheValue) {
  writer->closeSocket();
  EXPECT_LE(send_ack(*writer, 1), 0);
  reader->closeSocket();
  int v = -1;
  EXPECT_EQ(recv_ack(*reader, v), 0);
  EXPECT_EQ(v, -1);
}

TEST_F(AckTest, EndingIntegerIsAnIntegerElement) {
  // The row {5, 1} shows that any non-zero flag goes out as 1.
  struct Case {
    int isAdmin, value;
  } cases[] = {{1, 1}, {0, 0}, {5, 1}};
  for (const Case& c : cases) {
    ASSERT_NE(send_ending_integer(*writer, c.isAdmin), 0);
    reader->decode();
    const ElementPtr e = Element::route_decode(*reader);
    ASSERT_NE(e, nullptr);
    int got = -1;
    e->to_int(got);
    EXPECT_EQ(e->type(), QV_INTEGER);
    EXPECT_EQ(got, c.value);
    // Moves past the end of this record, so the next row's element is read from its own record.
    reader->skiprecord();
  }
}

}  // namespace

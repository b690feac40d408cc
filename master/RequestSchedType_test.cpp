#include "master/RequestSchedType.h"

#include <gtest/gtest.h>

#include <memory>

#include "qvapi/element/Element.h"
#include "qvapi/element/QvType.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/UnixSocket.h"

namespace {

TEST(RequestSchedType, AnOlderRequesterIsSentTheBackfillSchedulerAs101UnlessPreemptionIsOne) {
  struct Case {
    int version, type, preemption, sent;
  } cases[] = {
      {89, 1, 2, 101}, {90, 1, 2, 1}, {89, 1, 1, 1}, {89, 2, 2, 2}, {60, 1, 0, 101}, {120, 3, 0, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(schedTypeFor(c.version, c.type, c.preemption), c.sent)
        << c.version << " " << c.type << " " << c.preemption;
}

TEST(RequestSchedType, TheAnswerIsTheTwoFieldsAndTheEndMarkerInOneRecord) {
  UnixSocket *a = nullptr, *b = nullptr;
  ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
  auto writer = std::make_unique<NetRecordStream>(a, true, QvStream::ENCODE);
  auto reader = std::make_unique<NetRecordStream>(b, true, QvStream::DECODE);
  ASSERT_EQ(sendSchedType(*writer, 101, 2, "test"), 1);
  reader->decode();
  auto field = [&] {
    int v = -1;
    EXPECT_NE(reader->route(v), 0);
    return v;
  };
  auto element = [&] {
    Element* e = nullptr;
    EXPECT_NE(Element::route_decode(*reader, e), 0);
    int v = -1;
    if (e != nullptr) {
      EXPECT_EQ(e->type(), QV_INTEGER);
      e->to_int(v);
      e->deallocate();
    }
    return v;
  };
  EXPECT_EQ(field(), 17038);
  EXPECT_EQ(element(), 101);
  EXPECT_EQ(field(), 17080);
  EXPECT_EQ(element(), 2);
  EXPECT_EQ(field(), 4001);
  EXPECT_NE(reader->skiprecord(), 0);
  // A closed peer: the failure is reported.
  reader->closeSocket();
  writer->closeSocket();
  EXPECT_EQ(sendSchedType(*writer, 1, 0, "test"), 0);
}

}  // namespace

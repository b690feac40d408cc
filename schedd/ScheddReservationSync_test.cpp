// End to end: after the central manager asks for every reservation (131), the real schedd
// sends its stored ones in ReservationSync (132), ending with the marker -1, and stores what
// the central manager sends back.
#include <gtest/gtest.h>

#include "qvapi/files/ReservationQueue.h"
#include "qvapi/model/Reservation.h"
#include "schedd/testing/ScheddFakePeers.h"

using namespace schedd_test;

namespace {

int sendAllReservations(int port, const char* host = "127.0.0.1") {
  int answer = -99;
  converse(
      port, 131,
      [&](QvStream& s) {
        s.encode();
        if (!s.endofrecord(1)) return 0;
        return recv_ack(s, answer);
      },
      host);
  return answer;
}

class ScheddReservationSync : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Context* c : cm_.reservationsToSend) c->rel_ref("test");
  }
  FakeCentralManager cm_;
  ScheddRunner run_;
};

TEST_F(ScheddReservationSync, StoredReservationsGoToTheCentralManagerAndItsOnesAreStored) {
  Reservation* stored = makeReservation(3);
  storeQueues(run_.spool(""), {}, {stored});
  stored->rel_ref("test");
  Reservation* fromCm = makeReservation(7);
  cm_.reservationsToSend.push_back(fromCm);

  run_.configure(&cm_, "");
  ASSERT_TRUE(run_.start()) << run_.log();
  FakeSubmitter peer(run_.stream, run_.dir / "peer");  // installs this process's authenticator
  ASSERT_TRUE(cm_.awaitNumber(22)) << run_.log();
  EXPECT_EQ(sendAllReservations(run_.stream), 1) << run_.log();
  // Whether the sync waits for EnableNegotiatorQueue depends on where the schedd's start-up is;
  // the queue is enabled either way.
  converse(run_.stream, 118, [](QvStream& s) {
    s.encode();
    int a = 0;
    return s.endofrecord(1) && recv_ack(s, a);
  });
  ASSERT_TRUE(cm_.awaitNumber(132)) << run_.log();
  CmRecord sync;
  for (const CmRecord& r : cm_.records())
    if (r.number == 132) sync = r;
  EXPECT_EQ(sync.steps, 1) << "the one stored reservation";
  EXPECT_EQ(sync.ending, -1) << "the end marker";
  EXPECT_EQ(sync.dispatch, 0) << "the schedd's final acknowledgement";
  EXPECT_TRUE(run_.awaitLog("RES_SYNC: Sent 1 reservations to CM, received 1 reservations from CM.")) << run_.log();
  ASSERT_EQ(run_.stop(), 0);

  // Both are in the queue file now, so they come back after a restart.
  ReservationQueue q(run_.spool("reservation_queue").c_str());
  for (const char* id : {"alpha.3.r", "alpha.7.r"}) {
    Context* c = q.fetch(id);
    EXPECT_NE(c, nullptr) << id;
    if (c != nullptr) c->rel_ref("test");
  }
}

int enableNegotiatorQueue(int port) {
  int a = -99;
  converse(port, 118, [&](QvStream& s) {
    s.encode();
    return s.endofrecord(1) && recv_ack(s, a);
  });
  return a;
}

// An empty tree sends only the marker; a stray element from the central manager ends its
// list with a log line; a central manager that closes each time gets six attempts and no
// more (a later sync queued behind them is the only one that follows).
TEST_F(ScheddReservationSync, EmptyTreeStrayElementAndAClosingPeer) {
  run_.configure(&cm_, "");
  ASSERT_TRUE(run_.start()) << run_.log();
  FakeSubmitter peer(run_.stream, run_.dir / "peer");
  ASSERT_TRUE(cm_.awaitNumber(22)) << run_.log();
  EXPECT_EQ(enableNegotiatorQueue(run_.stream), 1);

  EXPECT_EQ(sendAllReservations(run_.stream), 1) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(132, 1)) << run_.log();
  CmRecord sync = cm_.records().back();
  EXPECT_EQ(sync.steps, 0);
  EXPECT_EQ(sync.ending, -1);
  EXPECT_TRUE(run_.awaitLog("RES_SYNC: Sent 0 reservations to CM, received 0 reservations from CM.")) << run_.log();

  cm_.syncMode = FakeCentralManager::kSyncStray;
  EXPECT_EQ(sendAllReservations(run_.stream), 1) << run_.log();
  EXPECT_TRUE(run_.awaitLog("RES_SYNC: Received unexpected data type (")) << run_.log();
  ASSERT_TRUE(run_.awaitLog("RES_SYNC: Sent 0 reservations to CM", 2)) << run_.log();

  cm_.syncMode = FakeCentralManager::kSyncClose;
  const int before = cm_.count(132);
  EXPECT_EQ(sendAllReservations(run_.stream), 1) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(132, before + 6, 60)) << run_.log();
  cm_.syncMode = FakeCentralManager::kSyncNormal;
  EXPECT_EQ(sendAllReservations(run_.stream), 1) << run_.log();
  ASSERT_TRUE(run_.awaitLog("RES_SYNC: Sent 0 reservations to CM", 3, 60)) << run_.log();
  EXPECT_EQ(cm_.count(132), before + 7) << run_.log();
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "RES_SYNC: Sent 0 reservations to CM"), 3);
  EXPECT_EQ(run_.stop(), 0);
}

}  // namespace

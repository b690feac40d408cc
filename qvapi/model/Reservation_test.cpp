/*
 * Checks the reservation's value rules, its lists, its encoding and its lock traces, along with
 * the names of the result codes. Most tests build a Reservation on the stack and call its setters
 * without the lock, which works because no other thread sees the object. The round trip instead
 * uses heap objects held by references. Table-driven cases print their input on failure, so the
 * failing row can be found.
 */
#include "qvapi/model/Reservation.h"

#include <gtest/gtest.h>

#include <limits>

#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/model/ReservationCodes.h"

namespace {

TEST(ReservationState, NamesAndLettersOfEveryState) {
  struct Case {
    int state;
    const char* full;
    const char* brief;
  };
  // The last two rows lie just outside the range on either side, 6 above COMPLETE and -1 below
  // WAITING.
  const Case cases[] = {
      {0, "WAITING", "W"}, {1, "SETUP", "S"},    {2, "ACTIVE", "A"},    {3, "ACTIVE_SHARED", "AS"},
      {4, "CANCEL", "CA"}, {5, "COMPLETE", "C"}, {6, "UNDEFINED", "U"}, {-1, "UNDEFINED", "U"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(Reservation::stateName(c.state), c.full) << c.state;
    EXPECT_STREQ(Reservation::stateName(c.state, true), c.brief) << c.state;
  }
}

TEST(ReservationState, OnlyModesZeroToThreeAreAccepted) {
  struct Case {
    int mode;
    int rc;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, -1}, {7, -1}, {-1, -1}};
  for (const Case& c : cases) {
    Reservation r;
    // Starts from a mode other than the default, so a refusal that reset the mode to 0 would be
    // noticed.
    r.setMode(Reservation::SHARED);
    EXPECT_EQ(r.setMode(c.mode), c.rc) << c.mode;
    // A refused mode leaves the old one.
    EXPECT_EQ(r.mode(), c.rc == 0 ? c.mode : Reservation::SHARED) << c.mode;
  }
}

// SETUP leaves the count at 0, then ACTIVE and COMPLETE bring it to 2. The refused 9 must leave
// COMPLETE in place.
TEST(ReservationState, UpdateCountRisesForWhatTheScheddMustLearn) {
  Reservation r;
  EXPECT_EQ(r.setReservationStatus(Reservation::SETUP), 0);
  EXPECT_EQ(r.updateCount(), 0);
  r.setReservationStatus(Reservation::ACTIVE);
  r.setReservationStatus(Reservation::COMPLETE);
  EXPECT_EQ(r.updateCount(), 2);
  EXPECT_EQ(r.setReservationStatus(9), -1);
  EXPECT_EQ(r.state(), Reservation::COMPLETE);
}

TEST(ReservationRecord, MachinesAndStepsAreKeptOnceEach) {
  Reservation r;
  EXPECT_EQ(r.addMachine(string("n1")), 1);
  EXPECT_EQ(r.addMachine(string("n1")), 0);
  // One name is present already, so two new ones make three. After the replacement below, "n9"
  // must be the sole name, which shows that the old ones were dropped and not merged.
  r.addMachines({string("n2"), string("n3")});
  EXPECT_EQ(r.reservedNodes().size(), 3u);
  EXPECT_EQ(r.removeMachine(string("zz")), -1);
  EXPECT_EQ(r.removeMachine(string("n2")), 0);
  r.replaceMachines({string("n9")});
  ASSERT_EQ(r.reservedNodes().size(), 1u);
  EXPECT_STREQ(r.reservedNodes()[0].c_str(), "n9");
  EXPECT_EQ(r.bind_step(string("h.1.0")), 1);
  EXPECT_EQ(r.bind_step(string("h.1.0")), 0);
  EXPECT_EQ(r.unbind_step(string("h.2.0")), -1);
  EXPECT_EQ(r.unbind_all_steps(), 1);
}

// "bob" may use the reservation but does not select it, because selection by user looks at the
// owner, "ann". "cid" gets in through the group "chem" alone and is refused with "bio".
TEST(ReservationRecord, UseAndSelection) {
  Reservation r;
  r.setOwner(string("ann"));
  r.setGroup(string("physics"));
  r.changeUsers({string("bob")});
  r.changeGroups({string("chem")});
  r.addMachine(string("n1"));
  EXPECT_TRUE(r.canUse(string("ann")));
  EXPECT_TRUE(r.canUse(string("bob")));
  EXPECT_TRUE(r.canUse(string("cid"), string("chem")));
  EXPECT_FALSE(r.canUse(string("cid"), string("bio")));
  EXPECT_TRUE(r.selectReservation({}, {}, {}));
  EXPECT_TRUE(r.selectReservation({string("ann")}, {string("physics")}, {string("n1")}));
  EXPECT_FALSE(r.selectReservation({string("bob")}, {}, {}));
  EXPECT_FALSE(r.selectReservation({}, {}, {string("n2")}));
}

// Encodes a filled reservation, decodes it into a second object and compares the two. The
// attributes checked cover plain values, the mode bits and both kinds of list. The objects are
// given up with rel_ref and not with delete, as they are reference counted.
TEST(ReservationRecord, RoundTripKeepsIdentityAndLists) {
  auto* r = new Reservation;
  r->get_ref("test");
  r->setId(string("sched.example.com"), 17);
  r->setOwner(string("ann"));
  r->setMode(Reservation::SHARED | Reservation::REMOVE_ON_IDLE);
  r->setReservationStartTime(1700003600);
  r->setReservationDuration(1800);
  r->addMachine(string("n1"));
  r->bind_step(string("sched.example.com.4.0"));
  Reservation* back = model_test::roundTrip(*r, 0x22000000u);
  // ASSERT stops the test here, since the lines below dereference the pointer.
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->id().c_str(), "sched.example.com.17.r");
  EXPECT_EQ(back->number(), 17);
  EXPECT_EQ(back->mode(), 3);
  // The end is not routed but computed from the decoded start and duration: 1700003600 + 1800 =
  // 1700005400.
  EXPECT_EQ(back->endTime(), 1700005400);
  EXPECT_TRUE(back->hasMachine(string("n1")));
  EXPECT_TRUE(back->isBound(string("sched.example.com.4.0")));
  back->rel_ref("test");
  r->rel_ref("test");
}

// The values make the orders disagree: a runs from 100 to 600 and b from 200 to 300, so a starts
// first but ends last. A comparator that used the wrong field would fail.
TEST(ReservationRecord, ComparatorsOrderByIdStartAndEnd) {
  Reservation a, b;
  a.setId(string("h"), 2);
  b.setId(string("h"), 10);
  a.setReservationStartTime(100);
  a.setReservationDuration(500);
  b.setReservationStartTime(200);
  b.setReservationDuration(100);
  EXPECT_GT(Reservation::compareById(&a, &b), 0);  // "h.2.r" sorts after "h.10.r"
  EXPECT_LT(Reservation::compareByStart(&a, &b), 0);
  EXPECT_GT(Reservation::compareByEnd(&a, &b), 0);
  EXPECT_EQ(Reservation::compareByStart(&a, &a), 0);
}

// A record from a peer may hold any start and duration: the end stops at the ends of the
// integers instead of overflowing (undefined, and in practice an end before the start).
TEST(ReservationRecord, AnEndPastTheIntegersStopsAtTheirEnd) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t start, duration, end;
  } cases[] = {{100, 500, 600}, {kMax, 1, kMax}, {kMax - 10, kMax, kMax}, {kMin, -1, kMin}, {kMax, -1, kMax - 1}};
  // The second and third rows overflow upwards and stop at kMax, the fourth overflows downwards
  // and stops at kMin. The last has a negative duration but fits, so it must give the exact sum,
  // kMax - 1.
  for (const auto& c : cases) {
    Reservation r;
    r.setReservationStartTime(c.start);
    r.setReservationDuration(c.duration);
    EXPECT_EQ(r.endTime(), c.end) << c.start << " + " << c.duration;
  }
}

// The value is 1 while the lock is free and 0 while it is held. The release line still shows 0
// because it is written before the semaphore is raised.
TEST(ReservationRecord, LockTracesNameTheReservation) {
  model_test::LockLines lines;
  Reservation r;
  r.setId(string("h"), 3);
  r.writeLock("op");
  r.unlock("op");
  // Must hold before the lines are indexed below.
  ASSERT_EQ(model_test::LockLines::lines().size(), 3u);
  EXPECT_EQ(model_test::LockLines::lines()[0], "RES: op: Attempting to lock Reservation h.3.r for write, value = 1\n");
  EXPECT_EQ(model_test::LockLines::lines()[1], "RES: op: Got Reservation write lock, value = 0\n");
  EXPECT_EQ(model_test::LockLines::lines()[2], "RES: op: Releasing lock on Reservation h.3.r , value = 0\n");
}

TEST(ReservationCodes, NamesOfCodes) {
  struct Case {
    int code;
    const char* name;
  };
  // -4 is a gap in the enum between -3 and -5, and 5 is positive; both must get the fallback name
  // and not a neighbour's.
  const Case cases[] = {
      {0, "RESERVATION_OK"},           {-2, "RESERVATION_TOO_CLOSE"},    {-8, "RESERVATION_NO_CM_ANSWER"},
      {-9, "RESERVATION_NO_NUMBER"},   {-21, "RESERVATION_WRONG_STATE"}, {-4, "RESERVATION_UNKNOWN_ERROR"},
      {5, "RESERVATION_UNKNOWN_ERROR"}};
  for (const Case& c : cases) EXPECT_STREQ(reservation_rc(c.code), c.name) << c.code;
}

}  // namespace

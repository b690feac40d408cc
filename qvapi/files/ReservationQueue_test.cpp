/*
 * Runs the queue against files in a temporary directory, mostly with TestRecord objects whose id
 * and value are set directly. The tests cover what survives a reopen, how numbers already in use
 * are skipped, and how ids are parsed. The last one uses a real Reservation, because its key comes
 * from id() and not from the printed text that the test records fall back on.
 */
#include "qvapi/files/ReservationQueue.h"

#include <gtest/gtest.h>

#include "qvapi/base/QvError.h"
#include "qvapi/files/FilesTestUtil.h"
#include "qvapi/model/Reservation.h"

using files_test::TempDir;
using files_test::TestRecord;

namespace {

// Reports the error text when the open fails and then frees the error, which belongs to the
// caller; the result may be null.
std::unique_ptr<ReservationQueue> openQueue(const std::string& base) {
  QvError* err = nullptr;
  auto q = ReservationQueue::open(base.c_str(), &err);
  EXPECT_TRUE(q) << (err ? err->text().c_str() : "");
  delete err;
  return q;
}

std::map<std::string, int64_t> contents(ReservationQueue& q) {
  std::map<std::string, int64_t> m;
  q.scan([&](Context* c) {
    auto* r = dynamic_cast<TestRecord*>(c);
    // A failed assertion returns from this callback alone, so the scan itself goes on.
    ASSERT_NE(r, nullptr);
    m[r->id.c_str()] = r->value;
  });
  return m;
}

TEST(ReservationQueue, StoreUpdateEliminateRoundTripThroughReopen) {
  TestRecord::Scope builds(QV_Reservation);
  TempDir dir;
  std::string base = dir.file("reservation_queue");
  {
    // The block destroys this queue before the same base is opened again, so the later checks see
    // what reached the files.
    auto q = openQueue(base);
    TestRecord a, b, c;
    a.id = "sched.example.org.1.r";
    a.value = 10;
    b.id = "sched.example.org.2.r";
    b.value = 20;
    c.id = "sched.example.org.3.r";
    c.value = 30;
    for (TestRecord* r : {&a, &b, &c}) ASSERT_EQ(q->store(r), 0);
    b.value = 21;
    ASSERT_EQ(q->update(&b), 0);
    ASSERT_EQ(q->eliminate(&c), 0);
    // Erasing an id that has no record counts as success.
    ASSERT_EQ(q->eliminate("sched.example.org.9.r"), 0);  // never stored
    TestRecord noId;
    // An empty id is refused before anything is written; otherwise the record would sit under the
    // bare prefix.
    EXPECT_EQ(q->store(&noId), -1);
    EXPECT_EQ(q->store(nullptr), -1);
  }
  auto q = openQueue(base);
  EXPECT_EQ(contents(*q),
            (std::map<std::string, int64_t>{{"sched.example.org.1.r", 10}, {"sched.example.org.2.r", 21}}));
  Context* got = q->fetch("sched.example.org.2.r");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(dynamic_cast<TestRecord*>(got)->value, 21);
  // fetch() hands the caller one reference, which must be given back.
  got->rel_ref("test");
  EXPECT_EQ(q->fetch("sched.example.org.3.r"), nullptr);
}

TEST(ReservationQueue, NumbersSkipReservationsStillStoredAfterAWrap) {
  TestRecord::Scope builds(QV_Reservation);
  TempDir dir;
  auto q = openQueue(dir.file("reservation_queue"));
  TestRecord r;
  r.id = "host.with.dots.1.r";
  ASSERT_EQ(q->store(&r), 0);
  ASSERT_EQ(q->setCluster(KeyedQueue::kMaxNumber), 0);  // the next number wraps to 1
  // Number 1 is held by "host.with.dots.1.r", so the wrap passes over it and gives 2.
  EXPECT_EQ(q->getCluster(), 2);
}

TEST(ReservationQueue, NumberOfId) {
  struct Case {
    const char* id;
    int number;
  } cases[] = {{"h.7.r", 7}, {"a.b.c.123.r", 123}, {"h.7", -1}, {"h.x.r", -1}, {".r", -1}, {"h..r", -1}};
  // ".r" is too short, "h.7" lacks the suffix, "h..r" has no digits, and "x" is not a number.
  for (const Case& c : cases) EXPECT_EQ(ReservationQueue::numberOfId(c.id), c.number) << c.id;
}

}  // namespace

// A real reservation is keyed by its id, not its printed form (which changes with its state
// and update count): a changed reservation replaces its record, and fetch and eliminate by id
// find it.
TEST(ReservationQueue, AReservationIsKeyedByItsIdWhateverItsState) {
  TempDir dir;
  auto q = openQueue(dir.file("reservation_queue"));
  auto* r = new Reservation;
  // This reference keeps the reservation alive through the test; the rel_ref() at the end balances
  // it.
  r->get_ref("test");
  r->setId("sched.example.org", 4);
  ASSERT_EQ(q->store(r), 0);
  r->incrementReservationUpdateCount();
  ASSERT_EQ(q->update(r), 0);
  int records = q->scan([](Context*) {});
  // A key made from the printed form would have left two records here, one for each update count.
  EXPECT_EQ(records, 1);
  Context* back = q->fetch("sched.example.org.4.r");
  ASSERT_NE(back, nullptr);
  auto* got = dynamic_cast<Reservation*>(back);
  ASSERT_NE(got, nullptr);
  // A count of 1 shows that the surviving record is the updated one, not the first.
  EXPECT_EQ(got->updateCount(), 1);
  back->rel_ref("test");
  ASSERT_EQ(q->eliminate("sched.example.org.4.r"), 0);
  EXPECT_EQ(q->scan([](Context*) {}), 0);
  r->rel_ref("test");
}

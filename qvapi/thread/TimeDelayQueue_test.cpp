#include "qvapi/thread/TimeDelayQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Timer.h"

namespace {

template <class F>
bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Item {
  int id;
  int delay;  // seconds after enqueue
  time_t due = 0;
  time_t at = 0;  // when set, the due time itself
  std::atomic<int> refs{0};
  int get_ref(const char*) { return ++refs; }
  int rel_ref(const char*) { return --refs; }
};

int byDue(Item* a, Item* b) {
  if (a->due != b->due) return a->due < b->due ? -1 : 1;
  return a->id < b->id ? -1 : (a->id > b->id ? 1 : 0);
}

class Queue : public TimeDelayQueue<Item> {
 public:
  explicit Queue(bool forgetful) : TimeDelayQueue<Item>(0, byDue), forgetful_(forgetful) {}
  ~Queue() override { stop(); }
  void set_timestamp(Item* e) override { e->due = e->at != 0 ? e->at : qv_time() + e->delay; }
  time_t get_timestamp(Item* e) override { return e->due; }
  int process(Item* e) override {
    {
      MutexLock lk(mu);
      seen.push_back(e->id);
    }
    if (!forgetful_) dequeue(e);
    return 0;
  }
  std::vector<int> processed() {
    MutexLock lk(mu);
    return seen;
  }

 private:
  bool forgetful_;
  Mutex mu;
  std::vector<int> seen;
};

class TimeDelayQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TimerMgr::instance().stop();
    Clock::install(&clock);
  }
  void TearDown() override { Clock::install(nullptr); }
  ManualClock clock;
};

TEST_F(TimeDelayQueueTest, ProcessesDueElementsEarliestFirst) {
  Item a{1, 2}, b{2, 1}, c{3, 5}, d{4, 2};
  Queue q(false);
  for (Item* e : {&a, &b, &c, &d}) EXPECT_EQ(q.enqueue(e), 1);
  EXPECT_EQ(q.enqueue(&a), 0);  // already queued
  EXPECT_EQ(a.refs.load(), 1);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(2000);
  ASSERT_TRUE(eventually([&] { return q.processed().size() == 3; }));
  EXPECT_EQ(q.processed(), (std::vector<int>{2, 1, 4}));
  EXPECT_EQ(q.count(), 1);
  ASSERT_TRUE(clock.awaitWaiters(1));  // re-armed for the last one
  clock.advance(3000);
  ASSERT_TRUE(eventually([&] { return q.processed().size() == 4; }));
  q.wait_till_inactive();
  EXPECT_EQ(q.count(), 0);
  for (Item* e : {&a, &b, &c, &d}) EXPECT_EQ(e->refs.load(), 0) << e->id;
}

TEST_F(TimeDelayQueueTest, DequeueBeforeDueTimeMeansNoProcess) {
  Item a{1, 1}, b{2, 2};
  Queue q(false);
  q.enqueue(&a);
  q.enqueue(&b);
  EXPECT_EQ(q.dequeue(&a), 1);
  EXPECT_EQ(q.dequeue(&a), 0);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(2000);
  ASSERT_TRUE(eventually([&] { return q.processed().size() == 1; }));
  EXPECT_EQ(q.processed(), (std::vector<int>{2}));
}

TEST_F(TimeDelayQueueTest, ForgetfulProcessDoesNotSpin) {
  Item a{1, 1};
  Queue q(true);
  q.enqueue(&a);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(1000);
  ASSERT_TRUE(eventually([&] { return q.count() == 0; }));
  q.wait_till_inactive();
  // Idle again (nothing queued), having processed the element exactly once.
  ASSERT_TRUE(eventually([&] { return q.interval() == 0; }));
  clock.advance(5000);
  q.wait_till_inactive();
  EXPECT_EQ(q.processed(), (std::vector<int>{1}));
  EXPECT_EQ(a.refs.load(), 0);
}

// Due times whose milliseconds are past the integers' end, or near it: they wait, and a nearer
// one still comes when it is due. The product of such a time with 1000 overflowed, and the
// queue took the element for due at once.
TEST_F(TimeDelayQueueTest, ADueTimeAtTheEndOfTimeWaitsAndANearerOneStillComes) {
  Item end{1, 0}, far{2, 0}, near{3, 3};
  end.at = std::numeric_limits<time_t>::max();
  far.at = qv_time() + std::numeric_limits<time_t>::max() / 1000 - 5;
  Queue q(false);
  q.enqueue(&end);
  q.enqueue(&far);
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_GT(q.interval(), 0);
  q.enqueue(&near);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(3000);
  ASSERT_TRUE(eventually([&] { return q.processed().size() == 1; }));
  q.wait_till_inactive();
  EXPECT_EQ(q.processed(), (std::vector<int>{3}));
  EXPECT_EQ(q.count(), 2);
  EXPECT_GT(q.interval(), 0);  // armed again, for the far ones
}

// A process() that takes its element out and, as another thread may meanwhile, files it again
// by a later time: that filing stays. Without the filing check the queue took the fresh entry
// out after process() as if process() had left it there.
TEST_F(TimeDelayQueueTest, AFilingMadeDuringProcessStays) {
  struct Refiling : Queue {
    Refiling() : Queue(false) {}
    // Stopped here, before this part goes: the timer's thread may still be in process().
    ~Refiling() override { stop(); }
    int process(Item* e) override {
      Queue::process(e);  // takes it out
      if (e->id == 1) {
        e->delay = 60;
        enqueue(e);
      }
      return 0;
    }
  } q;
  Item a{1, 1}, b{2, 1};
  q.enqueue(&a);
  q.enqueue(&b);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(1000);
  ASSERT_TRUE(eventually([&] { return q.processed().size() == 2; }));
  q.wait_till_inactive();
  EXPECT_EQ(q.count(), 1);
  bool queued = false;
  q.scan([&](Item* e) { queued = queued || e == &a; });
  EXPECT_TRUE(queued) << "the second filing was taken out";
  EXPECT_EQ(a.refs.load(), 1);
  EXPECT_EQ(b.refs.load(), 0);
  ASSERT_TRUE(clock.awaitWaiters(1));  // re-armed for the new filing
  clock.advance(60 * 1000);
  ASSERT_TRUE(eventually([&] { return q.processed().size() == 3; }));
  EXPECT_EQ(q.processed(), (std::vector<int>{1, 2, 1}));
}

// An element taken out, or filed again by a later time, after the round found it due is not
// processed for that stale look; dequeue_due takes out only a queued element that is due.
TEST_F(TimeDelayQueueTest, ARoundSkipsWhatChangedSinceItLookedAndDequeueDueChecksTheTime) {
  struct Meddling : Queue {
    Meddling() : Queue(false) {}
    ~Meddling() override { stop(); }
    Item* drop = nullptr;
    Item* later = nullptr;
    int process(Item* e) override {
      if (drop != nullptr) dequeue(std::exchange(drop, nullptr));
      if (later != nullptr) {
        Item* l = std::exchange(later, nullptr);
        dequeue(l);
        l->delay = 60;
        enqueue(l);
      }
      return Queue::process(e);
    }
  } q;
  Item a{1, 1}, b{2, 1}, c{3, 1};
  q.drop = &b;
  q.later = &c;
  for (Item* e : {&a, &b, &c}) q.enqueue(e);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(1000);
  ASSERT_TRUE(eventually([&] { return !q.processed().empty(); }));
  q.wait_till_inactive();
  EXPECT_EQ(q.processed(), (std::vector<int>{1}));
  EXPECT_EQ(q.count(), 1);
  EXPECT_EQ(b.refs.load(), 0);
  EXPECT_EQ(c.refs.load(), 1);

  EXPECT_EQ(q.dequeue_due(&c), 0) << "due only in 60 s";
  EXPECT_EQ(q.count(), 1);
  EXPECT_EQ(q.dequeue_due(&b), 0) << "not queued";
  Item d{4, 0};
  q.stop();  // no round may take d first
  q.enqueue(&d);
  EXPECT_EQ(q.dequeue_due(&d), 1);
  EXPECT_EQ(d.refs.load(), 0);
  EXPECT_EQ(q.count(), 1);
}

}  // namespace

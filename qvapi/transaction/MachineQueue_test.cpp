#include "qvapi/transaction/MachineQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qvapi/base/Mutex.h"
#include "qvapi/thread/SemaphoreConfig.h"

#include "qvapi/base/Clock.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

using namespace tx_test;

// Waits until the queue's last reference is gone (the sending thread ended).
void deleteAndAwait(MachineQueue* q, Tracker& t, int expectDestroyed) {
  q->deleteQueue();
  EXPECT_TRUE(waitFor([&] { return t.destroyed.load() == expectDestroyed; }));
}

class MachineQueueTest : public ::testing::TestWithParam<bool> {
 protected:
  MachineQueueTest() : server(GetParam()), settings(&server.munge) {}
  void SetUp() override { server.start(); }
  MachineQueue* liveQueue() {
    if (GetParam()) return new MachineStreamQueue(server.path.c_str(), SOCKET_STREAM);
    return new MachineQueue("127.0.0.1", server.port, "test", SOCKET_STREAM);
  }
  TestServer server;
  QueueSettingsScope settings;
  Tracker t;
};

TEST_P(MachineQueueTest, SendsInOrderOverOneConnectionAndLetsEachGoOnce) {
  MachineQueue* q = liveQueue();
  q->blockQueue();  // queue all five first, so they share one connection
  for (int v = 1; v <= 5; v++) EXPECT_EQ(q->enQueue(new SendIntTx(v, &t), nullptr), 0);
  q->unBlockQueue();
  ASSERT_TRUE(server.log.awaitValues(5));
  EXPECT_EQ(server.log.snapshot(), (std::vector<int>{1, 2, 3, 4, 5}));
  ASSERT_TRUE(server.awaitServed(1));
  EXPECT_EQ(server.servedSoFar(), std::vector<int>{5});  // ended by the end of transmission
  EXPECT_EQ(server.connections.load(), 1);
  deleteAndAwait(q, t, 5);
  EXPECT_EQ(t.enqueued.load(), 5);
  EXPECT_EQ(t.dequeued.load(), 5);
}

TEST_P(MachineQueueTest, ABlockedQueueHoldsUntilUnblocked) {
  MachineQueue* q = liveQueue();
  q->blockQueue();
  q->enQueue(new SendIntTx(1, &t), nullptr);
  q->enQueue(new SendIntTx(2, &t), nullptr);
  EXPECT_EQ(q->queuedCount(), 2);
  EXPECT_EQ(server.connections.load(), 0);
  q->unBlockQueue();
  ASSERT_TRUE(server.log.awaitValues(2));
  deleteAndAwait(q, t, 2);
}

TEST_P(MachineQueueTest, CancelAndDestructionLetEveryTransactionGo) {
  struct Case {
    const char* what;
    bool cancel;
  } cases[] = {{"cancelTransactions", true}, {"destruction", false}};
  for (const Case& c : cases) {
    Tracker tr;
    MachineQueue* q = liveQueue();
    q->blockQueue();
    for (int v = 1; v <= 3; v++) q->enQueue(new SendIntTx(v, &tr), nullptr);
    if (c.cancel) {
      EXPECT_EQ(q->cancelTransactions(), 3) << c.what;
      EXPECT_EQ(q->queuedCount(), 0) << c.what;
    }
    q->deleteQueue();
    EXPECT_EQ(tr.cancelled.load(), c.cancel ? 3 : 0) << c.what;
    EXPECT_EQ(tr.dequeued.load(), 3) << c.what;  // the last one included
    EXPECT_EQ(tr.destroyed.load(), 3) << c.what;
  }
  EXPECT_EQ(server.connections.load(), 0);
}

TEST_P(MachineQueueTest, ReInitTwoHandsTheTransactionToAnotherQueue) {
  // Fails on a dead queue, then moves itself to the live one.
  class Mover : public SendIntTx {
   public:
    Mover(Tracker* t, MachineQueue* to) : SendIntTx(42, t), to_(to) {}
    int reInit(int) override {
      to_->enQueue(this, nullptr);
      return _reinit_rc = 2;
    }
    MachineQueue* to_;
  };
  MachineQueue* live = liveQueue();
  MachineQueue* dead = new MachineQueue("127.0.0.1", closedPort(), "dead", SOCKET_STREAM);
  dead->enQueue(new Mover(&t, live), nullptr);
  ASSERT_TRUE(server.log.awaitValues(1));
  EXPECT_EQ(server.log.snapshot(), std::vector<int>{42});
  ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == 1; }));
  EXPECT_EQ(t.enqueued.load(), 2);
  EXPECT_EQ(t.dequeued.load(), 2);  // once per queue
  dead->deleteQueue();
  live->deleteQueue();
}

// Kept connections: a queue that runs empty keeps its connection for the linger time and sends
// what comes next on it.
TEST_P(MachineQueueTest, ALingeringQueueSendsLaterTransactionsOnItsConnection) {
  struct Case {
    int lingerMs;
    int connections;  // for three transactions queued one after another is answered
  } cases[] = {{0, 3}, {600000, 1}};
  for (const Case& c : cases) {
    settings.set([&](MachineQueueSettings& s) { s.lingerMs = c.lingerMs; });
    const int before = server.connections.load();
    const size_t seen = server.log.snapshot().size();
    Tracker tr;
    MachineQueue* q = liveQueue();
    for (int v = 1; v <= 3; v++) {
      q->enQueue(new SendIntTx(v, &tr), nullptr);
      ASSERT_TRUE(waitFor([&] { return tr.destroyed.load() == v; })) << c.lingerMs;
      // Without a linger time the connection ends once the queue is empty; until it has, a
      // transaction queued meanwhile still goes in the same drain, on the same connection.
      if (c.lingerMs == 0) {
        ASSERT_TRUE(server.awaitServed(static_cast<size_t>(server.connections.load())));
      }
    }
    EXPECT_EQ(server.connections.load() - before, c.connections) << c.lingerMs;
    std::vector<int> got = server.log.snapshot();
    EXPECT_EQ(std::vector<int>(got.begin() + static_cast<long>(seen), got.end()), (std::vector<int>{1, 2, 3}))
        << c.lingerMs;
    EXPECT_EQ(tr.attempts.load(), 0) << c.lingerMs;  // none failed
    q->deleteQueue();                                // ends a kept connection at once, with the end of transmission
    ASSERT_TRUE(server.awaitServed(static_cast<size_t>(server.connections.load()))) << c.lingerMs;
  }
  // Every connection ended by the end of transmission: 1 + 1 + 1, then 3.
  EXPECT_EQ(server.servedSoFar(), (std::vector<int>{1, 1, 1, 3}));
}

// The server drops the connection (without answering) the first time it reads 2.
class DropOnceCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  static std::atomic<bool> dropped;
  void do_command() override {
    int v = 0;
    stream_->decode();
    status_ = stream_->route(v) && stream_->skiprecord();
    if (!status_) return;
    serverLog()->add(v);
    if (v == 2 && !dropped.exchange(true)) {
      static_cast<NetStream*>(stream_)->closeSocket();
      status_ = 0;
      return;
    }
    status_ = send_ack(*stream_, v);
  }
};
std::atomic<bool> DropOnceCommand::dropped{false};

TEST_P(MachineQueueTest, ABrokenConnectionResendsWhatWasNotAnsweredOnANewOne) {
  server.table.set(kEcho, "Echo", &CommandDriver<DropOnceCommand>::run);
  struct Case {
    const char* what;
    int lingerMs;
    bool queuedTogether;
  } cases[] = {{"queued together", 0, true}, {"on a kept connection", 600000, false}};
  for (const Case& c : cases) {
    DropOnceCommand::dropped = false;
    settings.set([&](MachineQueueSettings& s) {
      s.lingerMs = c.lingerMs;
      s.retryDelayMs = s.retryMaxMs = 1;
    });
    const int before = server.connections.load();
    const size_t seen = server.log.snapshot().size();
    Tracker t1, t2, t3;
    MachineQueue* q = liveQueue();
    if (c.queuedTogether) q->blockQueue();
    q->enQueue(new SendIntTx(1, &t1), nullptr);
    if (!c.queuedTogether) {
      ASSERT_TRUE(waitFor([&] { return t1.destroyed.load() == 1; })) << c.what;
    }
    q->enQueue(new SendIntTx(2, &t2), nullptr);
    q->enQueue(new SendIntTx(3, &t3), nullptr);
    if (c.queuedTogether) q->unBlockQueue();
    ASSERT_TRUE(waitFor([&] { return t3.destroyed.load() == 1 && t2.destroyed.load() == 1; })) << c.what;
    std::vector<int> got = server.log.snapshot();
    // 2 reached the server, went unanswered, and was sent once more, before 3.
    EXPECT_EQ(std::vector<int>(got.begin() + static_cast<long>(seen), got.end()), (std::vector<int>{1, 2, 2, 3}))
        << c.what;
    EXPECT_EQ(t1.attempts.load(), 0) << c.what;
    EXPECT_EQ(t2.attempts.load(), 1) << c.what;  // one failed attempt, then sent
    EXPECT_EQ(t3.attempts.load(), 0) << c.what;
    EXPECT_EQ(server.connections.load() - before, 2) << c.what;
    q->deleteQueue();
    ASSERT_TRUE(server.awaitServed(static_cast<size_t>(server.connections.load()))) << c.what;
  }
}

// Records the sender code its connection was authenticated with.
class SenderCodeCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  static Mutex mu;
  static std::vector<int> codes GUARDED_BY(mu);
  void do_command() override {
    int v = 0;
    stream_->decode();
    status_ = stream_->route(v) && stream_->skiprecord();
    if (!status_) return;
    {
      MutexLock g(mu);
      codes.push_back(stream_->identity() ? stream_->identity()->senderCode() : -1);
    }
    serverLog()->add(v);
    status_ = send_ack(*stream_, v);
  }
};
Mutex SenderCodeCommand::mu;
std::vector<int> SenderCodeCommand::codes;

TEST_P(MachineQueueTest, AKeptConnectionCarriesOnlyTransactionsOfItsOwnIdentity) {
  server.table.set(kEcho, "Echo", &CommandDriver<SenderCodeCommand>::run);
  settings.set([](MachineQueueSettings& s) { s.lingerMs = 600000; });
  MachineQueue* q = liveQueue();
  const int codes[] = {kOriginTool, kOriginTool, kOriginSchedd, kOriginSchedd, kOriginTool};
  int v = 0;
  for (int code : codes) {
    settings.set([&](MachineQueueSettings& s) { s.senderCode = code; });
    q->enQueue(new SendIntTx(++v, &t), nullptr);
    ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == v; })) << v;
  }
  {
    MutexLock g(SenderCodeCommand::mu);
    // Each transaction reached the server under the identity it was sent with...
    EXPECT_EQ(SenderCodeCommand::codes,
              (std::vector<int>{kOriginTool, kOriginTool, kOriginSchedd, kOriginSchedd, kOriginTool}));
    SenderCodeCommand::codes.clear();
  }
  // ... on a connection of that identity: one per change.
  EXPECT_EQ(server.connections.load(), 3);
  q->deleteQueue();
  ASSERT_TRUE(server.awaitServed(3));
  EXPECT_EQ(server.servedSoFar(), (std::vector<int>{2, 2, 1}));  // the changes ended theirs cleanly
}

// Answers, then ends the connection, as a peer does that goes away between transactions.
class AnswerAndCloseCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    int v = 0;
    stream_->decode();
    status_ = stream_->route(v) && stream_->skiprecord();
    if (!status_) return;
    serverLog()->add(v);
    status_ = send_ack(*stream_, v);
    static_cast<NetStream*>(stream_)->closeSocket();
  }
};

TEST_P(MachineQueueTest, AKeptConnectionThePeerClosedIsNotCountedAsAnAttempt) {
  server.table.set(kEcho, "Echo", &CommandDriver<AnswerAndCloseCommand>::run);
  settings.set([](MachineQueueSettings& s) { s.lingerMs = 600000; });
  MachineQueue* q = liveQueue();
  q->enQueue(new SendIntTx(1, &t), nullptr);
  ASSERT_TRUE(server.awaitServed(1));  // the server has closed it
  SendIntTx* once = new SendIntTx(2, &t);
  once->RetryLimit(0);  // a failed attempt would lose it
  q->enQueue(once, nullptr);
  ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == 2; }));
  EXPECT_EQ(server.log.snapshot(), (std::vector<int>{1, 2}));
  EXPECT_EQ(t.attempts.load(), 0);
  EXPECT_EQ(server.connections.load(), 2);
  q->deleteQueue();
}

INSTANTIATE_TEST_SUITE_P(TcpAndUnix, MachineQueueTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unix" : "Tcp"; });

TEST(MachineQueueRetryTest, BacksOffOnTheClockAndGivesUpAfterLimitPlusOne) {
  MungeAuthenticator munge;
  QueueSettingsScope settings(&munge);
  settings.set([](MachineQueueSettings& s) {
    s.retryDelayMs = 1000;
    s.retryMaxMs = 3000;
  });
  ManualClock clock;
  Clock::install(&clock);
  Tracker t;
  MachineQueue* q = new MachineQueue("127.0.0.1", closedPort(), "nowhere", SOCKET_STREAM);
  SendIntTx* tx = new SendIntTx(1, &t);
  tx->RetryLimit(4);
  q->enQueue(tx, nullptr);
  // The waits after attempts 1..4: doubling from 1 s, capped at 3 s.
  const int waits[] = {1000, 2000, 3000, 3000};
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(waitFor([&] { return t.attempts.load() == i + 1; })) << i;
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(waits[i] - 1);
    ASSERT_TRUE(clock.awaitWaiters(1));
    EXPECT_EQ(t.attempts.load(), i + 1) << "retried early after attempt " << i + 1;
    clock.advance(1);
  }
  ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == 1; }));
  EXPECT_EQ(t.attempts.load(), 5);  // L + 1 attempts
  EXPECT_EQ(t.dequeued.load(), 1);
  q->deleteQueue();
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; }));
  Clock::install(nullptr);
}

TEST(MachineQueueLingerTest, TheConnectionEndsWhenTheLingerTimePassesIdle) {
  TestServer server(false);
  server.start();
  QueueSettingsScope settings(&server.munge);
  settings.set([](MachineQueueSettings& s) { s.lingerMs = 5000; });
  ManualClock clock;
  Clock::install(&clock);
  Tracker t;
  MachineQueue* q = new MachineQueue("127.0.0.1", server.port, "test", SOCKET_STREAM);
  q->enQueue(new SendIntTx(1, &t), nullptr);
  ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == 1; }));
  ASSERT_TRUE(clock.awaitWaiters(1));  // the sending thread waits for more
  clock.advance(4999);
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_TRUE(server.servedSoFar().empty()) << "the connection ended before its linger time";
  clock.advance(1);
  ASSERT_TRUE(server.awaitServed(1));
  EXPECT_EQ(server.servedSoFar(), std::vector<int>{1});               // ended by the end of transmission
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; }));  // the thread is gone
  // The next transaction opens a new connection with a new sending thread.
  q->enQueue(new SendIntTx(2, &t), nullptr);
  ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == 2; }));
  EXPECT_EQ(server.connections.load(), 2);
  q->deleteQueue();
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; }));
  Clock::install(nullptr);
}

// Only so many queues keep a thread waiting at once: the next one to run empty ends its
// connection at once.
TEST(MachineQueueLingerTest, NoMoreThanTheBoundOfQueuesLingerAtOnce) {
  TestServer server(true);
  server.start();
  QueueSettingsScope settings(&server.munge);
  settings.set([](MachineQueueSettings& s) { s.lingerMs = 600000; });
  Tracker t;
  std::vector<MachineQueue*> queues;
  for (int i = 1; i <= MachineQueue::kMaxLingering; i++) {
    queues.push_back(new MachineStreamQueue(server.path.c_str(), SOCKET_STREAM));
    queues.back()->enQueue(new SendIntTx(i, &t), nullptr);
    ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == i; })) << i;
  }
  EXPECT_TRUE(server.servedSoFar().empty());  // every connection is kept
  MachineQueue* extra = new MachineStreamQueue(server.path.c_str(), SOCKET_STREAM);
  extra->enQueue(new SendIntTx(0, &t), nullptr);
  ASSERT_TRUE(server.awaitServed(1)) << "a queue beyond the bound kept its connection";
  EXPECT_EQ(server.servedSoFar(), std::vector<int>{1});
  extra->deleteQueue();
  for (MachineQueue* q : queues) q->deleteQueue();
  ASSERT_TRUE(server.awaitServed(static_cast<size_t>(MachineQueue::kMaxLingering) + 1));
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; }));
}

TEST(MachineQueueRetryTest, TheSilenceHookHearsHowLongThePeerHasNotAnswered) {
  MungeAuthenticator munge;
  QueueSettingsScope settings(&munge);
  settings.set([](MachineQueueSettings& s) { s.retryDelayMs = s.retryMaxMs = 2000; });
  ManualClock clock;
  Clock::install(&clock);
  Tracker t;
  Mutex mu;
  std::vector<int> heard;
  MachineQueue* q = new MachineQueue("127.0.0.1", closedPort(), "nowhere", SOCKET_STREAM);
  q->setSilenceHook([&](int seconds) {
    MutexLock g(mu);
    heard.push_back(seconds);
  });
  SendIntTx* tx = new SendIntTx(1, &t);
  tx->RetryLimit(2);
  q->enQueue(tx, nullptr);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(waitFor([&] { return t.attempts.load() == i + 1; })) << i;
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(2000);
  }
  ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == 1; }));
  {
    MutexLock g(mu);
    // Counted from the first failure: 0, then 2 and 4 seconds of silence.
    EXPECT_EQ(heard, (std::vector<int>{0, 2, 4}));
  }
  q->deleteQueue();
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; }));
  Clock::install(nullptr);
}

TEST(MachineQueueStopTest, StopWakesTheRetryWaitAndLetsEachTransactionGoOnce) {
  MungeAuthenticator munge;
  QueueSettingsScope settings(&munge);
  settings.set([](MachineQueueSettings& s) { s.retryDelayMs = s.retryMaxMs = 3600 * 1000; });
  ManualClock clock;
  Clock::install(&clock);
  Tracker t;
  MachineQueue* q = new MachineQueue("127.0.0.1", closedPort(), "nowhere", SOCKET_STREAM);
  for (int v = 1; v <= 3; v++) {
    SendIntTx* tx = new SendIntTx(v, &t);
    tx->RetryLimit(100);
    EXPECT_EQ(q->enQueue(tx, nullptr), 0);
  }
  ASSERT_TRUE(waitFor([&] { return t.attempts.load() == 1; }));
  ASSERT_TRUE(clock.awaitWaiters(1));  // the sending thread waits to retry the first
  // The clock never moves: only the stop can end the back-off.
  EXPECT_EQ(q->stopAndWait(60000), 0);
  EXPECT_EQ(t.dequeued.load(), 3);
  EXPECT_EQ(t.destroyed.load(), 3);
  EXPECT_EQ(t.cancelled.load(), 0);
  EXPECT_EQ(t.attempts.load(), 1);  // nothing was sent again
  EXPECT_EQ(q->queuedCount(), 0);
  // A stopped queue takes nothing more, and a second stop finds nothing to do.
  EXPECT_EQ(q->enQueue(new SendIntTx(4, &t), nullptr), -1);
  EXPECT_EQ(t.destroyed.load(), 4);
  EXPECT_EQ(q->stopAndWait(0), 0);
  EXPECT_EQ(t.dequeued.load(), 4);
  q->deleteQueue();
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; }));
  Clock::install(nullptr);
}

TEST(MachineQueueStopTest, AWriterOfTheConfigurationGetsItWhileAQueueWaitsToRetry) {
  MungeAuthenticator munge;
  QueueSettingsScope settings(&munge);
  settings.set([](MachineQueueSettings& s) { s.retryDelayMs = s.retryMaxMs = 3600 * 1000; });
  ManualClock clock;
  Clock::install(&clock);
  Tracker t;
  MachineQueue* q = new MachineQueue("127.0.0.1", closedPort(), "nowhere", SOCKET_STREAM);
  SendIntTx* tx = new SendIntTx(1, &t);
  tx->RetryLimit(100);
  ASSERT_EQ(q->enQueue(tx, nullptr), 0);
  ASSERT_TRUE(waitFor([&] { return t.attempts.load() == 1; }));
  ASSERT_TRUE(clock.awaitWaiters(1));  // the sending thread waits to retry, for an hour
  // A shutdown or reconfiguration takes the lock for writing: it must not wait that hour.
  std::atomic<bool> got{false};
  std::thread writer([&] {
    SemaphoreConfig::process().writeLock("test");
    got = true;
    SemaphoreConfig::process().unlock("test");
  });
  EXPECT_TRUE(waitFor([&] { return got.load(); }));
  // Stopped before the join: a writer still waiting then gets the lock and the test ends.
  EXPECT_EQ(q->stopAndWait(60000), 0);
  writer.join();
  q->deleteQueue();
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; }));
  Clock::install(nullptr);
}

// A SendIntTx that, once on the wire, waits until the test lets it go on.
class HeldSendTx : public SendIntTx {
 public:
  HeldSendTx(int v, Tracker* t) : SendIntTx(v, t) {}
  void do_command() override {
    {
      MutexLock lk(mu_);
      started_ = true;
      cv_.signalAll();
      cv_.wait([this] { return released_; });
    }
    SendIntTx::do_command();
  }
  bool awaitStarted() {
    MutexLock lk(mu_);
    return cv_.waitFor(std::chrono::seconds(10), [this] { return started_; });
  }
  void release() {
    MutexLock g(mu_);
    released_ = true;
    cv_.signalAll();
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  bool started_ = false;
  bool released_ = false;
};

// A daemon's shutdown stops every queue of the process in one call: a queue waiting to retry
// lets go at once, a queue on a transaction that does not end holds its sending thread past
// the bounded wait (and says so), and once that transaction ends a second call finds every
// sending thread gone. No stopped queue takes a transaction any more.
TEST(MachineQueueStopTest, StopEveryQueueStopsEachQueueAndWaitsBoundedForItsSender) {
  MungeAuthenticator munge;
  QueueSettingsScope settings(&munge);
  settings.set([](MachineQueueSettings& s) { s.retryDelayMs = s.retryMaxMs = 3600 * 1000; });
  TestServer server(false);
  server.start();
  Tracker t;
  MachineQueue* retrying = new MachineQueue("127.0.0.1", closedPort(), "nowhere", SOCKET_STREAM);
  SendIntTx* lost = new SendIntTx(1, &t);
  lost->RetryLimit(100);
  ASSERT_EQ(retrying->enQueue(lost, nullptr), 0);
  ASSERT_TRUE(waitFor([&] { return t.attempts.load() == 1; }));

  MachineQueue* busy = new MachineQueue("127.0.0.1", server.port, "test", SOCKET_STREAM);
  HeldSendTx* held = new HeldSendTx(2, &t);
  held->get_ref("test");
  ASSERT_EQ(busy->enQueue(held, nullptr), 0);
  ASSERT_EQ(busy->enQueue(new SendIntTx(3, &t), nullptr), 0);
  ASSERT_TRUE(held->awaitStarted());

  {
    LogCapture log;
    EXPECT_EQ(MachineQueue::stopEveryQueue(200), 1);
    EXPECT_EQ(log.count("is still sending after 200 ms"), 1);
  }
  // The retried one and the one behind the held send are let go; the held one is not.
  EXPECT_EQ(t.dequeued.load(), 2);
  EXPECT_EQ(t.destroyed.load(), 2);
  EXPECT_EQ(retrying->enQueue(new SendIntTx(4, &t), nullptr), -1);
  EXPECT_EQ(busy->enQueue(new SendIntTx(5, &t), nullptr), -1);
  EXPECT_EQ(t.destroyed.load(), 4);

  held->release();
  EXPECT_EQ(MachineQueue::stopEveryQueue(60000), 0);
  // The held send went through once let go.
  EXPECT_EQ(held->status(), 1);
  ASSERT_TRUE(server.log.awaitValues(1));
  EXPECT_EQ(server.log.snapshot(), std::vector<int>{2});
  EXPECT_EQ(t.dequeued.load(), 5);
  held->rel_ref("test");
  EXPECT_EQ(t.destroyed.load(), 5);
  retrying->deleteQueue();
  busy->deleteQueue();
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; }));
}

// A transaction that needs the caller's lock, as a real one would: it takes the lock, then
// notes where it ran and whether the caller still held the lock then. On the caller's thread
// under the caller's lock it would deadlock on a real mutex; on its own thread it waits.
class LockProbeTx : public OutboundTransAction {
 public:
  LockProbeTx(Mutex* callersLock, std::atomic<bool>* held, Tracker* t)
      : OutboundTransAction(kEcho, SOCKET_STREAM), callersLock_(callersLock), held_(held), t_(t) {}
  ~LockProbeTx() override { t_->destroyed++; }
  void do_command() override {
    ranOn = std::this_thread::get_id();
    if (ranOn != callerThread) {
      MutexLock g(*callersLock_);
      lockWasFree = !held_->load();
    }
    ran = true;
    status_ = 1;
  }
  std::atomic<bool> ran{false};
  std::atomic<bool> lockWasFree{false};
  std::thread::id ranOn;
  std::thread::id callerThread = std::this_thread::get_id();

 private:
  Mutex* callersLock_;
  std::atomic<bool>* held_;
  Tracker* t_;
};

TEST(MachineQueuePoolTest, AFullThreadPoolNeverSendsOnTheCallersThread) {
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; }));
  Thread::setMaxThreads(1);
  struct Hold {
    Mutex mu;
    CondVar cv{&mu};
    bool go = false, started = false;
  } hold;
  ASSERT_GE(Thread::start(
                ThreadAttrs(),
                [](void* p) {
                  auto* h = static_cast<Hold*>(p);
                  MutexLock lk(h->mu);
                  h->started = true;
                  h->cv.signalAll();
                  h->cv.wait([&] { return h->go; });
                },
                &hold, 0, "pool holder"),
            1);
  {
    MutexLock lk(hold.mu);
    ASSERT_TRUE(hold.cv.waitFor(std::chrono::seconds(10), [&] { return hold.started; }));
  }
  EXPECT_EQ(Thread::start(
                ThreadAttrs(), [](void*) {}, nullptr, 0, "refused"),
            Thread::NO_THREAD)
      << "the pool is full";

  Tracker t;
  // The caller's lock, which the transaction would take too: held while enQueue runs.
  Mutex queuesLock;
  std::atomic<bool> held{false};
  MachineQueue* q = new MachineQueue(static_cast<Machine*>(nullptr), "local");
  LockProbeTx* tx = new LockProbeTx(&queuesLock, &held, &t);
  tx->get_ref("test");
  {
    MutexLock g(queuesLock);
    held = true;
    EXPECT_EQ(q->enQueue(tx, nullptr), 0);
    held = false;
  }
  EXPECT_TRUE(waitFor([&] { return tx->ran.load(); }));
  EXPECT_NE(tx->ranOn, std::this_thread::get_id()) << "sent on the caller's thread";
  EXPECT_TRUE(tx->lockWasFree.load()) << "sent while the caller held its lock";
  tx->rel_ref("test");
  q->deleteQueue();
  {
    MutexLock g(hold.mu);
    hold.go = true;
  }
  hold.cv.signalAll();
  EXPECT_TRUE(waitFor([&] { return Thread::runningCount() == 0 && t.destroyed.load() == 1; }));
  Thread::setMaxThreads(0);
}

// A machine's report replayed on its in-process queue: notes its queue, its place and the
// thread it ran on.
class ReportTx : public OutboundTransAction {
 public:
  struct Run {
    int queue, seq;
    std::thread::id thread;
  };
  struct Log {
    Mutex mu;
    std::vector<Run> runs GUARDED_BY(mu);
  };
  ReportTx(int queue, int seq, Log* log, Tracker* t)
      : OutboundTransAction(kEcho, SOCKET_STREAM), queue_(queue), seq_(seq), log_(log), t_(t) {}
  ~ReportTx() override { t_->destroyed++; }
  void do_command() override {
    {
      MutexLock g(log_->mu);
      log_->runs.push_back(Run{queue_, seq_, std::this_thread::get_id()});
    }
    status_ = 1;
  }

 private:
  int queue_, seq_;
  Log* log_;
  Tracker* t_;
};

// Reports queued from several threads at once onto machines' in-process queues all run, each
// machine's in the order queued, each machine's on one thread that waits for the next report
// instead of ending: never more threads than machines, however many reports.
TEST(MachineQueueLingerTest, InProcessReportsRunInOrderOnOneThreadAMachine) {
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; }));
  QueueSettingsScope settings(nullptr);
  settings.set([](MachineQueueSettings& s) { s.lingerMs = 600000; });
  constexpr int kMachines = 8, kReports = 60, kProducers = 4;
  std::vector<MachineQueue*> queues;
  for (int i = 0; i < kMachines; i++) queues.push_back(new MachineQueue(static_cast<Machine*>(nullptr), "local"));
  ReportTx::Log log;
  Tracker t;
  std::atomic<int> maxThreads{0};
  std::vector<std::thread> producers;
  // Producer p queues the reports of machines p, p + kProducers, ... in turn.
  for (int p = 0; p < kProducers; p++)
    producers.emplace_back([&, p] {
      for (int seq = 0; seq < kReports; seq++)
        for (int m = p; m < kMachines; m += kProducers) {
          EXPECT_EQ(queues[m]->enQueue(new ReportTx(m, seq, &log, &t), nullptr), 0);
          int now = Thread::runningCount(), seen = maxThreads.load();
          while (now > seen && !maxThreads.compare_exchange_weak(seen, now)) {
          }
        }
    });
  for (std::thread& th : producers) th.join();
  ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == kMachines * kReports; }));
  EXPECT_LE(maxThreads.load(), kMachines) << "more threads than machines";
  {
    MutexLock g(log.mu);
    ASSERT_EQ(log.runs.size(), static_cast<size_t>(kMachines * kReports));
    std::vector<int> next(kMachines, 0);
    std::vector<std::thread::id> thread(kMachines);
    for (const ReportTx::Run& r : log.runs) {
      EXPECT_EQ(r.seq, next[r.queue]) << "machine " << r.queue << " out of order";
      next[r.queue] = r.seq + 1;
      if (r.seq == 0) thread[r.queue] = r.thread;
      EXPECT_EQ(r.thread, thread[r.queue]) << "machine " << r.queue << " report " << r.seq << " on another thread";
    }
  }
  EXPECT_EQ(Thread::runningCount(), kMachines) << "each machine's thread waits for its next report";
  for (MachineQueue* q : queues) q->deleteQueue();
  EXPECT_TRUE(waitFor([&] { return Thread::runningCount() == 0; })) << "a stopped queue's thread ends at once";
}

// In a single-threaded process the caller sends, and learns the outcome at once.
class SynchronousQueueTest : public ::testing::Test {
 protected:
  SynchronousQueueTest() : tcp(false), unixServer(true), settings(&tcp.munge) {}
  void SetUp() override {
    tcp.start();
    unixServer.start();
    Thread::setSingleThreaded(true);
  }
  void TearDown() override { Thread::setSingleThreaded(false); }
  TestServer tcp, unixServer;
  QueueSettingsScope settings;
  Tracker t;
};

TEST_F(SynchronousQueueTest, EnQueueAnswersZeroOneOrTwo) {
  struct Case {
    const char* what;
    std::function<MachineQueue*()> make;
    int answer;
  } cases[] = {
      {"tcp sent", [&] { return new MachineQueue("127.0.0.1", tcp.port, "t", SOCKET_STREAM); }, 0},
      {"unix sent", [&] { return new MachineStreamQueue(unixServer.path.c_str(), SOCKET_STREAM); }, 0},
      {"tcp failed", [&] { return new MachineQueue("127.0.0.1", closedPort(), "t", SOCKET_STREAM); }, 1},
      {"unix failed", [&] { return new MachineStreamQueue("/nonexistent/sock", SOCKET_STREAM); }, 2},
  };
  int destroyed = 0;
  for (const Case& c : cases) {
    MachineQueue* q = c.make();
    SendIntTx* tx = new SendIntTx(7, &t);
    tx->RetryLimit(0);
    EXPECT_EQ(q->enQueue(tx, nullptr), c.answer) << c.what;
    EXPECT_EQ(t.destroyed.load(), ++destroyed) << c.what;  // done before enQueue returned
    EXPECT_EQ(q->queuedCount(), 0) << c.what;
    q->deleteQueue();
  }
}

// A single-threaded sender (the starter) keeps its connection between synchronous sends for
// the linger time: sends within it share one connection and one credential, a send after it
// ends the kept connection and opens another, and the queue's end ends the last one. Each
// connection ends with the end of transmission, having served its sends.
TEST_F(SynchronousQueueTest, SendsWithinTheLingerTimeShareOneConnection) {
  settings.set([](MachineQueueSettings& s) { s.lingerMs = 1000; });
  ManualClock clock;
  Clock::install(&clock);
  for (bool unixQueue : {false, true}) {
    TestServer& server = unixQueue ? unixServer : tcp;
    const int before = server.connections.load();
    const size_t servedBefore = server.servedSoFar().size();
    MachineQueue* q = unixQueue ? static_cast<MachineQueue*>(new MachineStreamQueue(server.path.c_str(), SOCKET_STREAM))
                                : new MachineQueue("127.0.0.1", server.port, "t", SOCKET_STREAM);
    // 1200 ms from the first send to the last, but never more than 400 between two.
    for (int i = 1; i <= 3; i++) {
      EXPECT_EQ(q->enQueue(new SendIntTx(i, &t), nullptr), 0) << unixQueue << " send " << i;
      clock.advance(400);
    }
    EXPECT_EQ(server.connections.load() - before, 1) << unixQueue;
    EXPECT_EQ(server.servedSoFar().size(), servedBefore) << "the connection is kept";
    clock.advance(601);  // 1001 ms idle
    EXPECT_EQ(q->enQueue(new SendIntTx(4, &t), nullptr), 0) << unixQueue;
    EXPECT_EQ(server.connections.load() - before, 2) << unixQueue;
    ASSERT_TRUE(server.awaitServed(servedBefore + 1)) << unixQueue;
    EXPECT_EQ(server.servedSoFar()[servedBefore], 3) << unixQueue << ": the first connection's sends";
    q->deleteQueue();
    ASSERT_TRUE(server.awaitServed(servedBefore + 2)) << unixQueue << ": the queue's end ends its connection";
    EXPECT_EQ(server.servedSoFar()[servedBefore + 1], 1) << unixQueue;
  }
  Clock::install(nullptr);
}

TEST_F(SynchronousQueueTest, FallbackReportsASecondUnixFailureAsFailure) {
  auto deadUnix = [] { return new MachineStreamQueue("/nonexistent/sock", SOCKET_STREAM); };
  struct Case {
    const char* what;
    MachineQueue* first;
    MachineQueue* second;
    int answer;
  } cases[] = {
      {"unix fails, tcp sends", deadUnix(), new MachineQueue("127.0.0.1", tcp.port, "t", SOCKET_STREAM), 0},
      {"unix fails, tcp fails", deadUnix(), new MachineQueue("127.0.0.1", closedPort(), "t", SOCKET_STREAM), 1},
      {"unix fails twice", deadUnix(), deadUnix(), 1},
  };
  for (const Case& c : cases) {
    Tracker tr;
    SendIntTx* tx = new SendIntTx(9, &tr);
    tx->RetryLimit(0);
    bool unixFailed = false;
    EXPECT_EQ(sendLocalWithFallback(tx, nullptr, c.first, c.second, &unixFailed), c.answer) << c.what;
    EXPECT_TRUE(unixFailed) << c.what;
    EXPECT_EQ(tr.destroyed.load(), 1) << c.what;
    EXPECT_EQ(tr.dequeued.load(), 2) << c.what;
    c.first->deleteQueue();
    c.second->deleteQueue();
  }
}

}  // namespace

/*
 * Checks that lookups make no queues and that stopping a machine's queues reports whether a
 * sending thread remains. The second test holds the local queue's sending thread inside a
 * transaction with a mutex and condition variable, so stopping is observed first while the thread
 * is busy and again after it is let go. Reference counts and the tracker's counters show who still
 * holds the machine and what became of the transactions.
 */
#include "qvapi/transaction/MachineQueues.h"

#include <gtest/gtest.h>

#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

using namespace tx_test;

// Runs on a machine's local queue and holds its sending thread until opened.
class GateTx : public SendIntTx {
 public:
  struct Gate {
    Mutex mu;
    CondVar cv{&mu};
    bool entered = false;
    bool open = false;
  };
  GateTx(Tracker* t, Gate* g) : SendIntTx(0, t), gate_(g) {}
  void do_command() override {
    ThreadControlReleaser noControl;
    MutexLock lk(gate_->mu);
    gate_->entered = true;
    gate_->cv.signalAll();
    gate_->cv.wait([&] { return gate_->open; });
    // A status of 0 would make the queue treat this as a failed attempt and ask reInit whether to
    // send it again.
    status_ = 1;
  }

 private:
  Gate* gate_;
};

TEST(MachineQueuesTest, FindAndExistingNeverMakeAQueue) {
  Machine* m = new Machine(string("find-host"));
  m->get_ref("test");
  EXPECT_EQ(MachineQueues::existing(m), nullptr);
  EXPECT_EQ(m->queueHook(), nullptr);
  MachineQueues* qs = MachineQueues::of(m);
  EXPECT_EQ(MachineQueues::existing(m), qs);
  EXPECT_EQ(qs->find("master", 9616, SOCKET_STREAM), nullptr);
  EXPECT_EQ(qs->queueCount(), 0);
  MachineQueue* made = qs->queue("master", 9616, SOCKET_STREAM, 9);
  // Each miss changes one part of the key that was made: the port, the socket type, or the
  // service, once to another name and once to null.
  struct Case {
    const char* service;
    int port;
    SocketType type;
    bool found;
  } cases[] = {{"master", 9616, SOCKET_STREAM, true},
               {"master", 9617, SOCKET_STREAM, false},
               {"master", 9616, SOCKET_DATAGRAM, false},
               {"schedd", 9616, SOCKET_STREAM, false},
               {nullptr, 9616, SOCKET_STREAM, false}};
  for (const Case& c : cases) {
    MachineQueue* q = qs->find(c.service, c.port, c.type);
    EXPECT_EQ(q, c.found ? made : nullptr) << (c.service ? c.service : "null") << " " << c.port;
    if (q != nullptr) {
      EXPECT_EQ(q->display_ref(), 3);  // the hook's, queue()'s and find()'s
      q->rel_ref("test");
    }
  }
  EXPECT_EQ(qs->queueCount(), 1);
  made->rel_ref("test");
  m->rel_ref("test");
}

TEST(MachineQueuesTest, StopAllWaitsUntilTheSendingThreadLetsGoOfTheMachine) {
  Tracker t;
  GateTx::Gate gate;
  Machine* m = new Machine(string("stop-host"));
  m->get_ref("test");
  MachineQueue* q = MachineQueues::of(m)->localQueue();
  EXPECT_EQ(q->enQueue(new GateTx(&t, &gate), nullptr), 0);
  {
    MutexLock lk(gate.mu);
    // Without this wait the gate transaction might still be queued when stopAll runs and be
    // dropped with the others, making the counts below 3 instead of 2.
    ASSERT_TRUE(gate.cv.waitFor(std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  for (int v = 1; v <= 2; v++) EXPECT_EQ(q->enQueue(new SendIntTx(v, &t), nullptr), 0);
  EXPECT_EQ(m->display_ref(), 2);  // ours and the sending thread's

  // The thread is on a transaction: the queued ones go at once, the stop times out.
  EXPECT_EQ(MachineQueues::of(m)->stopAll(0), -1);
  EXPECT_EQ(t.dequeued.load(), 2);
  EXPECT_EQ(t.destroyed.load(), 2);
  EXPECT_EQ(m->display_ref(), 2);

  {
    // The flag changes under the mutex that the waiting predicate is read with, so the wake-up
    // cannot be missed.
    MutexLock g(gate.mu);
    gate.open = true;
    gate.cv.signalAll();
  }
  EXPECT_EQ(MachineQueues::of(m)->stopAll(10000), 0);
  EXPECT_EQ(m->display_ref(), 1);   // the thread has let go
  // The two dropped by the first stop plus the gate transaction, which ran to its end.
  EXPECT_EQ(t.dequeued.load(), 3);  // each exactly once
  EXPECT_EQ(t.destroyed.load(), 3);
  EXPECT_EQ(q->enQueue(new SendIntTx(3, &t), nullptr), -1);  // stopped for good
  q->rel_ref("test");
  m->rel_ref("test");
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; }));
}

}  // namespace

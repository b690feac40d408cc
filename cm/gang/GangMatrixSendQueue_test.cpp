// The negotiator's gang matrix send (105) on a real startd queue over loopback: to a startd
// that never answers it is tried once and retried exactly ten times, then given up; what goes
// on the wire is the count and, only when the count is above 0, the buffer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/gang/GangMatrixSend.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

using namespace tx_test;

GangSchedulingMatrix* matrixOf(int64_t id, const char* node) {
  auto* m = new GangSchedulingMatrix(0, id);
  m->get_ref("test");
  auto* ns = new NodeSchedule(node);
  ns->addCpu({"h1.1.0"});
  m->addNode(ns);
  return m;
}

// The send, with every answer of its reInit and the moment its queue let it go recorded.
class RecordedSend : public SendGangSchedulingMatrixOut {
 public:
  struct Record {
    Mutex mu;
    CondVar cv{&mu};
    std::vector<int> reInits;
    int status = -1;
    bool done = false;
  };
  RecordedSend(std::shared_ptr<Record> r, const char* destination, const std::vector<GangSchedulingMatrix*>& list)
      : SendGangSchedulingMatrixOut(destination, list), r_(std::move(r)) {}
  int reInit(int attempts) override {
    const int rc = SendGangSchedulingMatrixOut::reInit(attempts);
    MutexLock g(r_->mu);
    r_->reInits.push_back(rc);
    return rc;
  }
  void dequeued() override {
    {
      MutexLock g(r_->mu);
      r_->status = status();
      r_->done = true;
    }
    r_->cv.signalAll();
    SendGangSchedulingMatrixOut::dequeued();
  }

 private:
  std::shared_ptr<Record> r_;
};

bool awaitDone(RecordedSend::Record& r) {
  MutexLock lk(r.mu);
  return r.cv.waitFor(std::chrono::seconds(30), [&]() REQUIRES(r.mu) { return r.done; });
}

// What a startd read of each 105: the count, whether anything followed it in the record, and
// the length of the buffer when one came.
struct Wire {
  Mutex mu;
  std::vector<int> counts;
  std::vector<bool> more;
  std::vector<int> bufferLengths;
};
Wire* g_wire = nullptr;

class RecordingListIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    int count = -1;
    stream_->decode();
    status_ = stream_->route(count);
    if (!status_) return;
    int length = -1;
    const bool more = stream_->route(length) != 0;  // a buffer starts with its length
    stream_->skiprecord();
    {
      MutexLock g(g_wire->mu);
      g_wire->counts.push_back(count);
      g_wire->more.push_back(more);
      g_wire->bufferLengths.push_back(more ? length : -1);
    }
    status_ = send_ack(*stream_, 1) > 0;
  }
};

TEST(GangMatrixSendQueue, AStartdThatNeverAnswersGetsTheSendTenTimesMoreThenItIsGivenUp) {
  TestServer server(false);  // 105 is not in its table: each attempt is closed unanswered
  server.start();
  QueueSettingsScope settings(&server.munge);
  settings.set([](MachineQueueSettings& s) { s.retryDelayMs = s.retryMaxMs = 1; });
  GangSchedulingMatrix* m = matrixOf(11, "n1");
  auto r = std::make_shared<RecordedSend::Record>();
  auto* q = new MachineQueue("127.0.0.1", server.port, "startd", SOCKET_STREAM);
  LogCapture log;
  q->enQueue(new RecordedSend(r, "n1", {m}), nullptr);
  ASSERT_TRUE(awaitDone(*r));
  {
    MutexLock g(r->mu);
    // Ten retries (reInit 1), then the give-up (0): eleven attempts in all.
    EXPECT_EQ(r->reInits, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(r->status, 0);
  }
  EXPECT_EQ(server.connections.load(), 11);
  EXPECT_EQ(log.count("the gang matrices for n1 could not be sent after 10 retries"), 1);
  q->deleteQueue();
  server.stop();
  m->rel_ref("test");
}

TEST(GangMatrixSendQueue, TheBufferGoesOutOnlyWhenAMatrixNamesTheStartd) {
  Wire wire;
  g_wire = &wire;
  TestServer server(false);
  server.table.set(tx::DeliverGangSchedulingMatrixList, "DeliverGangSchedulingMatrixListCmd",
                   &CommandDriver<RecordingListIn>::run);
  server.start();
  QueueSettingsScope settings(&server.munge);
  GangSchedulingMatrix* a = matrixOf(21, "n1");
  GangSchedulingMatrix* b = matrixOf(22, "n2");
  struct Case {
    const char* destination;
    int count;
    bool buffer;
  } cases[] = {{"n3", 0, false}, {"n1", 1, true}, {"n2", 1, true}};
  auto* q = new MachineQueue("127.0.0.1", server.port, "startd", SOCKET_STREAM);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    auto r = std::make_shared<RecordedSend::Record>();
    auto* tx = new RecordedSend(r, c.destination, {a, b});
    EXPECT_EQ(tx->count(), c.count);
    q->enQueue(tx, nullptr);
    ASSERT_TRUE(awaitDone(*r));
    MutexLock g(r->mu);
    EXPECT_EQ(r->status, 1);
    EXPECT_TRUE(r->reInits.empty());
  }
  q->deleteQueue();
  server.stop();
  {
    MutexLock g(wire.mu);
    ASSERT_EQ(wire.counts.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(wire.counts[i], cases[i].count) << cases[i].destination;
      EXPECT_EQ(wire.more[i], cases[i].buffer) << cases[i].destination;
      if (cases[i].buffer) {
        EXPECT_GT(wire.bufferLengths[i], 0) << cases[i].destination;
      }
    }
  }
  g_wire = nullptr;
  a->rel_ref("test");
  b->rel_ref("test");
}

}  // namespace

#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/ServeConnection.h"

#include <gtest/gtest.h>

#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/testing/TestAuthenticator.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

using namespace tx_test;

class ServeConnectionTest : public ::testing::Test {
 protected:
  ServeConnectionTest() : server(false), settings(&server.munge) {}
  void SetUp() override { server.start(); }
  MachineQueue* queue() { return new MachineQueue("127.0.0.1", server.port, "test", SOCKET_STREAM); }
  TestServer server;
  QueueSettingsScope settings;
  Tracker t;
};

TEST_F(ServeConnectionTest, AnUnauthenticatedConnectionIsRefusedAndNothingRuns) {
  FileDesc* c = FileDesc::connect("127.0.0.1", server.port, 5000);
  ASSERT_NE(c, nullptr);
  // A credential the listener's authentication service did not make.
  TestAuthenticator forger(0, 0);
  AuthTarget target;
  target.host = "127.0.0.1";
  target.port = server.port;
  string err;
  ASSERT_EQ(AuthHandshake::send(c->fd(), forger, target, kSenderTool, "here", err), 0);
  {
    NetRecordStream s(c, false, QvStream::ENCODE);
    int word = kEcho, v = 5;
    ASSERT_TRUE(s.route(word) && s.endofrecord(0) && s.route(v) && s.endofrecord(1));
  }
  ASSERT_TRUE(server.awaitServed(1));
  EXPECT_EQ(server.servedSoFar(), std::vector<int>{-1});
  EXPECT_EQ(server.log.runs, 0);
  EXPECT_EQ(server.refusalCount(), 1);
  char b;
  EXPECT_LE(c->read(&b, 1, 5000), 0);  // closed (or reset) without an answer
  delete c;
}

// A peer that authenticates and then sends no control word gives its thread back after the
// idle time-out, not after the stream's 300 s; one that keeps sending is served as before.
TEST_F(ServeConnectionTest, APeerSilentAfterItsCredentialIsLetGoAfterTheIdleTimeOut) {
  server.ctx.idleTimeoutMs = 300;
  FileDesc* c = FileDesc::connect("127.0.0.1", server.port, 5000);
  ASSERT_NE(c, nullptr);
  AuthTarget target;
  target.host = "127.0.0.1";
  target.port = server.port;
  string err;
  ASSERT_EQ(AuthHandshake::send(c->fd(), server.munge, target, kSenderTool, "here", err), 0) << err.c_str();
  // Nothing follows the credential: the connection ends, served with no transaction.
  const bool letGo = server.awaitServed(1);
  delete c;  // (ends the wait of a server that did not let go)
  ASSERT_TRUE(letGo) << "the connection still holds its thread";
  EXPECT_EQ(server.servedSoFar(), std::vector<int>{0});
  // A real peer on the same server still runs its transaction.
  MachineQueue* q = queue();
  q->enQueue(new SendIntTx(3, &t), nullptr);
  ASSERT_TRUE(server.log.awaitValues(1));
  q->deleteQueue();
  EXPECT_TRUE(waitFor([&] { return t.destroyed.load() == 1; }));
}

TEST_F(ServeConnectionTest, AnUnfilledNumberIsLoggedAndCloses) {
  LogCapture log;
  MachineQueue* q = queue();
  q->blockQueue();
  class Unhandled : public SendIntTx {
   public:
    explicit Unhandled(Tracker* t) : SendIntTx(1, t) {}
    unsigned routeFlag() override {
      return routeWord(kOriginTool, kOriginSchedd, tx::ResumedJob);
    }  // number 99: nobody's
  };
  SendIntTx* first = new Unhandled(&t);
  first->RetryLimit(0);
  q->enQueue(first, nullptr);
  SendIntTx* second = new SendIntTx(2, &t);
  q->enQueue(second, nullptr);
  q->unBlockQueue();
  ASSERT_TRUE(server.awaitServed(1));
  EXPECT_EQ(server.servedSoFar()[0], 0);
  EXPECT_EQ(log.count("transaction 99 is not handled\n"), 1);
  // The next transaction comes on a connection of its own.
  ASSERT_TRUE(server.log.awaitValues(1));
  EXPECT_EQ(server.log.snapshot(), std::vector<int>{2});
  EXPECT_EQ(server.connections.load(), 2);
  q->deleteQueue();
  EXPECT_TRUE(waitFor([&] { return t.destroyed.load() == 2; }));
}

TEST_F(ServeConnectionTest, APeerThatFailedValidationGetsOneTransactionAndIsClosed) {
  // The listener's cluster does not hold the loopback peer.
  TableResolver r;
  server.binding.configure({{"elsewhere", {}}}, "not-listed", r);
  MachineQueue* q = queue();
  q->blockQueue();
  for (int v = 1; v <= 2; v++) {
    SendIntTx* tx = new SendIntTx(v, &t);
    tx->RetryLimit(0);
    q->enQueue(tx, nullptr);
  }
  q->unBlockQueue();
  ASSERT_TRUE(server.awaitServed(2));
  EXPECT_EQ(server.servedSoFar(), (std::vector<int>{1, 1}));  // one each, then closed
  EXPECT_EQ(server.log.runs, 0);                              // no body ran
  q->deleteQueue();
  EXPECT_TRUE(waitFor([&] { return t.destroyed.load() == 2; }));
}

// Transaction 81 at the server: refused by its filter before anything of it is read.
class RefusedCommand : public EchoCommand {
 public:
  using EchoCommand::EchoCommand;
  int commandFilter() override { return 1; }
};

TEST_F(ServeConnectionTest, ARefusedRequestEndsTheConnectionAndIsNeverReadAsTheNextWord) {
  LogCapture log;
  server.table.set(81, "Refused", &CommandDriver<RefusedCommand>::run);
  MachineQueue* q = queue();
  q->blockQueue();
  class ToRefused : public SendIntTx {
   public:
    explicit ToRefused(Tracker* t) : SendIntTx(1, t) {}
    unsigned routeFlag() override { return routeWord(kOriginTool, kOriginSchedd, tx::SendCredentials); }  // number 81
  };
  SendIntTx* first = new ToRefused(&t);
  first->RetryLimit(0);
  q->enQueue(first, nullptr);
  SendIntTx* second = new SendIntTx(2, &t);
  q->enQueue(second, nullptr);
  q->unBlockQueue();
  ASSERT_TRUE(server.log.awaitValues(1));
  EXPECT_EQ(server.log.snapshot(), std::vector<int>{2});
  // Read as a control word, the refused request's int 1 would have been "transaction 1".
  EXPECT_EQ(log.count("transaction 1 is not handled\n"), 0);
  ASSERT_TRUE(server.awaitServed(1));
  EXPECT_EQ(server.servedSoFar()[0], 1);  // the refused one, then the connection ended
  EXPECT_EQ(server.connections.load(), 2);
  q->deleteQueue();
  EXPECT_TRUE(waitFor([&] { return t.destroyed.load() == 2; }));
}

// A request followed by a second, empty end of record (as the startd's status report is sent)
// does not end the connection: the next request on it is served too.
TEST_F(ServeConnectionTest, ATrailingEmptyRecordDoesNotEndTheConnection) {
  MachineQueue* q = queue();
  q->blockQueue();
  class WithEmptyRecord : public SendIntTx {
   public:
    WithEmptyRecord(int v, Tracker* t) : SendIntTx(v, t), v_(v) {}
    void do_command() override {
      stream_->encode();
      int v = v_;
      status_ = stream_->route(v) && stream_->endofrecord(1) && stream_->endofrecord(1);
      int ack = -1;
      if (status_) status_ = recv_ack(*stream_, ack);
      if (status_ && ack != v_) status_ = 0;
    }

   private:
    int v_;
  };
  for (int v : {1, 2}) {
    SendIntTx* tx = new WithEmptyRecord(v, &t);
    tx->RetryLimit(0);
    q->enQueue(tx, nullptr);
  }
  q->unBlockQueue();
  ASSERT_TRUE(server.log.awaitValues(2));
  EXPECT_EQ(server.log.snapshot(), (std::vector<int>{1, 2}));
  EXPECT_EQ(server.connections.load(), 1);
  q->deleteQueue();
  EXPECT_TRUE(waitFor([&] { return t.destroyed.load() == 2; }));
}

}  // namespace

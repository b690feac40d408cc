// The orders to a step's schedd as the schedd reads them: flags (4), user priority (5),
// remove (6) and the negotiator's own remove or vacate (133) carry the step id and their
// fields, and any answer but 1 makes the exchange failed so the order goes again; MachineDown
// (2) only logs its answer; a modify request (35) reads no answer; VerifyJobs (50) to a
// startd is an empty record. Then removing and vacating a
// step through cmStep::terminate: its state, the orders it still has queued, and the order
// its schedd gets.
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmJobTerminate.h"
#include "cm/core/CmMonitor.h"
#include "cm/core/CmPrioCmd.h"
#include "cm/core/CmStepOrders.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/transaction/Ack.h"

namespace {

class CmOrdersTable : public cm_test::CmClusterTest {
 protected:
  // What the schedd read of one order: the step id, then one more string or int field.
  static constexpr int kUnread = -12345;
  struct Read {
    std::string id;
    std::string text = "(unread)";
    int value = kUnread;
  };
  enum Second { kInt, kString, kStringThenInt };

  // One exchange with a schedd that answers `answer` (the answer waits in the socket before
  // the order is sent); the exchange's status comes back.
  int exchange(OutboundTransAction* tx, int answer, Second second, Read& read) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetRecordStream schedd(new FileDesc(fds[1]), true, QvStream::ENCODE);
    EXPECT_TRUE(send_ack(schedd, answer));
    int status = 0;
    {
      NetRecordStream mine(new FileDesc(fds[0]), true, QvStream::ENCODE);
      status = tx->executeCommand(&mine);
    }
    schedd.decode();
    string id;
    if (schedd.route(id)) read.id = id.c_str();
    if (second != kInt) {
      string text;
      if (schedd.route(text)) read.text = text.c_str();
    }
    int value = 0;
    if (second != kString && schedd.route(value)) read.value = value;
    if (second == kString) {
      EXPECT_FALSE(schedd.route(value)) << "nothing follows the requester";
    }
    return status;
  }
};

TEST_F(CmOrdersTable, StepOrdersCarryTheirFieldsAndAnyAnswerButOneSendsThemAgain) {
  cmStep* s = step(1, STATE_RUNNING, {machine("hostB")});
  s->flags = 0x7FFFFFFF;
  s->userPriority = 42;
  struct Case {
    const char* what;
    std::function<OutboundTransAction*()> make;
    Second second;
    std::string text;  // the string after the id, when there is one
    int value;
  } cases[] = {
      {"JOB_FLAGS sends the flags within the mask", [&] { return new JobFlagsCommand(s); }, kInt, "(unread)",
       0x7FFFFFFF & 0x1FFD01F},
      {"JOB_PRIO sends the user priority", [&] { return new JobPrioCommand(s); }, kInt, "(unread)", 42},
      {"JOB_REMOVE (6) sends the requester", [&] { return new JobRemoveCommand(s, "alice"); }, kString, "alice",
       kUnread},
      {"JOB_REMOVE sends the requester and kind 0", [&] { return new JobTerminateCommand(s->id(), "bob", 0); },
       kStringThenInt, "bob", 0},
      {"JOB_VACATE sends the requester and kind 1", [&] { return new JobTerminateCommand(s->id(), "root", 1); },
       kStringThenInt, "root", 1},
  };
  for (const Case& k : cases) {
    for (int answer : {1, 0, 2}) {
      SCOPED_TRACE(std::string(k.what) + ", answer " + std::to_string(answer));
      OutboundTransAction* tx = k.make();
      tx->get_ref("test");
      Read read;
      const int status = exchange(tx, answer, k.second, read);
      EXPECT_EQ(read.id, "hostA.1.0");
      EXPECT_EQ(read.text, k.text);
      EXPECT_EQ(read.value, k.value);
      EXPECT_EQ(status != 0, answer == 1) << "only 1 is a done exchange";
      if (answer != 1) {
        EXPECT_EQ(tx->reInit(1), 1) << "a failed order is sent again";
      }
      tx->rel_ref("test");
    }
  }
  EXPECT_EQ(count("Sending _flags value 1ffd01f for hostA.1.0 to Schedd"), 3) << log();
  EXPECT_EQ(count("Sent JOB_REMOVE (133) for hostA.1.0 by bob"), 3);
  EXPECT_EQ(count("Sent JobRemove (6) for hostA.1.0 by alice"), 3);
}

TEST_F(CmOrdersTable, AModifyRequestGoesWholeAndNoAnswerIsRead) {
  auto* parms = new QvModifyParms();
  parms->kind = 7;
  parms->stepList = {string("hostA.1.0"), string("hostA.2.0")};
  parms->intValue = 3600;
  parms->textValue = "large";
  auto* tx = new ModifyJobOutboundTransaction(parms);
  tx->get_ref("test");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The schedd writes nothing: an order that waited for an answer would read the end.
  ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);
  NetRecordStream schedd(new FileDesc(fds[1]), true, QvStream::DECODE);
  int status = 0;
  {
    NetRecordStream mine(new FileDesc(fds[0]), true, QvStream::ENCODE);
    status = tx->executeCommand(&mine);
  }
  EXPECT_NE(status, 0) << log();
  tx->rel_ref("test");  // the request goes with the order
  ElementPtr e = Element::route_decode(schedd);
  ASSERT_NE(e, nullptr);
  const ElementPtrT<QvModifyParms> got = element_cast<QvModifyParms>(e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->kind, 7);
  ASSERT_EQ(got->stepList.size(), 2u);
  EXPECT_STREQ(got->stepList[1].c_str(), "hostA.2.0");
  EXPECT_EQ(got->intValue, 3600);
  EXPECT_STREQ(got->textValue.c_str(), "large");
  EXPECT_EQ(count("ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd."), 1);
}

TEST_F(CmOrdersTable, MachineDownOnlyLogsItsAnswerAndVerifyJobsIsAnEmptyRecord) {
  cmStep* s = step(1, STATE_RUNNING, {machine("hostB")});
  for (int answer : {1, 0}) {
    SCOPED_TRACE(answer);
    auto* tx = new MachineDownCommand(s, {"hostB"});
    tx->get_ref("test");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetRecordStream schedd(new FileDesc(fds[1]), true, QvStream::ENCODE);
    ASSERT_TRUE(send_ack(schedd, answer));
    int status = 0;
    {
      NetRecordStream mine(new FileDesc(fds[0]), true, QvStream::ENCODE);
      status = tx->executeCommand(&mine);
    }
    EXPECT_NE(status, 0) << "the answer's value does not fail the exchange";
    EXPECT_EQ(count("Received ack=" + std::to_string(answer) + " from MachineDown for hostA.1.0"), 1) << log();
    tx->rel_ref("test");
  }

  // VerifyJobs: the startd finds the record ended at once.
  auto* verify = new VerifyJobsOutboundTransaction();
  verify->get_ref("test");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  NetRecordStream startd(new FileDesc(fds[1]), true, QvStream::DECODE);
  {
    NetRecordStream mine(new FileDesc(fds[0]), true, QvStream::ENCODE);
    EXPECT_NE(verify->executeCommand(&mine), 0);
  }
  verify->rel_ref("test");
  EXPECT_TRUE(startd.skiprecord()) << "one record came";
  int anything = 0;
  EXPECT_FALSE(startd.route(anything)) << "and nothing after it";
}

// An order that records what was done to it when the step purges it.
class RecordedOrder : public OutboundTransAction {
 public:
  RecordedOrder(int number, std::vector<int>* purged) : OutboundTransAction(number, SOCKET_STREAM), purged_(purged) {}
  void do_command() override {}
  void purge() override { purged_->push_back(number()); }

 private:
  std::vector<int>* purged_;
};

struct SentTerminate {
  std::string schedd, step, requester;
  int kind;
};

class CmTerminate : public cm_test::CmClusterTest {
 protected:
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    TEST_setTerminateOrderSink([this](Machine* schedd, JobTerminateCommand* o) {
      sent_.push_back({schedd->name().c_str(), o->stepId().c_str(), o->requester().c_str(), o->kind()});
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    TEST_setTerminateOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
  }
  std::vector<SentTerminate> sent_;
};

TEST_F(CmTerminate, RemovingPurgesTheQueuedOrdersInOrderAndVacatingKeepsThem) {
  struct Case {
    int kind;
    int state;
    const char* order;
    std::vector<int> purged;
  } cases[] = {
      {0, STATE_REMOVE_PENDING, "JOB_REMOVE", {4, 5}},
      {1, STATE_VACATE_PENDING, "JOB_VACATE", {}},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.order);
    sent_.clear();
    cmStep* s = step(number++, STATE_RUNNING, {machine("hostB")});
    std::vector<int> purged;
    auto* flags = new RecordedOrder(4, &purged);
    auto* prio = new RecordedOrder(5, &purged);
    for (RecordedOrder* o : {flags, prio}) {
      o->get_ref("test");
      s->enqueued(o);
    }
    c_->cycle_wanted.store(0);
    c_->lockQueues("test");
    s->terminate("bob", k.kind);
    c_->unlockQueues("test");

    EXPECT_EQ(s->state(), k.state);
    EXPECT_EQ(s->previousState(), STATE_RUNNING);
    EXPECT_EQ(s->run_mach_count, 1) << "the machine stays booked until the schedd reports";
    EXPECT_EQ(purged, k.purged);
    EXPECT_EQ(s->activeTransactionCount(), k.purged.empty() ? 2 : 0);
    EXPECT_EQ(c_->cycle_wanted.load(), k.kind == 0 ? 1 : 0);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].schedd, "hostA");
    EXPECT_EQ(sent_[0].step, std::string(s->id().c_str()));
    EXPECT_EQ(sent_[0].requester, "bob");
    EXPECT_EQ(sent_[0].kind, k.kind);
    // The orders left to the step are let go as its queue would.
    s->dequeued(flags);
    s->dequeued(prio);
    for (RecordedOrder* o : {flags, prio}) {
      EXPECT_EQ(o->display_ref(), 1) << "the step keeps no reference on an order it no longer lists";
      o->rel_ref("test");
    }
  }
}

}  // namespace

// The delivery of remote commands (cancel, hold, priority, modify, checkpoint) to the central
// manager or the job's schedd, and the forwarding of a command to the other cluster's inbound
// schedds (142), against scripted peers on loopback: what each reply becomes for the waiting
// command, and the attempts made before a give-up answers.
#include "schedd/RemoteCmdDelivery.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/Vector.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/CkptParms.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/model/parms/QvPrioParms.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/RemoteCmdInbound.h"
#include "schedd/testing/RemoteCmdTestUtil.h"

namespace {

using remote_test::Answers;
using remote_test::FakePeer;
using remote_test::GatewayPair;
using remote_test::LoopbackQueue;
using remote_test::peers;
using remote_test::QueueSettings;
using remote_test::remoteParms;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    peers().clear();
  }
  void TearDown() override { peers().clear(); }

  // Runs tx on a queue to the fake and waits until it has let go of it.
  void run(OutboundTransAction* tx, int port) {
    tx->get_ref("test");
    {
      LoopbackQueue q(port);
      ASSERT_EQ(q.put(tx), 0);
      ASSERT_TRUE(tx_test::waitFor([&] { return !tx->isQueued(); }, 20000));
    }
    tx->rel_ref("test");
  }

  QueueSettings settings;
  Answers answers;
};

// The central manager's reply to a cancel, hold or priority becomes the command's status: a
// refusal is never reported as sent.
TEST_F(DeliveryTest, UserCommandRepliesBecomeTheCommandsStatus) {
  FakePeer<1> cm({tx::Remove, tx::Hold, tx::Prio});
  struct Row {
    int number;
    int reply;
    int rc;
    const char* text;
  } rows[] = {
      {tx::Remove, 0, 1, "The remote command has been sent to the central manager in cluster west.\n"},
      {tx::Hold, -1, -1, "refused the remote command"},
      {tx::Prio, 5, -2, "answered the remote command with error 5"},
  };
  size_t n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.number);
    peers().setReply([&r](int, int, QvStream& s, CmdParms*) { return send_ack(s, r.reply) > 0; });
    CmdParms* p = r.number == tx::Remove ? static_cast<CmdParms*>(remoteParms<QvCancelParms>())
                  : r.number == tx::Hold ? static_cast<CmdParms*>(remoteParms<QvHoldParms>())
                                         : static_cast<CmdParms*>(remoteParms<QvPrioParms>());
    p->commandNumber = r.number;
    run(new UserCmdOutboundTransaction(r.number, p), cm.port());
    ASSERT_TRUE(answers.await(++n));
    const auto a = answers.cmds().back();
    EXPECT_EQ(a.returnType, RETURN_VIA_SCHEDD);
    EXPECT_EQ(a.dataType, RETURN_OUTCOME);
    EXPECT_EQ(a.command, tx::RemoteCmd);
    EXPECT_EQ(a.rc, r.rc);
    EXPECT_TRUE(has(a.text, r.text)) << a.text;
    const auto req = peers().seen().back();
    EXPECT_EQ(req.number, r.number);
    EXPECT_EQ(req.commandNumber, r.number);
    EXPECT_EQ(req.user, "qvtest");
  }
  EXPECT_EQ(peers().seen().size(), std::size(rows)) << "one attempt each";
}

// A modify's reply: 0 is sent; not 0 carries the central manager's codes and names with
// 2539-849 (status -2).
TEST_F(DeliveryTest, ModifyAnswersCarryTheCentralManagersCodesAndNames) {
  FakePeer<1> cm({tx::ModifyJob});
  struct Row {
    int reply;
    int rc;
    std::vector<int> codes;
    std::vector<std::string> names;
    const char* text;
  } rows[] = {
      {0, 0, {}, {}, "has been sent to the central manager in cluster west"},
      {-1, -2, {-14}, {"e1.2.0"}, "RemoteCmd: 2539-849 The Schedd failed to send the remote command"},
  };
  size_t n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    peers().setReply([&r](int, int, QvStream& s, CmdParms*) {
      send_ack(s, r.reply);
      if (r.reply == 0) return true;
      s.encode();
      std::vector<string> names;
      for (const auto& nm : r.names) names.push_back(nm.c_str());
      Element* c = Element::allocate_array(QV_INTEGER, r.codes);
      Element* nv = Element::allocate_array(QV_STRING, names);
      s.route(c);
      s.route(nv);
      s.endofrecord(1);
      c->deallocate();
      nv->deallocate();
      return true;
    });
    auto* p = remoteParms<QvModifyParms>();
    run(new ModifyCmdOutboundTransaction(p), cm.port());
    ASSERT_TRUE(answers.await(++n));
    ASSERT_FALSE(answers.data().empty());
    const auto a = answers.data().back();
    EXPECT_EQ(a.rc, r.rc);
    EXPECT_EQ(a.flags, 1);
    EXPECT_EQ(a.desthost, "e1");
    EXPECT_EQ(a.socketport, 4711);
    EXPECT_EQ(a.cluster, "east") << "sent to the origin cluster's outbound schedd";
    EXPECT_EQ(a.host, "e1");
    EXPECT_EQ(a.ints, r.codes);
    EXPECT_EQ(a.strings, r.names);
    EXPECT_TRUE(has(a.messages, r.text)) << a.messages;
  }
}

// The checkpoint order answers at once without the wait flag, and not at all with it (its
// update answers later).
TEST_F(DeliveryTest, ACheckpointOrderAnswersOnlyWithoutTheWaitFlag) {
  FakePeer<1> schedd({tx::CkptOrder});
  peers().setReply([](int, int, QvStream& s, CmdParms*) { return send_ack(s, 0) > 0; });
  for (int wait : {1, 0}) {
    SCOPED_TRACE(wait);
    auto* p = remoteParms<CkptParms>();
    p->stepId = "e1.2.0";
    p->waitFlag = wait;
    run(new CkptCmdOutboundTransaction(p), schedd.port());
  }
  ASSERT_TRUE(answers.await(1));
  ASSERT_EQ(answers.cmds().size(), 1u) << "only the order without the wait flag is answered";
  const auto a = answers.cmds()[0];
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.text, "The remote command has been sent to the Schedd in cluster west.\n");
  EXPECT_EQ(peers().seen().size(), 2u);
}

// A receiver that reads the request and closes without a reply: four attempts (the first and
// three retries), then the give-up answer of each class.
TEST_F(DeliveryTest, ABrokenReceiverIsTriedFourTimesThenTheGiveUpAnswers) {
  FakePeer<1> peer({tx::Remove, tx::ModifyJob, tx::CkptOrder});
  struct Row {
    const char* what;
    std::function<OutboundTransAction*()> make;
    int rc;
    const char* text;
  } rows[] = {
      {"cancel",
       [] {
         auto* p = remoteParms<QvCancelParms>();
         return new UserCmdOutboundTransaction(tx::Remove, p);
       },
       -9,
       "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central manager in cluster west.\n"},
      {"modify", [] { return new ModifyCmdOutboundTransaction(remoteParms<QvModifyParms>()); }, -1,
       "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central manager in cluster west.\n"},
      {"checkpoint",
       [] {
         auto* p = remoteParms<CkptParms>();
         p->stepId = "e1.2.0";
         p->remoteCmdParms()->remoteInboundSchedd = "w1";
         return new CkptCmdOutboundTransaction(p);
       },
       -9,
       "CkptCmd: 2512-839 Request to checkpoint job step e1.2.0 failed because the checkpoint order cannot be sent to "
       "the Schedd on node w1.\n"},
  };
  size_t n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    peers().clear();
    run(r.make(), peer.port());
    ASSERT_TRUE(answers.await(++n));
    EXPECT_EQ(peers().seen().size(), 4u);
    const auto a = answers.cmds().back();
    EXPECT_EQ(a.rc, r.rc);
    EXPECT_EQ(a.text, r.text);
    EXPECT_EQ(a.command, tx::RemoteCmd);
  }
  EXPECT_EQ(answers.count(), std::size(rows)) << "one answer each, only at the give-up";
}

// ---- 142 to the other cluster's inbound schedds --------------------------------------------

class ForwardTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    for (const char* name : {"w1", "w2"}) machines.push_back(Machine::get_machine(name));
    RemoteCmdOutboundTransaction::TEST_setQueue([this](Machine* m, const char*, OutboundTransAction* tx) {
      queued.push_back(m->name().c_str());
      return queues.at(m->name().c_str())->put(tx);
    });
  }
  void TearDown() override {
    RemoteCmdOutboundTransaction::TEST_setQueue(nullptr);
    queues.clear();
    for (Machine* m : machines) {
      Machine::remove_machine(m->name().c_str());
      m->rel_ref("test");
    }
    DeliveryTest::TearDown();
  }
  // Sends a cancel for west to the inbound schedds w1 then w2 and waits for answers answers
  // and requests requests.
  void forward(size_t requests, size_t wantAnswers) {
    auto* tx = new RemoteCmdOutboundTransaction(remoteParms<QvCancelParms>(), machines, "e1");
    tx->get_ref("test");
    queued.push_back("w1");
    ASSERT_EQ(queues.at("w1")->put(tx), 0);
    ASSERT_TRUE(peers().awaitRequests(requests));
    ASSERT_TRUE(tx_test::waitFor([&] { return !tx->isQueued(); }, 20000));
    if (wantAnswers > 0) {
      ASSERT_TRUE(answers.await(wantAnswers));
    }
    tx->rel_ref("test");
  }

  // The inbound schedds are west's gateways, reached by mutual TLS as the inter-cluster
  // queues reach them.
  GatewayPair tls;
  FakePeer<1> w1{{tx::ScheddRemoteCmd}, &tls.west};
  FakePeer<2> w2{{tx::ScheddRemoteCmd}, &tls.west};
  std::map<std::string, std::unique_ptr<LoopbackQueue>> queues = [this] {
    std::map<std::string, std::unique_ptr<LoopbackQueue>> q;
    q["w1"] = std::make_unique<LoopbackQueue>(w1.port(), &tls.east, "west");
    q["w2"] = std::make_unique<LoopbackQueue>(w2.port(), &tls.east, "west");
    return q;
  }();
  std::vector<Machine*> machines;
  std::vector<std::string> queued;
};

// The inbound schedd's reply: 0 leaves the answer to the other cluster; 2 and any other value
// answer the command at once (straight to it, command -9, status -2).
TEST_F(ForwardTest, TheInboundScheddsReplyDecidesTheAnswer) {
  struct Row {
    int reply;
    const char* text;  // "" no answer
  } rows[] = {
      {0, ""},
      {2, "RemoteCmd: 2512-258 Remote Schedd e1 is not configured as an inbound_hosts for this cluster.\n"},
      {9, "RemoteCmd: 2539-851 An error occurred processing the remote command in this cluster.\n"},
  };
  size_t want = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    peers().clear();
    peers().setReply([&r](int, int, QvStream& s, CmdParms*) { return send_ack(s, r.reply) > 0; });
    if (r.text[0] != '\0') want++;
    forward(1, want);
    EXPECT_EQ(answers.count(), want);
    const auto req = peers().seen();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].fake, 1) << "the first inbound schedd took it";
    EXPECT_EQ(req[0].number, tx::ScheddRemoteCmd);
    EXPECT_TRUE(req[0].sessionStamp) << "stamped with the session it came on";
    if (r.text[0] == '\0') continue;
    const auto a = answers.cmds().back();
    EXPECT_EQ(a.returnType, RETURN_DIRECT);
    EXPECT_EQ(a.dataType, RETURN_OUTCOME);
    EXPECT_EQ(a.command, -9);
    EXPECT_EQ(a.rc, -2);
    EXPECT_EQ(a.text, r.text);
  }
}

// Each inbound schedd is tried four times before the next; after the last, 2539-852.
TEST_F(ForwardTest, EachInboundScheddIsTriedFourTimesBeforeTheNext) {
  struct Row {
    const char* what;
    bool secondAnswers;
    size_t requests;
    std::vector<int> perFake;  // requests at w1, w2
    bool answered;
  } rows[] = {
      {"both down", false, 8, {4, 4}, true},
      {"the second takes it", true, 5, {4, 1}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    peers().clear();
    queued.clear();
    const size_t before = answers.count();
    peers().setReply(
        [&r](int fake, int, QvStream& s, CmdParms*) { return fake == 2 && r.secondAnswers && send_ack(s, 0) > 0; });
    forward(r.requests, r.answered ? before + 1 : 0);
    std::vector<int> perFake = {0, 0};
    for (const auto& q : peers().seen()) {
      perFake[q.fake - 1]++;
      // Each attempt is a connection of its own: a stamp made once would not match the next.
      EXPECT_TRUE(q.sessionStamp) << "request " << perFake[0] + perFake[1] << " at w" << q.fake;
    }
    EXPECT_EQ(perFake, r.perFake);
    EXPECT_EQ(queued, (std::vector<std::string>{"w1", "w2"})) << "each queue once; the retries stay on it";
    if (!r.answered) {
      EXPECT_EQ(answers.count(), before);
      continue;
    }
    ASSERT_EQ(answers.count(), before + 1);
    const auto a = answers.cmds().back();
    EXPECT_EQ(a.rc, -2);
    EXPECT_EQ(a.text,
              "RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster "
              "west.\n");
  }
}

// A connection without a TLS session carries no record: no stamp can be made for it, so every
// attempt fails unsent and the walk over both inbound schedds ends in 2539-852.
TEST_F(ForwardTest, AConnectionWithoutTlsCarriesNoRecord) {
  FakePeer<3> plain({tx::ScheddRemoteCmd});
  queues["w1"] = std::make_unique<LoopbackQueue>(plain.port());
  queues["w2"] = std::make_unique<LoopbackQueue>(plain.port());
  peers().setReply([](int, int, QvStream& s, CmdParms*) { return send_ack(s, 0) > 0; });
  forward(0, 1);
  for (const auto& q : peers().seen()) EXPECT_EQ(q.subType, -1) << "no record reached the peer";
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_NE(answers.cmds().back().text.find("2539-852"), std::string::npos) << answers.cmds().back().text;
  queues.clear();
}

}  // namespace

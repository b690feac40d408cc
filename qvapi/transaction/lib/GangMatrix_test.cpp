// The gang matrix transactions (104-107, 109) and the masters' hierarchical fan-out (102,
// 103) over loopback with the real MUNGE service: one test server stands for the negotiator,
// the masters and the startd of this host.
#include <gtest/gtest.h>

#include <algorithm>

#include "qvapi/transaction/lib/GangMatrix.h"
#include "qvapi/transaction/lib/Hierarchical.h"
#include "qvapi/transaction/lib/LibraryHooks.h"
#include "qvapi/transaction/lib/LibraryTestUtil.h"

namespace {

using namespace lib_test;

Seen* g_seen = nullptr;

GangSchedulingMatrix* matrix(int64_t id, const char* node) {
  auto* m = new GangSchedulingMatrix(0, id);
  m->get_ref("test");
  auto* ns = new NodeSchedule(node);
  ns->addCpu({"h1.1.0", ""});
  m->addNode(ns);
  return m;
}

void installRecordingHooks() {
  LibraryHooks h;
  h.newGangSchedulingMatrix = [](GangSchedulingMatrix* m) {
    std::vector<string> nodes;
    m->getNodeList(nodes);
    g_seen->add("new " + std::string(nodes.empty() ? "" : nodes[0].c_str()), m->id());
  };
  h.cancelGangSchedulingMatrix = [](int64_t id) { g_seen->add("cancel", id); };
  h.failedToSendGangSchedulingMatrix = [](int64_t id) { g_seen->add("failed", id); };
  setLibraryHooks(h);
}

class GangMatrixTest : public LoopbackFixture {
 protected:
  void SetUp() override {
    LoopbackFixture::SetUp();
    g_seen = &seen;
    installRecordingHooks();
    installHierarchicalTransport();
  }
  void TearDown() override {
    LoopbackFixture::TearDown();
    setLibraryHooks(LibraryHooks());
    HierarchicalCommunique::setSender(nullptr);
    g_seen = nullptr;
  }
  Seen seen;
};

TEST_F(GangMatrixTest, AListCarriesEveryMatrixInOneDatumAndIsAnswered) {
  for (int number : {tx::DeliverGangSchedulingMatrixList, tx::SendGangSchedulingMatrixCmd}) {
    GangSchedulingMatrix* a = matrix(1001, "n1");
    GangSchedulingMatrix* b = matrix(1002, "n2");
    const size_t before = seen.size();
    EXPECT_EQ(sendAndAwait<GangSchedulingMatrixListOut>(std::vector<GangSchedulingMatrix*>{a, b}, number), 1) << number;
    a->rel_ref("test");
    b->rel_ref("test");
    ASSERT_TRUE(seen.await(before + 2)) << number;
    EXPECT_EQ(std::vector<std::string>(seen.texts.begin() + before, seen.texts.end()),
              (std::vector<std::string>{"new n1", "new n2"}));
    EXPECT_EQ(std::vector<long long>(seen.values.begin() + before, seen.values.end()),
              (std::vector<long long>{1001, 1002}));
  }
}

TEST(GangMatrixList, ADatumThatDoesNotHoldTheCountIsRefusedWhole) {
  GangSchedulingMatrix* a = matrix(7, "n1");
  datum one, garbage;
  ASSERT_EQ(encodeMatrixList({a}, tx::DeliverGangSchedulingMatrixList, one), 0);
  garbage.assign("\0\0\0\x11", 4);
  struct Case {
    const char* what;
    const datum* d;
    int count, rc;
    size_t decoded;
  } cases[] = {{"exact", &one, 1, 0, 1},
               {"fewer than the count", &one, 2, -1, 0},
               {"more than the count", &one, 0, -1, 0},
               {"not matrices", &garbage, 1, -1, 0}};
  for (const Case& c : cases) {
    std::vector<GangSchedulingMatrix*> out;
    EXPECT_EQ(decodeMatrixList(*c.d, c.count, out), c.rc) << c.what;
    EXPECT_EQ(out.size(), c.decoded) << c.what;
    if (!out.empty()) {
      EXPECT_EQ(out[0]->id(), 7) << c.what;
    }
    for (GangSchedulingMatrix* m : out) m->rel_ref("test");
  }
  a->rel_ref("test");
}

TEST_F(GangMatrixTest, OneMatrixAndACancellationReachTheirHooks) {
  GangSchedulingMatrix* m = matrix(2001, "n3");
  EXPECT_EQ(sendAndAwait<DeliverGangSchedulingMatrixOut>(m), 1);
  m->rel_ref("test");
  auto* c = new GangSchedulingMatrixCancellation;
  c->get_ref("test");
  c->matrixId = 2002;
  EXPECT_EQ(sendAndAwait<CancelGangSchedulingMatrixOut>(c), 1);
  c->rel_ref("test");
  EXPECT_EQ(sendAndAwait<CannotSendGangSchedulingMatrixOut>(int64_t{2003}, int64_t{5}), 1);
  ASSERT_TRUE(seen.await(3));
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"new n3", "cancel", "failed"}));
  EXPECT_EQ(seen.values, (std::vector<long long>{2001, 2002, 2003}));
}

// Every transaction that changes gang schedules: a daemon's reaches its hook, anyone else's is
// refused before its body is read and logged with the sender's identity.
TEST(GangMatrixSenders, OnlyADaemonIsHeardAndAnyoneElseIsLoggedAsRefused) {
  auto policy = std::make_shared<SecurityPolicy>();
  policy->localMachine = "here";
  struct Request {
    const char* name;
    CommandRun run;
    std::function<void(QvStream&)> write;
    const char* hook;
    long long value;
  } requests[] = {
      {"CannotSendGangSchedulingMatrixCmd", &CommandDriver<CannotSendGangSchedulingMatrixIn>::run,
       [](QvStream& s) {
         int64_t id = 3001, when = 9;
         s.route(id);
         s.route(when);
       },
       "failed", 3001},
      {"DeliverGangSchedulingMatrixCmd", &CommandDriver<DeliverGangSchedulingMatrixIn>::run,
       [](QvStream& s) {
         GangSchedulingMatrix* m = matrix(3002, "n4");
         Element* e = m;
         s.route(e);
         m->rel_ref("test");
       },
       "new n4", 3002},
      {"DeliverGangSchedulingMatrixListCmd", &CommandDriver<DeliverGangSchedulingMatrixListIn>::run,
       [](QvStream& s) {
         GangSchedulingMatrix* m = matrix(3003, "n5");
         datum d;
         encodeMatrixList({m}, tx::DeliverGangSchedulingMatrixList, d);
         m->rel_ref("test");
         int count = 1;
         s.route(count);
         s.route(d);
       },
       "new n5", 3003},
      {"CancelGangSchedulingMatrixCmd", &CommandDriver<CancelGangSchedulingMatrixIn>::run,
       [](QvStream& s) {
         auto* c = new GangSchedulingMatrixCancellation;
         c->get_ref("test");
         c->matrixId = 3004;
         Element* e = c;
         s.route(e);
         c->rel_ref("test");
       },
       "cancel", 3004},
  };
  struct Sender {
    uid_t uid;
    bool heard;
  } senders[] = {{65534, false}, {0, true}};
  for (const Request& r : requests) {
    for (const Sender& c : senders) {
      SCOPED_TRACE(std::string(r.name) + " from uid " + std::to_string(c.uid));
      Seen seen;
      g_seen = &seen;
      installRecordingHooks();
      LogCapture log;
      runRequest(r.run, r.write, identityOf(c.uid, policy));
      setLibraryHooks(LibraryHooks());
      g_seen = nullptr;
      if (c.heard) {
        EXPECT_EQ(seen.texts, std::vector<std::string>{r.hook});
        EXPECT_EQ(seen.values, std::vector<long long>{r.value});
      } else {
        EXPECT_TRUE(seen.texts.empty());
      }
      EXPECT_EQ(log.count(std::string(r.name) + " refused: uid=" + std::to_string(c.uid) + "("), c.heard ? 0 : 1);
    }
  }
  Machine::TEST_clearRegistry();
}

// The masters' hierarchical messages are held to the same rule: an empty request from a daemon
// passes the filter and is then found unreadable; anyone else's is refused unread and logged.
TEST(GangMatrixSenders, AHierarchicalMessageOrFailureFromAnyoneButADaemonIsRefusedUnread) {
  auto policy = std::make_shared<SecurityPolicy>();
  policy->localMachine = "here";
  struct Request {
    const char* name;
    CommandRun run;
    const char* unreadable;
  } requests[] = {
      {"HierarchicalMessage", &CommandDriver<HierarchicalMessageIn>::run, "cannot receive the hierarchical message\n"},
      {"HierarchicalFailure", &CommandDriver<HierarchicalFailureIn>::run,
       "cannot receive the hierarchical failure report\n"},
  };
  for (const Request& r : requests) {
    for (uid_t uid : {uid_t{65534}, uid_t{0}}) {
      SCOPED_TRACE(std::string(r.name) + " from uid " + std::to_string(uid));
      LogCapture log;
      runRequest(
          r.run, [](QvStream&) {}, identityOf(uid, policy));
      const bool daemon = uid == 0;
      EXPECT_EQ(log.count(std::string(r.name) + " refused: uid=" + std::to_string(uid) + "("), daemon ? 0 : 1);
      EXPECT_EQ(log.count(r.unreadable), daemon ? 1 : 0);
    }
  }
  Machine::TEST_clearRegistry();
}

TEST_F(GangMatrixTest, ACommuniqueIsDeliveredAtEveryNodeOfItsTree) {
  GangSchedulingMatrix* m = matrix(4001, "127.0.0.1");
  auto* c = new HierarchicalCommunique(2);
  c->get_ref("test");
  // Three nodes, all this host: the root delivers and forwards to the two below it.
  c->setDestinations({"127.0.0.1", "127.0.0.1", "127.0.0.1"});
  c->setOriginator("127.0.0.1");
  c->setData(m);
  m->rel_ref("test");
  EXPECT_EQ(c->rootSend(), 0);
  c->rel_ref("test");
  ASSERT_TRUE(seen.await(3));
  EXPECT_EQ(seen.texts, (std::vector<std::string>(3, "new 127.0.0.1")));
  EXPECT_EQ(seen.values, (std::vector<long long>(3, 4001)));
}

TEST_F(GangMatrixTest, AnUnreachableNodeIsReportedToTheNegotiatorThroughTheOriginsMaster) {
  GangSchedulingMatrix* m = matrix(5001, "127.0.0.1");
  auto* c = new HierarchicalCommunique(1);
  c->get_ref("test");
  // 127.0.0.2 is loopback too, but nothing listens there.
  c->setDestinations({"127.0.0.1", "127.0.0.2"});
  c->setOriginator("127.0.0.1");
  c->setData(m);
  m->rel_ref("test");
  EXPECT_EQ(c->rootSend(), 0);
  c->rel_ref("test");
  ASSERT_TRUE(seen.await(2));
  std::sort(seen.texts.begin(), seen.texts.end());  // the delivery and the report race
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"failed", "new 127.0.0.1"}));
  EXPECT_EQ(seen.values, (std::vector<long long>{5001, 5001}));
}

TEST(OneShotMessageOut, GivesUpAfterThreeAttemptsAndTellsTheBuilder) {
  int status = 1;
  HierarchicalMessageOut tx(nullptr, &status);
  std::vector<int> answers;
  for (int i = 1; i <= 3; i++) answers.push_back(tx.reInit(i));
  EXPECT_EQ(answers, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tx.routeFlag(), 0x39000067u);
}

}  // namespace

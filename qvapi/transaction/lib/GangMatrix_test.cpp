// The gang matrix transactions (104-107, 109) and the masters' hierarchical fan-out (102,
// 103) over loopback with the real MUNGE service: one test server stands for the negotiator,
// the masters and the startd of this host.
#include <gtest/gtest.h>

#include <algorithm>

#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/lib/GangMatrix.h"
#include "qvapi/transaction/lib/Hierarchical.h"
#include "qvapi/transaction/lib/LibraryHooks.h"
#include "qvapi/transaction/lib/testing/LibraryTestUtil.h"
#include "qvapi/element/QvType.h"
#include "qvapi/transaction/CommandDriver.h"

namespace {

using namespace lib_test;

// The hook lambdas capture nothing and record through this pointer, so it must point to a live
// Seen for as long as they are installed. The tests therefore reset the hooks before clearing it.
Seen* g_seen = nullptr;

// Builds a matrix with a single node, whose name the recording hook later uses to identify it. The
// caller owns the one reference taken here and must release it.
GangSchedulingMatrix* matrix(int64_t id, const char* node) {
  auto* m = new GangSchedulingMatrix(0, id);
  m->get_ref("test");
  auto* ns = new NodeSchedule(node);
  ns->addCpu({"h1.1.0", ""});
  m->addNode(ns);
  return m;
}

// Each hook records a text and a value: matrix(1001, "n1") shows up as "new n1" with 1001.
// gangMatrixNotReceived is left unset, so a lost matrix leaves no trace in Seen and has to be
// checked through the log.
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
    // The base is torn down first, while the hooks and the recorder still stand, so that a hook
    // called during it has somewhere to record.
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
    // The recorder is shared by both passes of the loop, so each pass compares only what was added
    // after this point: entries 0 and 1 first, then 2 and 3.
    const size_t before = seen.size();
    EXPECT_EQ(sendAndAwait<GangSchedulingMatrixListOut>(std::vector<GangSchedulingMatrix*>{a, b}, number), 1) << number;
    // The matrices can go before delivery is confirmed because the transaction encoded them when
    // it was constructed.
    a->rel_ref("test");
    b->rel_ref("test");
    // The list is acknowledged before it is decoded, so a successful send does not yet mean that
    // the hooks have run.
    ASSERT_TRUE(seen.await(before + 2)) << number;
    EXPECT_EQ(std::vector<std::string>(seen.texts.begin() + before, seen.texts.end()),
              (std::vector<std::string>{"new n1", "new n2"}));
    EXPECT_EQ(std::vector<long long>(seen.values.begin() + before, seen.values.end()),
              (std::vector<long long>{1001, 1002}));
  }
}

// A list datum holding these elements in order (a null stands for nothing: the datum ends).
datum listOf(const std::vector<Element*>& elements) {
  MemoryStream ms;
  {
    // Uses the same route word as encodeMatrixList but takes elements of any type, which lets a
    // test put something other than a matrix into a list.
    RouteWordScope word(ms, matrixListRouteWord(tx::SendGangSchedulingMatrixCmd));
    for (Element* e : elements) EXPECT_TRUE(ms.route(e));
  }
  datum d;
  EXPECT_TRUE(ms.toDatum(d));
  return d;
}

// The caller owns the one reference taken here, as with matrix().
GangSchedulingMatrixCancellation* cancellation(int64_t id) {
  auto* c = new GangSchedulingMatrixCancellation;
  c->get_ref("test");
  c->matrixId = id;
  return c;
}

// Each element of a list stands alone: what is not a matrix is logged and dropped, what does
// not decode is counted, and every matrix that decodes is delivered, in order.
TEST(GangMatrixList, EveryMatrixOfTheDatumIsReadAndWhatIsNotAMatrixIsLoggedAndSkipped) {
  GangSchedulingMatrix* a = matrix(7, "n1");
  GangSchedulingMatrix* b = matrix(8, "n2");
  GangSchedulingMatrixCancellation* c = cancellation(7);
  Element* five = Element::allocate_int(5);
  const std::string unexpected = "encountered while reading gang scheduling matrix buffer";
  const std::string unreadable = "Unable to read gang scheduling matrix from buffer";
  datum garbage;
  garbage.assign("\0\0\0\x11", 4);
  struct Case {
    const char* what;
    datum d;
    int count;
    std::vector<long long> ids;
    int unread;
    std::vector<std::string> typesLogged;
    int unreadableLogged;
  };
  // The last two numbers of a case count different things. Count 3 over one matrix gives 2 unread
  // but a single log line, because the loop stops when the datum is used up. A cancellation is
  // logged by type and adds nothing to unread. A count of 1 over two matrices leaves the second
  // unread without reporting it.
  Case cases[] = {
      {"two matrices", listOf({a, b}), 2, {7, 8}, 0, {}, 0},
      {"a cancellation between them", listOf({a, c, b}), 3, {7, 8}, 0, {"GangSchedulingMatrixCancellation"}, 0},
      {"an integer first", listOf({five, b}), 2, {8}, 0, {type_to_string(five->sub_type())}, 0},
      {"a count above what the datum holds", listOf({a}), 3, {7}, 2, {}, 1},
      {"a count below it", listOf({a, b}), 1, {7}, 0, {}, 0},
      {"bytes that are no element", std::move(garbage), 1, {}, 1, {}, 1},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Made anew for each case, so the exact counts below concern that case alone.
    LogCapture log;
    std::vector<GangSchedulingMatrix*> out;
    EXPECT_EQ(decodeMatrixList(k.d, k.count, out), k.unread);
    std::vector<long long> ids;
    for (GangSchedulingMatrix* m : out) {
      ids.push_back(m->id());
      // decodeMatrixList hands over one reference for each matrix, so the test must release them.
      m->rel_ref("test");
    }
    EXPECT_EQ(ids, k.ids);
    EXPECT_EQ(log.count(unexpected), static_cast<int>(k.typesLogged.size()));
    for (const std::string& t : k.typesLogged) EXPECT_EQ(log.count("Unexpected type " + t + " " + unexpected), 1) << t;
    EXPECT_EQ(log.count(unreadable), k.unreadableLogged);
  }
  // The integer element came from allocate_int and is given back through deallocate, not through a
  // reference count like the others.
  five->deallocate();
  c->rel_ref("test");
  a->rel_ref("test");
  b->rel_ref("test");
}

// Runs the list handler over a request as transaction number from a daemon of machine "here".
int runList(int number, int count, const datum* d) {
  auto policy = std::make_shared<SecurityPolicy>();
  policy->localMachine = "here";
  MemoryStream out;
  out.route(count);
  // A null d writes the count alone, which is the complete form of a list of 0 matrices.
  if (d != nullptr) {
    datum copy(d->dptr, d->dsize);
    out.route(copy);
  }
  MemoryStream in(out.bytes(), out.size());
  in.setIdentity(identityOf(0, policy));
  // The handler takes its transaction number from the control word, and that number decides
  // whether the buffer is queued or decoded at once.
  in.setControlWord(static_cast<unsigned>(number));
  // The machine must not be null, or a 109 would be decoded directly instead of going to the local
  // queue. Its name also appears in the "Receiving" line the test looks for.
  Machine* m = Machine::get_machine("here");
  int rc = CommandDriver<DeliverGangSchedulingMatrixListIn>::run(in, m, nullptr);
  m->rel_ref("test");
  return rc;
}

// A 109 hands its buffer to the sending machine's in-process queue, which delivers every
// matrix of it and logs the element that is not one; a count of 0 reads no buffer and queues
// nothing.
TEST(GangMatrixList, ASendCmdQueuesItsBufferLocallyAndACountOfZeroQueuesNothing) {
  GangSchedulingMatrix* a = matrix(9001, "n1");
  GangSchedulingMatrix* b = matrix(9002, "n2");
  GangSchedulingMatrixCancellation* c = cancellation(9001);
  const datum mixed = listOf({a, c, b});
  struct Case {
    const char* what;
    int count;
    const datum* d;
    int queued;
    std::vector<std::string> delivered;
    int unexpected;
  } cases[] = {
      {"count 0", 0, nullptr, 0, {}, 0},
      {"two matrices around a cancellation", 3, &mixed, 1, {"new n1", "new n2"}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Seen seen;
    g_seen = &seen;
    installRecordingHooks();
    // D_FULLDEBUG is needed because the "Receiving", "Sending" and "Reading" lines are logged at
    // that level.
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    runList(tx::SendGangSchedulingMatrixCmd, k.count, k.d);
    // Expected for count 0 as well, since the handler logs the count before it decides whether
    // there is a datum to read.
    EXPECT_EQ(
        log.count("Receiving " + std::to_string(k.count) + " gang scheduling matrices from central manager at here"),
        1);
    EXPECT_EQ(log.count("Sending buffer to local queue"), k.queued);
    // The queued buffer is read independently of runList, so both the deliveries and the log line
    // for the cancellation have to be awaited before anything is compared.
    if (!k.delivered.empty()) {
      ASSERT_TRUE(seen.await(k.delivered.size()));
      ASSERT_TRUE(
          waitFor([&] { return log.count("Unexpected type GangSchedulingMatrixCancellation") == k.unexpected; }));
    }
    EXPECT_EQ(log.count("Reading matricies from buffer on local queue"), k.queued);
    {
      // The hooks may record from the thread serving the local queue, so the texts are read under
      // the recorder's lock.
      MutexLock g(seen.mu);
      EXPECT_EQ(seen.texts, k.delivered);
    }
    setLibraryHooks(LibraryHooks());
    g_seen = nullptr;
  }
  c->rel_ref("test");
  a->rel_ref("test");
  b->rel_ref("test");
  Machine::TEST_clearRegistry();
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
  // The time 5 is not among the values expected below, because the receiving side passes only the
  // identifier to its hook.
  EXPECT_EQ(sendAndAwait<CannotSendGangSchedulingMatrixOut>(int64_t{2003}, int64_t{5}), 1);
  // Each handler acknowledges before it calls its hook, so the three sends can succeed before
  // everything has been recorded.
  ASSERT_TRUE(seen.await(3));
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"new n3", "cancel", "failed"}));
  EXPECT_EQ(seen.values, (std::vector<long long>{2001, 2002, 2003}));
}

// Every transaction that changes gang schedules: a daemon's reaches its hook, anyone else's is
// refused before its body is read and logged with the sender's identity.
TEST(GangMatrixSenders, OnlyADaemonIsHeardAndAnyoneElseIsLoggedAsRefused) {
  auto policy = std::make_shared<SecurityPolicy>();
  policy->localMachine = "here";
  // The name has to equal the one the handler's filter logs, as the refusal line is searched for
  // by it. The writer produces the body only, in the order the handler reads it.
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
         // The datum already holds the encoded bytes, so the matrix is no longer needed when they
         // are routed.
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
  // Every request is tried with both senders, so the same bytes are seen to be refused for one uid
  // and delivered for the other.
  for (const Request& r : requests) {
    for (const Sender& c : senders) {
      SCOPED_TRACE(std::string(r.name) + " from uid " + std::to_string(c.uid));
      Seen seen;
      g_seen = &seen;
      installRecordingHooks();
      LogCapture log;
      // Nothing is awaited afterwards: these handlers call their hooks within do_command, and the
      // list goes as a 105, which is decoded in place and not queued.
      runRequest(r.run, r.write, identityOf(c.uid, policy));
      setLibraryHooks(LibraryHooks());
      g_seen = nullptr;
      if (c.heard) {
        EXPECT_EQ(seen.texts, std::vector<std::string>{r.hook});
        EXPECT_EQ(seen.values, std::vector<long long>{r.value});
      } else {
        EXPECT_TRUE(seen.texts.empty());
      }
      // The opening parenthesis ends the number, so the search matches the complete uid and not
      // just its first digits.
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
      // The empty body tells the two outcomes apart. A refused sender causes only the refusal
      // line, as its body is not read, while an admitted one gets as far as the failed read and
      // causes only the unreadable line.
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
  // The test's reference is dropped before the send, so the matrix lives on only through what the
  // communique holds.
  m->rel_ref("test");
  EXPECT_EQ(c->rootSend(), 0);
  c->rel_ref("test");
  // All three deliveries carry the same text and identifier, so the order in which the nodes
  // report does not matter.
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
  // Two records are expected: the delivery at the reachable node and the failure report for the
  // other. Both carry 5001, so the values need no sorting.
  ASSERT_TRUE(seen.await(2));
  std::sort(seen.texts.begin(), seen.texts.end());  // the delivery and the report race
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"failed", "new 127.0.0.1"}));
  EXPECT_EQ(seen.values, (std::vector<long long>{5001, 5001}));
}

TEST(OneShotMessageOut, GivesUpAfterThreeAttemptsAndTellsTheBuilder) {
  // Starts at 1 so that the 0 checked at the end can only have been written by the transaction
  // through the pointer it was given.
  int status = 1;
  HierarchicalMessageOut tx(nullptr, &status);
  std::vector<int> answers;
  // The first two calls answer 1, meaning another attempt is allowed; the call with 3 answers 0
  // and ends the attempts.
  for (int i = 1; i <= 3; i++) answers.push_back(tx.reInit(i));
  EXPECT_EQ(answers, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tx.routeFlag(), routeWord(kOriginNegotiator, kOriginMaster, tx::HierarchicalMessage));
}

}  // namespace

// The queries another cluster asks through 142, each against a scripted daemon of this cluster
// on loopback (or the real QueryMClusterCmd handler): what reaches the waiting command for each
// answer, and the attempts, texts and status of a give-up.
#include "schedd/RemoteQueries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "lib/Vector.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/testing/RemoteCmdTestUtil.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "tests/common/FreePort.h"

namespace {

using remote_test::Answers;
using remote_test::FakePeer;
using remote_test::LoopbackQueue;
using remote_test::peers;
using remote_test::QueueSettings;
using remote_test::remoteParms;
using schedd_test::ConfigInForce;
using schedd_test::ScratchDir;
using schedd_test::writeFile;

// The central manager's Gridframe answer: the count in a record of its own, then the machine's
// fast path after a 1 (its record cut short after the layout version when cut), nothing after
// a 0.
remote_test::Reply gridframeAnswer(int count, bool cut = false) {
  // Both values are captured by copy, because the reply runs long after this factory has returned,
  // when the queried transaction connects to the scripted peer.
  return [count, cut](int, int, QvStream& s, CmdParms*) {
    s.encode();
    int n = count;
    if (!s.route(n) || !s.endofrecord(1)) return false;
    // A count of 2 takes this path as well as 0: one more end of record and no machine. The count
    // alone must therefore decide whether the reader sees an empty answer (0) or a failed read
    // (2).
    if (count != 1) return s.endofrecord(1) != 0;
    // The route word is set after the count has gone out and lasts until the reply returns, so it
    // covers the machine's fast path and not the count.
    RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryGridframe));
    // The layout version goes out and its record ends there, so the reader has a valid count of 1
    // and then fails in the machine itself. That yields the text about the GFK route rather than
    // the one about the machine count.
    if (cut) {
      int version = GfMachine::kFastPathVersion;
      return s.route(version) && s.endofrecord(1);
    }
    auto* m = new GfMachine();
    // This reference keeps the machine alive while it is routed and is dropped below under the
    // same tag.
    m->get_ref("test");
    m->name = "gf1";
    ContextList<GfBP>::cursor_t at = nullptr;
    // Two entries go in, which the row expecting "gf1 2 0 0 0" relies on; adding one here changes
    // that string.
    for (const char* id : {"R000", "R001"}) {
      auto* bp = new GfBP();
      bp->id = id;
      m->bps.insert_last(bp, at);
    }
    // The outcome is kept in a local so that the reference is released on failure too, and m is
    // not touched after the release.
    const bool ok = m->routeFastPath(s) && s.endofrecord(1);
    m->rel_ref("test");
    return ok;
  };
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" is found twice in
  // "aaa". An empty part matches at each position and once at the end, giving 3 for "ab", so
  // callers must not pass one when they mean no text.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(QueryDebugHeader, NamesTheRoadWithTheTargetHostLast) {
  // This test stands outside the fixture, whose SetUp makes this call for the tests below, so it
  // has to make the call itself.
  model_register_allocators();
  QueryParms* p = remoteParms<QueryParms>();
  RemoteCmdParms& r = *p->remoteCmdParms();
  r.remoteInboundSchedd = "w1";
  // The target host has not been set yet, so the header ends with the inbound schedd and has no
  // empty brackets after it.
  EXPECT_STREQ(makeQueryDebugHeader(r).c_str(), "[e1]->[east:e1]->[west:w1]");
  r.targetHost = "w2";
  EXPECT_STREQ(makeQueryDebugHeader(r).c_str(), "[e1]->[east:e1]->[west:w1]->[w2]");
  // r refers into p, so it must not be used after this release.
  p->rel_ref("test");
}

TEST(QueryMClusterSender, AnyAskerOfThisClusterOrATlsGatewayWhileOn) {
  auto policy = std::make_shared<SecurityPolicy>();
  PeerMachine m;
  m.name = "10.0.0.1";
  m.index = 0;
  // A default identity stands for a peer that was not authenticated. It has to be refused just
  // like a null pointer, even with multicluster work on.
  const Identity none;
  // The gateway and the user share one machine, address and policy, so a different verdict can
  // come only from the kind of identity and its transport.
  const Identity gateway = Identity::remoteCluster("east", m, "10.0.0.1", policy);
  const Identity user(4242, 4242, m, "10.0.0.1", Transport::Tcp, policy);
  EXPECT_NE(std::string(QueryMClusterCmdInboundTransaction::refusal(nullptr, true, "off").c_str()), "");
  EXPECT_NE(std::string(QueryMClusterCmdInboundTransaction::refusal(&none, true, "off").c_str()), "");
  EXPECT_STREQ(QueryMClusterCmdInboundTransaction::refusal(&gateway, true, "off").c_str(), "");
  // The reason passed in comes back unchanged when a gateway is turned away because multicluster
  // work is off.
  EXPECT_STREQ(QueryMClusterCmdInboundTransaction::refusal(&gateway, false, "off").c_str(), "off");
  // The switch concerns gateways alone: a user of this cluster may ask while it is off, and then
  // gets a count of 0 from the handler.
  EXPECT_STREQ(QueryMClusterCmdInboundTransaction::refusal(&user, false, "off").c_str(), "");
}

class RemoteQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    // The scripted peers' state is reached through a function and outlives a test, so it is
    // cleared on both sides; otherwise a reply or a request seen in one test would show up in the
    // next.
    peers().clear();
  }
  void TearDown() override { peers().clear(); }

  // A query of number for west with the routing of remoteParms and inbound schedd w1.
  static QueryParms* query(int number) {
    // The reference that comes with the parameters passes to the transaction built from them, so
    // tests do not release what this returns.
    QueryParms* p = remoteParms<QueryParms>();
    p->remoteCmdParms()->queryNumber = number;
    p->remoteCmdParms()->remoteInboundSchedd = "w1";
    return p;
  }
  // Runs tx on a queue to port until it has let go of it and one answer came.
  void run(OutboundTransAction* tx, int port) {
    // Answers pile up over the rows of a table, so the wait is for one more than there were rather
    // than for a fixed number.
    const size_t before = answers.count();
    // The queue drops its own reference when it is done. Without this one, the isQueued poll below
    // could read a deleted transaction.
    tx->get_ref("test");
    {
      LoopbackQueue q(port);
      ASSERT_EQ(q.put(tx), 0);
      // The wait has to cover the whole series of retries, up to six attempts, since the
      // transaction stays queued between them.
      ASSERT_TRUE(tx_test::waitFor([&] { return !tx->isQueued(); }, 30000));
    }
    tx->rel_ref("test");
    // The answer travels separately, through the origin cluster's outbound schedd, and may arrive
    // after the transaction has left its queue.
    ASSERT_TRUE(answers.await(before + 1));
    ASSERT_EQ(answers.count(), before + 1) << "one answer";
  }

  // Declared before answers, so it is constructed first and destroyed last.
  QueueSettings settings;
  Answers answers;
};

// The real handler's description: this cluster's record first, then every remote member.
TEST_F(RemoteQueryTest, TheMulticlusterQueryCarriesTheRealHandlersDescription) {
  ScratchDir dir;
  struct Row {
    const char* what;
    bool multicluster;
    int records;
  } rows[] = {{"a multicluster set of three", true, 3}, {"no multicluster set", false, 0}};
  // Both rows write the same admin file and differ only in MULTICLUSTER. With it on, the count is
  // 1 for west plus 2 for east and north, which makes 3; with it off, the handler sends 0 and the
  // answer is empty but still has rc 0.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    writeFile(dir / "admin",
              "west: type = cluster\n    local = true\n    inbound_hosts = w1\n"
              "east: type = cluster\n    inbound_hosts = e1\n    outbound_hosts = e1\n"
              "north: type = cluster\n    inbound_hosts = n1\n");
    // The handler reads the configuration on the connection's thread, so this object must outlive
    // the server. Declaring it first in the loop body ensures that the server is destroyed before
    // it.
    ConfigInForce config("ADMIN_FILE = " + (dir / "admin") + "\nMULTICLUSTER = " + (r.multicluster ? "true" : "false") +
                         "\n");
    ASSERT_TRUE(config.loaded());
    tx_test::TestServer schedd(false);
    // The real inbound transaction is entered under 141 before the server starts, so the count and
    // records cross a real connection.
    schedd.table.set(tx::QueryMClusterCmd, "QueryMClusterCmd", &CommandDriver<QueryMClusterCmdInboundTransaction>::run);
    schedd.start();
    run(new QueryMClusterCmdOutboundTransaction(query(tx::QueryMClusterCmd)), schedd.port);
    // The newest answer belongs to this row, as run has just waited for it.
    const auto a = answers.data().back();
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.flags, 1);
    EXPECT_EQ(a.records, r.records);
    EXPECT_EQ(a.messages, "");
    // These values follow the routing that the query carried, not anything the handler sent.
    EXPECT_EQ(a.cluster, "east");
    EXPECT_EQ(a.host, "e1");
    EXPECT_EQ(a.desthost, "e1");
    EXPECT_EQ(a.socketport, 4711);
  }
}

// A request record that is not a query (141 reads nothing from it) still gets the description.
class Scripted141 : public OutboundTransAction {
 public:
  Scripted141() : OutboundTransAction(tx::QueryMClusterCmd, SOCKET_STREAM) {}
  void do_command() override {
    QvStream& s = *stream_;
    s.encode();
    int junk = 0x51565831;
    // -100 cannot be mistaken for a real count, not even the 0 of a cluster without a multicluster
    // set.
    int n = -100;
    // The count is stored only when the send, the end of record and the read all succeed; a
    // failure in any of them leaves -100 for the test to see.
    if (s.route(junk) && s.endofrecord(1) && recv_ack(s, n)) count.store(n);
    // Set even when the exchange failed, so the status does not report a failed attempt; the test
    // judges by the count instead.
    status_ = 1;
  }
  // Atomic because the queue's sending thread writes it and the test's thread reads it.
  std::atomic<int> count{-100};
};

TEST_F(RemoteQueryTest, AnUndecodableMulticlusterRequestIsStillAnsweredWithTheCount) {
  ScratchDir dir;
  writeFile(dir / "admin",
            "west: type = cluster\n    local = true\n    inbound_hosts = w1\n"
            "east: type = cluster\n    inbound_hosts = e1\n    outbound_hosts = e1\n");
  ConfigInForce config("ADMIN_FILE = " + (dir / "admin") + "\nMULTICLUSTER = true\n");
  tx_test::TestServer schedd(false);
  schedd.table.set(tx::QueryMClusterCmd, "QueryMClusterCmd", &CommandDriver<QueryMClusterCmdInboundTransaction>::run);
  schedd.start();
  // The fixture's run does not fit here: it waits for an answer to reach the waiting command, and
  // this transaction sends none.
  auto* tx = new Scripted141();
  tx->get_ref("test");
  {
    LoopbackQueue q(schedd.port);
    ASSERT_EQ(q.put(tx), 0);
    ASSERT_TRUE(tx_test::waitFor([&] { return !tx->isQueued(); }, 20000));
  }
  EXPECT_EQ(tx->count.load(), 2) << "west itself and east";
  tx->rel_ref("test");
}

// Scripted answers of the central manager or a schedd: each becomes the answer's records, or
// a status and a text.
TEST_F(RemoteQueryTest, ScriptedAnswersBecomeTheAnswersRecordsOrStatus) {
  ScratchDir dir;
  // No class named default is written here, yet the classes row expects "local:default" as well.
  // It also expects the local names in the order default, large, small, not in the order of the
  // file.
  writeFile(dir / "admin", "small: type = class\nlarge: type = class\n");
  ConfigInForce config("ADMIN_FILE = " + (dir / "admin") + "\n");
  FakePeer<1> peer({tx::QueryMClusterCmd, tx::QueryClusters, tx::QueryMachines, tx::QueryClasses, tx::QueryJobs,
                    tx::QueryGridframe});
  // Builds a reply of n elements followed by the ending integer. The clusters row gets Job
  // elements too, since what it checks is how many elements arrive before the integer, not their
  // type.
  auto records = [](int n) {
    return [n](int, int, QvStream& s, CmdParms*) {
      s.encode();
      bool ok = true;
      for (int i = 0; i < n && ok; i++) {
        auto* j = new Job();
        j->get_ref("test");
        j->setNumber(i + 1);
        j->setScheddHost("w1");
        Element* e = j;
        ok = s.route(e);
        j->rel_ref("test");
      }
      // The integer ends the list, so it is sent only after each element went out. With n of 0 it
      // is the whole reply, which is a valid empty answer and not a cut one.
      return ok && send_ending_integer(s, 0);
    };
  };
  struct Row {
    const char* what;
    std::function<OutboundTransAction*()> make;
    remote_test::Reply reply;
    int rc;
    int records;
    int cmd;
    std::vector<std::string> strings;
    const char* text;  // "" empty messages
  } rows[] = {
      {"clusters: the records up to the integer",
       [] { return new QueryRecordsCmdOutboundTransaction(18, query(18)); },
       records(2),
       0,
       2,
       -1,
       {},
       ""},
      {"machines: none",
       [] { return new QueryRecordsCmdOutboundTransaction(32, query(32)); },
       records(0),
       0,
       0,
       -1,
       {},
       ""},
      {"jobs: a job, the query number as command",
       [] { return new QueryRemoteJobOutboundTransaction(query(31)); },
       records(1),
       0,
       1,
       31,
       {},
       ""},
      {"classes: the vectors and this schedd's classes",
       [] { return new QueryClassesCmdOutboundTransaction(query(119)); },
       [](int, int, QvStream& s, CmdParms*) {
         // The answer is one vector of names and three of ints, in that order, then the ending
         // integer; the same one-element vector serves for all three.
         s.encode();
         Vector<string> names;
         names.insert("small");
         Vector<int> ints;
         ints.insert(4);
         return names.route(s) && ints.route(s) && ints.route(s) && ints.route(s) && send_ending_integer(s, 0);
       },
       0,
       0,
       -1,
       {"small", "local:default", "local:large", "local:small"},
       ""},
      {"Gridframe: the machine",
       [] { return new QueryGfCmdOutboundTransaction(query(tx::QueryGridframe)); },
       gridframeAnswer(1),
       0,
       1,
       -1,
       {"gf1 2 0 0 0"},
       ""},
      {"Gridframe: none to give is an empty answer",
       [] { return new QueryGfCmdOutboundTransaction(query(tx::QueryGridframe)); },
       gridframeAnswer(0),
       0,
       0,
       -1,
       {},
       ""},
      {"a negative multicluster count: no retry",
       [] { return new QueryMClusterCmdOutboundTransaction(query(tx::QueryMClusterCmd)); },
       [](int, int, QvStream& s, CmdParms*) {
         s.encode();
         // The count arrives intact but below zero. This is answered at once with rc -5 and
         // 2539-856, whereas a count that cannot be read is retried.
         int bad = -3;
         return s.route(bad) && s.endofrecord(1) && s.endofrecord(1);
       },
       -5,
       0,
       -1,
       {},
       "[e1]->[east:e1]->[west:w1]: 2539-856 A bad ack (<0) was received while reading the MCluster objects from the "
       "Schedd.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    peers().clear();
    peers().setReply(r.reply);
    run(r.make(), peer.port());
    // One request also for the negative count, which shows that a bad value ends the query without
    // using up the retries.
    EXPECT_EQ(peers().seen().size(), 1u) << "one attempt";
    const auto a = answers.data().back();
    EXPECT_EQ(a.rc, r.rc);
    EXPECT_EQ(a.records, r.records);
    EXPECT_EQ(a.cmd, r.cmd);
    EXPECT_EQ(a.flags, 1);
    // Rows without strings skip this check, so an empty list does not claim that the answer had
    // none.
    if (!r.strings.empty()) {
      EXPECT_EQ(a.strings, r.strings);
    }
    EXPECT_EQ(a.messages, r.text);
    EXPECT_EQ(a.cluster, "east") << "through the origin cluster's outbound schedd";
    EXPECT_EQ(a.host, "e1");
  }
}

// A classes answer reaching a schedd without a configuration: 2539-857 alone, status -9, and
// no class answer.
TEST_F(RemoteQueryTest, AClassesAnswerWithoutAConfigurationHereIsAnsweredWith2539857) {
  // No configuration is put in force in this test, which is the condition under test; the reply
  // below is complete, with empty vectors, so the read itself succeeds.
  FakePeer<1> cm({tx::QueryClasses});
  peers().setReply([](int, int, QvStream& s, CmdParms*) {
    s.encode();
    Vector<string> names;
    Vector<int> ints;
    return names.route(s) && ints.route(s) && ints.route(s) && ints.route(s) && send_ending_integer(s, 0);
  });
  run(new QueryClassesCmdOutboundTransaction(query(119)), cm.port());
  // The text goes out as a plain command answer, so it shows up in cmds and not in data; run
  // counts either kind.
  EXPECT_TRUE(answers.data().empty());
  ASSERT_EQ(answers.cmds().size(), 1u);
  const auto a = answers.cmds()[0];
  EXPECT_EQ(a.rc, -9);
  EXPECT_EQ(a.command, tx::RemoteCmd);
  EXPECT_EQ(
      a.text,
      "[e1]->[east:e1]->[west:w1]: 2539-857 The remote Schedd failed to find the configuration in cluster west.\n");
  EXPECT_EQ(peers().seen().size(), 1u) << "no retry";
}

// Peers that read the query and close without an answer, or no peer at all: six attempts for
// the central manager and multicluster queries, four for jobs; the answer carries every
// attempt's text and 2539-858 with the count.
TEST_F(RemoteQueryTest, GiveUpsCarryEveryAttemptsTextAndTheCount) {
  FakePeer<1> peer({tx::QueryMClusterCmd, tx::QueryClusters, tx::QueryJobs, tx::QueryClasses, tx::QueryGridframe});
  // A port without a listener makes each attempt fail at the connection, so the peer sees no
  // request while the give-up text still counts six attempts.
  const int nobody = qv_test::freePort();
  struct Row {
    const char* what;
    std::function<OutboundTransAction*()> make;
    bool listening;
    size_t requests;
    int rc;
    const char* perAttempt;  // each attempt's text ("" none)
    const char* gaveUp;
    remote_test::Reply reply = nullptr;  // none: the peer closes without an answer
    int subType = -1;                    // the give-up answer's record class (-1 not checked)
  } rows[] = {
      {"clusters, cut answers", [] { return new QueryRecordsCmdOutboundTransaction(18, query(18)); }, true, 6, -5,
       "2539-859 The Cluster route from the central manager failed. Will retry.",
       "2539-858 The remote Schedd tried to send the remote request to the central manager 6 times. Giving up."},
      {"machines, nobody listening", [] { return new QueryRecordsCmdOutboundTransaction(32, query(32)); }, false, 0, -9,
       "", "2539-858 The remote Schedd tried to send the remote request to the central manager 6 times."},
      {"multicluster, no count", [] { return new QueryMClusterCmdOutboundTransaction(query(141)); }, true, 6, -9,
       "2539-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will Retry.",
       "2539-858 The remote Schedd tried to send the remote request to the Schedd 6 times."},
      {"jobs, cut answers", [] { return new QueryRemoteJobOutboundTransaction(query(31)); }, true, 4, -5, "",
       "2539-858 The remote Schedd tried to send the remote request to the Schedd or CM 4 times."},
      {"classes, cut answers", [] { return new QueryClassesCmdOutboundTransaction(query(119)); }, true, 6, -5,
       "2539-859 The classNames route from the central manager failed.",
       "2539-858 The remote Schedd tried to send the remote request to the central manager 6 times."},
      {"Gridframe, no count", [] { return new QueryGfCmdOutboundTransaction(query(150)); }, true, 6, -5,
       "2539-859 The GFK machine count route from the central manager failed. Will retry.",
       "2539-858 The remote Schedd tried to send the remote request to the central manager 6 times. Giving up.",
       nullptr, QV_ReturnData_Kind80},
      {"Gridframe, a count that is neither 0 nor 1", [] { return new QueryGfCmdOutboundTransaction(query(150)); }, true,
       6, -5, "2539-859 The GFK machine count route from the central manager failed.",
       "2539-858 The remote Schedd tried to send the remote request to the central manager 6 times.",
       gridframeAnswer(2), QV_ReturnData_Kind80},
      {"Gridframe, the machine's record cut", [] { return new QueryGfCmdOutboundTransaction(query(150)); }, true, 6, -5,
       "2539-859 The GFK route from the central manager failed. Will retry.",
       "2539-858 The remote Schedd tried to send the remote request to the central manager 6 times.",
       gridframeAnswer(1, true), QV_ReturnData_Kind80},
      {"Gridframe, nobody listening", [] { return new QueryGfCmdOutboundTransaction(query(150)); }, false, 0, -9, "",
       "2539-858 The remote Schedd tried to send the remote request to the central manager 6 times. Giving up.",
       nullptr, QV_ReturnData_Kind80},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Clearing also removes the previous row's reply, so a row without one gets a peer that closes
    // after reading the query.
    peers().clear();
    if (r.reply) peers().setReply(r.reply);
    // Tells afterwards which kind of answer this row produced, since both lists keep the answers
    // of earlier rows.
    const size_t before = answers.cmds().size();
    run(r.make(), r.listening ? peer.port() : nobody);
    // The first attempt comes on top of the retry limit: 5 gives six requests, 3 gives four.
    EXPECT_EQ(peers().seen().size(), r.requests);
    int rc;
    std::string text;
    if (answers.cmds().size() > before) {  // the classes query answers with a text alone
      rc = answers.cmds().back().rc;
      text = answers.cmds().back().text;
    } else {
      rc = answers.data().back().rc;
      text = answers.data().back().messages;
      EXPECT_EQ(answers.data().back().records, 0) << "an empty answer";
      if (r.subType >= 0) {
        EXPECT_EQ(answers.data().back().subType, r.subType);
      }
    }
    // -5 marks an answer whose read failed; -9 is what the give-up sets when the result is still
    // 0, as when nobody listens or the multicluster count never comes.
    EXPECT_EQ(rc, r.rc);
    // The guard is needed because countOf matches an empty text at each position. The fixed 6
    // holds because the jobs row, the one with four attempts, lists no text per attempt.
    if (r.perAttempt[0] != '\0') {
      EXPECT_EQ(countOf(text, r.perAttempt), 6) << text;
    }
    // Retries add their own texts, but the give-up text must appear once, after the last attempt.
    EXPECT_EQ(countOf(text, r.gaveUp), 1) << text;
    EXPECT_TRUE(has(text, "[e1]->[east:e1]->[west:w1]: ")) << text;
  }
}

}  // namespace

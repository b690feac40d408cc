// ScheddRemoteCmd (142) on the inbound schedd: who may send it, how the requesting user and
// the selected users are mapped, and where each command and query is handed (the central
// manager, a schedd of this cluster, qvq -s here, or an answer at once).
#include "schedd/ScheddRemoteCmdInbound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/model/CkptParms.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/model/parms/QvMoveJobParms.h"
#include "qvapi/model/parms/QvPrioParms.h"
#include "qvapi/security/Identity.h"
#include "schedd/RemoteParmsTransaction.h"
#include "schedd/RemoteQueries.h"
#include "schedd/testing/RemoteCmdTestUtil.h"

namespace {

using remote_test::Answers;
using remote_test::remoteParms;

// Tests call the static functions refusal and carryOut directly, so no connection is opened and no
// daemon is contacted. The first test hands refusal ready-made identities. The others use the
// fixture, whose services() supplies callbacks that record instead of sending: keep() copies what
// a transaction carries into a Handed, while Answers collects what was sent back to the user. Each
// row of a table clears handed but compares answers.count() with its value before the call,
// because answers pile up over the rows of a test.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

PeerMachine machineNamed(const char* name) {
  PeerMachine m;
  m.name = name;
  m.index = 0;
  return m;
}

TEST(ScheddRemoteCmdSender, OnlyAnOutboundGatewayOfAnotherClusterOverTlsMaySend) {
  auto policy = std::make_shared<SecurityPolicy>();
  // A default-constructed identity is a different case from the null pointer in the first row:
  // refusal has to handle both, and both give the same reason.
  const Identity none;
  // This peer and the next both belong to east and share the policy. They differ in address alone
  // (the machine name repeats it), so their different verdicts have to come from the isOutbound
  // check.
  const Identity outbound = Identity::remoteCluster("east", machineNamed("10.0.0.1"), "10.0.0.1", policy);
  const Identity inboundOnly = Identity::remoteCluster("east", machineNamed("10.0.0.2"), "10.0.0.2", policy);
  // The daemon and the user below share machine, address and plain TCP transport and differ in the
  // leading numbers, 0 against 4242. Both rows expect the same refusal, so being a daemon of this
  // cluster earns no exception.
  const Identity daemon(0, 0, machineNamed("w2"), "10.1.0.2", Transport::Tcp, policy);
  const Identity user(4242, 4242, machineNamed("w2"), "10.1.0.2", Transport::Tcp, policy);
  auto isOutbound = [](const string& address, const string& cluster) {
    return cluster == "east" && address == "10.0.0.1";
  };
  struct Row {
    const char* what;
    const Identity* peer;
    bool on;
    const char* refusal;  // "" taken
  } rows[] = {
      {"no identity", nullptr, true, "not authenticated"},
      {"an unauthenticated connection", &none, true, "not authenticated"},
      {"an outbound gateway of east", &outbound, true, ""},
      {"the same while multicluster work is off", &outbound, false, "multicluster is off here"},
      {"a gateway of east that is not one of its outbound hosts", &inboundOnly, true,
       "address 10.0.0.2 is not an outbound host of cluster east"},
      {"a daemon of this cluster", &daemon, true, "only over its authenticated TLS link"},
      {"a user of this cluster", &user, true, "only over its authenticated TLS link"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The off reason is passed in every row, even while multicluster is on. The accepted row
    // therefore also shows that the reason is not returned unless the switch is off.
    const string why = ScheddRemoteCmdInboundTransaction::refusal(r.peer, r.on, "multicluster is off here", isOutbound);
    // An accepted peer needs an exact comparison: find("") succeeds at position 0 of any text, so
    // has() with an empty part would pass for every refusal.
    if (r.refusal[0] == '\0')
      EXPECT_STREQ(why.c_str(), "");
    else
      EXPECT_TRUE(has(why.c_str(), r.refusal)) << why.c_str();
  }
}

// What carryOut handed on: the transaction's number, where it went, and the record it carries.
struct Handed {
  int number;
  std::string where;  // "cm" or the schedd's host
  // Read from the record, not from the transaction; it stays 0 when the transaction is not a
  // RemoteParmsOutboundTransaction.
  int commandNumber;
  std::string user;
  int uid;
  size_t stampWords;
  std::vector<std::string> users;  // the record's user list
  std::string remoteInbound;
};

class CarryOutTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }

  // The services of w1 in cluster west; the mapper (when set) maps every name but "bad" and
  // "ghost" to "nobody", "ghost" to an account that does not exist.
  ScheddRemoteCmdInboundTransaction::Services services(bool mapper) {
    // The callbacks below capture this fixture, so the returned services must not outlive the test
    // that asked for them.
    ScheddRemoteCmdInboundTransaction::Services s;
    s.localSchedd = "w1";
    s.machines = {"w1", "w2"};
    // With no qvq under this directory, the analysis query ends in its 2539-834 answer instead of
    // starting a process.
    s.binDir = "/nonexistent/bin";
    // The path acts as a switch and is not run, since mapUser is replaced below. mapUser is set
    // even without a mapper, so calling it then would turn qvtest into nobody and fail the first
    // row of the command table.
    s.userMapper = mapper ? "/opt/qv/mapper" : "";
    s.mapUser = [this](const string& user, const string& cluster, string& mapped, string& message) {
      // Recorded before the name is judged, so a refused name such as bad@east is listed too.
      mapperCalls.push_back(std::string(user.c_str()) + "@" + cluster.c_str());
      if (user == "bad") {
        message = "2539-831 The Schedd did not receive the mapped user name from the user mapper program x.\n";
        return -1;
      }
      // The mapper reports success for ghost, so that refusal has to come from the account lookup
      // that follows: 2539-847, not 2539-831.
      mapped = user == "ghost" ? "no_such_account_xq" : "nobody";
      return 0;
    };
    s.toCentralManager = [this](OutboundTransAction* tx) { return keep("cm", tx); };
    s.toSchedd = [this](const string& host, OutboundTransAction* tx) { return keep(host.c_str(), tx); };
    // Leaves two traces a test can look for: the record takes the transaction's number, and its
    // stamp becomes three words long. A record that was never stamped shows neither.
    s.stamp = [](CmdParms& p, int transaction, string&) {
      p.commandNumber = transaction;
      p.stamp = {2, 4, 0x01020304};
      return 0;
    };
    return s;
  }
  int keep(const std::string& where, OutboundTransAction* tx) {
    // Holds a reference while the transaction is read and drops it at the end. What the tests need
    // is copied into Handed, because neither tx nor its record is touched after the release.
    tx->get_ref("test");
    Handed h{tx->number(), where, 0, "", -1, 0, {}, ""};
    CmdParms* p = nullptr;
    if (auto* rp = dynamic_cast<RemoteParmsOutboundTransaction*>(tx)) p = rp->parms();
    if (p != nullptr) {
      h.commandNumber = p->commandNumber;
      h.user = p->getUserName().c_str();
      h.uid = p->getUid();
      h.stampWords = p->stamp.size();
      // User lists are copied for cancel and hold records; for other types users stays empty.
      if (auto* c = dynamic_cast<QvCancelParms*>(p))
        for (const string& u : c->userList) h.users.push_back(u.c_str());
      if (auto* c = dynamic_cast<QvHoldParms*>(p))
        for (const string& u : c->userList) h.users.push_back(u.c_str());
      h.remoteInbound = p->remoteCmdParms()->remoteInboundSchedd.c_str();
    }
    handed.push_back(h);
    tx->rel_ref("test");
    return 0;
  }

  Answers answers;
  std::vector<Handed> handed;
  // Not cleared between rows, so the checks after the command table see the calls of the whole
  // table.
  std::vector<std::string> mapperCalls;
};

TEST_F(CarryOutTest, UserCommandsAreMappedStampedAndHandedToTheCentralManager) {
  struct Row {
    const char* what;
    bool mapper;
    // A factory rather than a record, because carryOut takes over the caller's reference: each row
    // needs a fresh record that the test does not use again.
    std::function<CmdParms*()> make;
    int number;  // 0: nothing handed on
    const char* user;
    std::vector<std::string> users;
    bool stamped;
    const char* answer;  // "" none
  } rows[] = {
      {"cancel, no mapper: names pass unchanged",
       false,
       [] {
         auto* p = remoteParms<QvCancelParms>();
         p->userList = {"qvtest"};
         return p;
       },
       tx::Remove,
       "qvtest",
       {"qvtest"},
       true,
       ""},
      {"hold, mapped with its user list",
       true,
       [] {
         auto* p = remoteParms<QvHoldParms>();
         p->userList = {"qvtest", "alice"};
         return p;
       },
       tx::Hold,
       "nobody",
       {"nobody", "nobody"},
       true,
       ""},
      {"cancel whose list has a name the mapper fails",
       true,
       [] {
         auto* p = remoteParms<QvCancelParms>();
         p->userList = {"alice", "bad"};
         return p;
       },
       0,
       "",
       {},
       false,
       "RemoteCmd: 2539-848 The user list mapper failed in cluster west.\n"},
      {"priority: never list-mapped",
       true,
       [] { return remoteParms<QvPrioParms>(); },
       tx::Prio,
       "nobody",
       {},
       true,
       ""},
      {"the requesting user fails the mapper",
       true,
       [] { return remoteParms<QvCancelParms>("bad"); },
       0,
       "",
       {},
       false,
       "RemoteCmd: 2539-831 The Schedd did not receive the mapped user name"},
      {"the mapped user is no local account",
       true,
       [] { return remoteParms<QvCancelParms>("ghost"); },
       0,
       "",
       {},
       false,
       "2539-847 The mapped user name no_such_account_xq is not a valid user in cluster west."},
      {"modify: unrenumbered and unstamped",
       true,
       [] { return remoteParms<QvModifyParms>(); },
       tx::ModifyJob,
       "nobody",
       {},
       false,
       ""},
      {"a sub type without a carrier", false, [] { return remoteParms<QvMoveJobParms>(); }, 0, "", {}, false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    handed.clear();
    const size_t before = answers.count();
    ScheddRemoteCmdInboundTransaction::carryOut(r.make(), services(r.mapper));
    if (r.number == 0) {
      EXPECT_TRUE(handed.empty());
    } else {
      ASSERT_EQ(handed.size(), 1u);
      EXPECT_EQ(handed[0].number, r.number);
      EXPECT_EQ(handed[0].where, "cm");
      EXPECT_EQ(handed[0].user, r.user);
      EXPECT_EQ(handed[0].users, r.users);
      // Compares presence, not content: the fake stamp gives 3 words, while the modify row expects
      // 0.
      EXPECT_EQ(handed[0].stampWords > 0, r.stamped);
      // Checked for stamped rows alone, since the stamping callback is what sets this number;
      // modify goes out with the number its record already had.
      if (r.stamped) {
        EXPECT_EQ(handed[0].commandNumber, r.number);
      }
      if (std::string(r.user) == "nobody") {
        // carryOut takes the uid from the password database of the machine running the test, so
        // that machine needs an account nobody with uid 65534.
        EXPECT_EQ(handed[0].uid, 65534) << "the local account's uid";
      }
    }
    if (r.answer[0] == '\0') {
      EXPECT_EQ(answers.count(), before);
      continue;
    }
    ASSERT_EQ(answers.count(), before + 1);
    const auto a = answers.cmds().back();
    EXPECT_EQ(a.returnType, RETURN_VIA_SCHEDD);
    EXPECT_EQ(a.command, tx::RemoteCmd);
    // Every refusal in this table carries -9, whether the mapper, the user list or the account
    // lookup failed; the text tells them apart.
    EXPECT_EQ(a.rc, -9);
    EXPECT_TRUE(has(a.text, r.answer)) << a.text;
  }
  // Without this check the loop below would pass on an empty list and prove nothing.
  EXPECT_FALSE(mapperCalls.empty());
  for (const std::string& c : mapperCalls) EXPECT_TRUE(has(c, "@east")) << "mapped for the origin cluster: " << c;
}

TEST_F(CarryOutTest, ACheckpointGoesOnlyToASchedHostOfThisCluster) {
  struct Row {
    const char* target;
    bool handed;
  } rows[] = {{"w2", true}, {"", false}, {"evil.example", false}};
  // w2 is in the services' machine list. An empty target and a host outside the list are refused
  // with the same 2539-846 text.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    handed.clear();
    const size_t before = answers.count();
    auto* p = remoteParms<CkptParms>();
    p->stepId = "e1.2.0";
    p->remoteCmdParms()->targetHost = r.target;
    ScheddRemoteCmdInboundTransaction::carryOut(p, services(false));
    if (r.handed) {
      ASSERT_EQ(handed.size(), 1u);
      EXPECT_EQ(handed[0].where, "w2");
      EXPECT_EQ(handed[0].number, tx::CkptOrder);
      EXPECT_EQ(handed[0].commandNumber, tx::CkptOrder);
      EXPECT_GT(handed[0].stampWords, 0u);
      // The record leaves with this schedd's own name, taken from localSchedd, as its inbound
      // schedd.
      EXPECT_EQ(handed[0].remoteInbound, "w1");
      EXPECT_EQ(answers.count(), before);
    } else {
      EXPECT_TRUE(handed.empty());
      ASSERT_EQ(answers.count(), before + 1);
      EXPECT_EQ(answers.cmds().back().text,
                "RemoteCmd: 2539-846 A host name is missing from the remote checkpoint request in cluster west.\n");
    }
  }
}

TEST_F(CarryOutTest, EachQueryGoesToItsDaemonOrIsAnsweredAtOnce) {
  struct Row {
    const char* what;
    int query;
    const char* target;
    int flags;
    int number;         // handed on under this number (0: not)
    const char* where;  // "cm" or a host
    // 1 is free to mean no answer because the answers expected in this table carry -3 or -1.
    int answerRc;       // 1: no answer
    const char* answer;
  } rows[] = {
      {"clusters", tx::QueryClusters, "", 0, tx::QueryClusters, "cm", 1, ""},
      {"machines", tx::QueryMachines, "", 0, tx::QueryMachines, "cm", 1, ""},
      {"classes", tx::QueryClasses, "", 0, tx::QueryClasses, "cm", 1, ""},
      {"jobs, no schedd named", tx::QueryJobs, "", 0, tx::QueryJobs, "cm", 1, ""},
      {"jobs of schedd w2", tx::QueryJobs, "w2", 0, tx::QueryJobs, "w2", 1, ""},
      {"jobs of a host not of this cluster", tx::QueryJobs, "evil.example", 0, 0, "", -3,
       "QueryJobsCmd: Host evil.example could not be found in cluster west."},
      {"multicluster of this schedd", tx::QueryMClusterCmd, "", 0, tx::QueryMClusterCmd, "w1", 1, ""},
      {"multicluster of schedd w2", tx::QueryMClusterCmd, "w2", 0, tx::QueryMClusterCmd, "w2", 1, ""},
      {"multicluster of an unknown host", tx::QueryMClusterCmd, "nohost", 0, 0, "", -3,
       "[e1]->[east:e1]->[west:w1]->[nohost]:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host nohost could "
       "not be found in cluster west.\n"},
      {"Gridframe", tx::QueryGridframe, "", 0, tx::QueryGridframe, "cm", 1, ""},
      {"an unknown query number", 99, "", 0, 0, "", 1, ""},
      {"why-not-running without a qvq", tx::QueryJobs, "", QueryParms::QUERY_ANALYSE, 0, "", -1,
       "2539-834 The Schedd cannot access the Qorvane qvq binary /nonexistent/bin/qvq."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    handed.clear();
    const size_t before = answers.count();
    auto* p = remoteParms<QueryParms>();
    p->remoteCmdParms()->queryNumber = r.query;
    p->remoteCmdParms()->targetHost = r.target;
    // The analysis flag changes the route: a job query without a target goes to the central
    // manager in the row without it, but is meant for the local qvq in the row with it.
    p->flags = r.flags;
    p->list(QueryParms::JOBS)->push_back("e1.2");
    ScheddRemoteCmdInboundTransaction::carryOut(p, services(false));
    // Query 99 has number 0 and answerRc 1, so it must be neither handed on nor answered.
    if (r.number != 0) {
      ASSERT_EQ(handed.size(), 1u);
      EXPECT_EQ(handed[0].number, r.number);
      EXPECT_EQ(handed[0].where, r.where);
    } else {
      EXPECT_TRUE(handed.empty());
    }
    if (r.answerRc == 1) {
      EXPECT_EQ(answers.count(), before);
      continue;
    }
    ASSERT_EQ(answers.count(), before + 1);
    std::string text;
    int rc;
    // Data answers and command answers are kept in separate lists, so the test has to pick the one
    // to read. The -3 condition matters because the lists keep earlier rows: the qvq row,
    // expecting -1, would otherwise read a data answer left by an unknown-host row.
    if (!answers.data().empty() && answers.data().size() + answers.cmds().size() == before + 1 && r.answerRc == -3) {
      text = answers.data().back().messages;
      rc = answers.data().back().rc;
      // The answer is addressed to the origin, cluster east and host e1, not to west where the
      // lookup failed.
      EXPECT_EQ(answers.data().back().cluster, "east");
      EXPECT_EQ(answers.data().back().host, "e1");
    } else {
      text = answers.cmds().back().text;
      rc = answers.cmds().back().rc;
    }
    EXPECT_EQ(rc, r.answerRc);
    EXPECT_TRUE(has(text, r.answer)) << text;
  }
}

}  // namespace

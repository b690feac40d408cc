/*
 * Checks routing on its own and then whole hold commands sent to scripted schedds, which keep the
 * records they take and play back prepared answers. Each test first installs a configuration in
 * which this cluster is east. The sending tests then start a scripted schedd, point the settings
 * at its port with target() and send, in that order, because the port is known only once the
 * schedd exists. Configuration and settings override are global to the process, so they are
 * withdrawn after each test.
 */
#include "qvapi/api/RemoteCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/api/Commands.h"
#include "qvapi/api/ScriptedAnswers.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/security/Munge.h"

namespace {

// Lets a literal stand in the char* lists that setQvHoldParms takes; nothing may write through the
// result, since changing a literal is undefined behaviour.
char* W(const char* s) { return const_cast<char*>(s); }

// This cluster is east, whose outbound schedds are 127.0.0.1 and e2.example; west takes jobs
// on w1, north has no inbound schedd.
const char* kClusters =
    "east: type = cluster\n"
    "    local = true\n"
    "    inbound_hosts = 127.0.0.1\n"
    "    outbound_hosts = 127.0.0.1 e2.example\n"
    "west: type = cluster\n"
    "    inbound_hosts = w1.example\n"
    "    outbound_hosts = w1.example\n"
    "north: type = cluster\n"
    "    outbound_hosts = n9.example\n";

// Owns the files, authenticator and settings of one test. The settings point at munge_ and are
// themselves handed over by address, so TearDown withdraws the override while these members still
// exist.
class RemoteCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  void TearDown() override {
    ApiSettings::TEST_override(nullptr);
    ConfigSet::TEST_uninstall();
  }
  // Both variants load the same cluster stanzas and differ only in the MULTICLUSTER switch, so a
  // failure with false is due to the switch and not to missing clusters.
  void install(bool multicluster) {
    std::string a = files_.write("admin", kClusters);
    std::string cfg = files_.write(
        "Qorva_config", "ADMIN_FILE = " + a + "\nMULTICLUSTER = " + (multicluster ? "true" : "false") + "\n");
    auto* set = new ConfigSet();
    set->get_ref("test");
    ASSERT_EQ(set->load(cfg.c_str()), 0);
    ConfigSet::install(set);
    set->rel_ref("test");
  }
  // Settings that reach a scripted schedd of this machine on port.
  void target(int port, int waitMs = 60000) {
    settings_.authenticator = &munge_;
    settings_.localHost = "127.0.0.1";
    settings_.scheddPort = port;
    settings_.cmHost = "127.0.0.1";
    settings_.connectTimeoutMs = 5000;
    settings_.remoteCommandWaitMs = waitMs;
    ApiSettings::TEST_override(&settings_);
  }
  ConfigTestFiles files_;
  MungeAuthenticator munge_;
  ApiSettings settings_;
};

// The request goes to this machine's schedd when it sends to the cluster, else to the first
// of this cluster's outbound schedds; what cannot be routed says why, naming the cluster.
TEST_F(RemoteCommandTest, TheScheddThatSendsToTheClusterTakesTheRequest) {
  install(true);
  struct Case {
    const char* localHost;
    const char* cluster;
    int rc;
    const char* host;
    const char* why;
  } cases[] = {
      {"127.0.0.1", "west", 0, "127.0.0.1", ""},
      {"e2.example", "west", 0, "e2.example", ""},  // this machine, though not the first
      {"e5.example", "west", 0, "127.0.0.1", ""},
      {"127.0.0.1", "east", 1, "", ""},
      // This machine's schedd answers for a cluster without inbound schedds itself.
      {"127.0.0.1", "north", 0, "127.0.0.1", ""},
      {"e5.example", "north", -1, "",
       "RemoteCmd: 2512-259 No inbound_hosts are configured for the remote cluster \"north\".\n"},
      {"127.0.0.1", "nowhere", -1, "",
       "RemoteCmd: 2512-256 An outbound schedd for cluster \"nowhere\" is not configured.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.localHost) + " " + c.cluster);
    ApiSettings s;
    s.localHost = c.localHost;
    // New strings for each case: an expected "" for host or why also shows that the call left it
    // untouched.
    string host, local, why;
    EXPECT_EQ(routeRemoteCommand(s, "RemoteCmd", c.cluster, host, local, why), c.rc);
    EXPECT_STREQ(host.c_str(), c.host);
    EXPECT_STREQ(why.c_str(), c.why);
    // The local cluster's name is set only for a routed request, so the other results say nothing
    // about it.
    if (c.rc == 0) {
      EXPECT_STREQ(local.c_str(), "east");
    }
  }
}

TEST_F(RemoteCommandTest, WithoutAMulticlusterNothingIsRouted) {
  install(false);
  ApiSettings s;
  s.localHost = "127.0.0.1";
  string host, local, why;
  EXPECT_EQ(routeRemoteCommand(s, "qvhold", "west", host, local, why), -1);
  EXPECT_STREQ(why.c_str(), "qvhold: No multicluster environment found.\n");
}

// The outcome's result becomes the command's: 0 and 1 sent, -1 refused, anything else not
// sent with the answer's text; a stranger's answer and information change nothing.
TEST_F(RemoteCommandTest, TheOutcomeDecidesTheResult) {
  install(true);
  using A = ScriptedRemoteSchedd;
  const char* k852 =
      "RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster west.\n";
  // In the answers the second argument is the kind, 1 for an outcome, and the third is its rc. An
  // rc of -2 or -9 gives result 0 with the answer's text as failure, while -1 gives -1 and leaves
  // failure empty.
  struct Case {
    const char* name;
    int ack;
    std::vector<A::Answer> answers;
    int result;
    const char* failure;  // part of it
  };
  std::vector<Case> cases;
  cases.push_back(
      {"sent",
       0,
       {A::answer(kSenderSchedd, 0, 0, "on its way\n"),
        A::answer(kSenderSchedd, 1, 1, "The remote command has been sent to the central manager in cluster west.\n")},
       1,
       ""});
  cases.push_back({"checkpoint sent", 0, {A::answer(kSenderSchedd, 1, 0, "sent to the Schedd\n")}, 1, ""});
  cases.push_back({"refused", 0, {A::answer(kSenderSchedd, 1, -1, "sent\n")}, -1, ""});
  cases.push_back({"unreachable", 0, {A::answer(kSenderSchedd, 1, -2, k852)}, 0, k852});
  cases.push_back({"stranger first",
                   0,
                   {A::answer(kSenderClient, 1, 1, "forged\n"), A::answer(kSenderSchedd, 1, -9, "mapping failed\n")},
                   0,
                   "mapping failed\n"});
  // An acknowledgement of -1 ends the send before any wait, so the case needs no answers and does
  // not use up the 60 seconds.
  cases.push_back({"not received", -1, {}, 0, "RemoteCmd: the schedd on 127.0.0.1 did not take the request.\n"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRemoteSchedd schedd(munge_, c.ack, std::move(c.answers));
    target(schedd.port());
    QvHoldCommand cmd("qvhold");
    auto* p = new QvHoldParms(CMD_FROM_USER);
    // The test's own reference keeps the parameters alive through the send, until the matching
    // rel_ref.
    p->get_ref("test");
    char* steps[] = {W("e1.2.0"), nullptr};
    ASSERT_EQ(setQvHoldParms(*p, 0, nullptr, nullptr, steps, nullptr), 0);
    string failure;
    EXPECT_EQ(cmd.sendRemoteCommand(p, "west", &failure), c.result);
    // The whole text is compared, so an expected "" means that failure must stay empty.
    EXPECT_STREQ(failure.c_str(), c.failure);
    p->rel_ref("test");
    // The record the schedd took: the hold with its routing data.
    ASSERT_EQ(schedd.records().size(), 1u);
    // The record arrives as its own type, a hold, although its command number is that of a remote
    // command.
    auto* got = dynamic_cast<QvHoldParms*>(schedd.records()[0]);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->commandNumber, 135);
    ASSERT_EQ(got->stepList.size(), 1u);
    EXPECT_STREQ(got->stepList[0].c_str(), "e1.2.0");
    const RemoteCmdParms* r = got->remoteCmdParms();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->origClusterName.c_str(), "east");
    EXPECT_STREQ(r->remoteCluster.c_str(), "west");
    EXPECT_STREQ(r->origHostName.c_str(), "127.0.0.1");
    // The listener's port differs from run to run, so only its presence can be checked.
    EXPECT_GT(r->socketPort, 0);
    ASSERT_FALSE(schedd.words().empty());
    // The mask keeps the low 24 bits, which hold the transaction; the top byte of the word is not
    // compared.
    EXPECT_EQ(schedd.words()[0] & 0xFFFFFF, 135);
  }
}

// No outcome within REMOTE_COMMAND_WAIT: not sent, saying so.
TEST_F(RemoteCommandTest, NoOutcomeInTimeIsNotSent) {
  install(true);
  // The schedd acknowledges with 0 but has no answers, so the send succeeds and it is the wait,
  // cut to 200 ms, that fails.
  ScriptedRemoteSchedd schedd(munge_, 0, {});
  target(schedd.port(), 200);
  QvHoldCommand cmd("qvhold");
  auto* p = new QvHoldParms(CMD_FROM_USER);
  p->get_ref("test");
  char* steps[] = {W("e1.2.0"), nullptr};
  ASSERT_EQ(setQvHoldParms(*p, 0, nullptr, nullptr, steps, nullptr), 0);
  string failure;
  EXPECT_EQ(cmd.sendRemoteCommand(p, "west", &failure), 0);
  EXPECT_NE(failure.find("no answer came from cluster west"), -1) << failure.c_str();
  p->rel_ref("test");
}

// -X naming this cluster is an ordinary request to this cluster's central manager.
TEST_F(RemoteCommandTest, ThisClustersNameGoesToItsCentralManager) {
  install(true);
  // Two daemons on separate ports, so the test can tell which of them was given the request.
  ScriptedRemoteSchedd cm(munge_, 0, {});
  ScriptedRemoteSchedd schedd(munge_, 0, {});
  target(schedd.port());
  settings_.cmPort = cm.port();
  // target() sets only the schedd's port, so the override is given again once the central
  // manager's port is filled in.
  ApiSettings::TEST_override(&settings_);
  QvHoldCommand cmd("qvhold");
  auto* p = new QvHoldParms(CMD_FROM_USER);
  p->get_ref("test");
  char* steps[] = {W("e1.2.0"), nullptr};
  ASSERT_EQ(setQvHoldParms(*p, 0, nullptr, nullptr, steps, nullptr), 0);
  // Here 1 means sent, unlike the 1 of sendRemoteRequest, which means that the cluster is this one
  // and nothing went out.
  EXPECT_EQ(cmd.sendRemoteCommand(p, "east"), 1);
  p->rel_ref("test");
  EXPECT_TRUE(schedd.records().empty());
  ASSERT_EQ(cm.records().size(), 1u);
  // The hold travels under its own number, 40, and without routing data, because routing returned
  // 1 before any was attached.
  EXPECT_EQ(cm.records()[0]->commandNumber, 40);
  EXPECT_EQ(cm.records()[0]->remoteCmdParms(), nullptr);
}

}  // namespace

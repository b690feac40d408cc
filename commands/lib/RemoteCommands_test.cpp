// The -X commands (qvcancel, qvhold, qvprio, qvmodify) run as programs against a scripted
// schedd of this cluster that takes the request for the other cluster (135) and answers on the
// command's port as the schedds on the way would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedAnswers.h"
#include "qvapi/api/JobCalls.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/model/parms/QvPrioParms.h"
#include "qvapi/security/Munge.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;
using A = ScriptedRemoteSchedd;

// This machine (127.0.0.1) is east's outbound schedd; west takes jobs on w1; north has none.
const char* kAdmin =
    "127.0.0.1: type = machine\n"
    "    schedd_host = true\n"
    "east: type = cluster\n"
    "    local = true\n"
    "    inbound_hosts = 127.0.0.1\n"
    "    outbound_hosts = 127.0.0.1\n"
    "west: type = cluster\n"
    "    inbound_hosts = w1.example\n"
    "    outbound_hosts = w1.example\n";

// The sentence starts and stops in mid-air: a case puts the program name in front and adds the
// command name behind, so "qvcancel" + kNotAuthorised + "qvcancel command.\n" gives the whole
// line.
const std::string kNotAuthorised =
    ": You are not authorized to issue this command. Only the owner of the job or the Qorvane administrator may issue "
    "the ";
// Held as a std::string so that a case can join it to other text with +, and pass it as an
// answer's text through c_str().
const std::string k852 =
    "RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster west.\n";
// Sent as an answer's text but absent from every expected output below, so the cases also prove
// that the commands put their own line in its place.
const char* kSentThere = "The remote command has been sent to the central manager in cluster west.\n";

// Each run writes a fresh config and admin file into the scratch directory, then starts the real
// program there. A test therefore controls what the command sees through those two files, its
// arguments and the scripted schedd.
class RemoteCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  // Takes the schedd because its port differs for each instance, so the config has to be rewritten
  // before every start of a program.
  RunResult run(const ScriptedRemoteSchedd& schedd, const std::string& program, const std::vector<std::string>& args) {
    // The first port belongs to the central manager and the second to the schedd. With an unused
    // port in first place, a request can reach the script only if the command goes to the schedd.
    scratch_.writeConfig(command_test::unusedPort(), schedd.port(), command_test::currentUser(),
                         "MULTICLUSTER = true\nREMOTE_COMMAND_WAIT = 60\n");
    scratch_.write("admin", kAdmin);
    return scratch_.run(program, args);
  }
  Scratch scratch_;
  // Lent to each scripted schedd, which is a local of the test body and so is gone before this
  // member is destroyed.
  MungeAuthenticator munge_;
};

// What each outcome makes the command print and end with. A failure's text comes before the
// "not sent" line and stays under -q; an answer from anyone but the schedd is ignored.
TEST_F(RemoteCommandsTest, TheOutcomeDecidesWhatIsPrintedAndTheStatus) {
  // out is compared as the complete standard output, so an extra line fails a case as surely as a
  // missing one.
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<A::Answer> answers;
    std::string out;
    int status;
  };
  // Not const, because the loop moves the answers out of each case.
  std::vector<Case> cases;
  cases.push_back({"qvhold",
                   {"-X", "west", "e1.2.0"},
                   {A::answer(kSenderSchedd, 1, 1, kSentThere)},
                   "qvhold: Hold command has been sent to the central manager.\n",
                   0});
  // An answer with 0 as its second argument does not end the wait: its text is printed even under
  // -q, and the command reads on. The second answer ends it with success, whose own line -q
  // suppresses, leaving just "on its way\n".
  cases.push_back({"qvhold",
                   {"-q", "-X", "west", "e1.2.0"},
                   {A::answer(kSenderSchedd, 0, 0, "on its way\n"), A::answer(kSenderSchedd, 1, 1, kSentThere)},
                   "on its way\n",
                   0});
  // Outcome -1 stands for a refusal: the command drops the text that came with the answer and
  // prints the not-authorised sentence instead.
  cases.push_back({"qvcancel",
                   {"-X", "west", "e1.2.0"},
                   {A::answer(kSenderSchedd, 1, -1, kSentThere)},
                   "qvcancel" + kNotAuthorised + "qvcancel command.\n" +
                       "qvcancel: 2512-283 Cancel command has not been sent to the central manager.\n",
                   1});
  // With -2 the answer's own text is printed first, which is how the reason from the schedd
  // reaches the user.
  cases.push_back({"qvcancel",
                   {"-X", "west", "e1.2.0"},
                   {A::answer(kSenderSchedd, 1, -2, k852.c_str())},
                   k852 + "qvcancel: 2512-283 Cancel command has not been sent to the central manager.\n",
                   1});
  // The same failure under -q: the closing line goes, while the reason and status 1 stay.
  cases.push_back(
      {"qvcancel", {"-q", "-X", "west", "e1.2.0"}, {A::answer(kSenderSchedd, 1, -2, k852.c_str())}, k852, 1});
  // The first answer claims success but carries the client as its sender. Were it believed, the
  // run would end with status 0; it is skipped, and the -9 that follows is reported in the same
  // way as -2.
  cases.push_back({"qvhold",
                   {"-X", "west", "e1.2.0"},
                   {A::answer(kSenderClient, 1, 1, kSentThere), A::answer(kSenderSchedd, 1, -9, k852.c_str())},
                   k852 + "qvhold: 2512-231 Hold command has not been sent to the central manager.\n",
                   1});
  cases.push_back({"qvprio",
                   {"-X", "west", "-p", "70", "e1.2.0"},
                   {A::answer(kSenderSchedd, 1, 1, kSentThere)},
                   "qvprio: Priority command has been sent to the central manager.\n",
                   0});
  // The refusal again, because the closing line has a message number and wording of its own for
  // each command.
  cases.push_back({"qvprio",
                   {"-X", "west", "-p", "70", "e1.2.0"},
                   {A::answer(kSenderSchedd, 1, -1, kSentThere)},
                   "qvprio" + kNotAuthorised + "qvprio command.\n" +
                       "qvprio: 2512-243 Priority command has not been sent to the central manager.\n",
                   1});
  // Taken by non-const reference for the move below; after it, the loop body uses the other fields
  // of the case but not answers.
  for (Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args[0] + " " + c.args[1]);
    // A new schedd for each case keeps the requests apart, so the single record checked below can
    // only come from this run.
    ScriptedRemoteSchedd schedd(munge_, 0, std::move(c.answers));
    RunResult r = run(schedd, c.program, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    // Fatal on a mismatch, since the next line indexes the first record.
    ASSERT_EQ(schedd.records().size(), 1u);
    CmdParms* p = schedd.records()[0];
    ASSERT_NE(p->remoteCmdParms(), nullptr);
    EXPECT_STREQ(p->remoteCmdParms()->remoteCluster.c_str(), "west");
    EXPECT_STREQ(p->remoteCmdParms()->origClusterName.c_str(), "east");
    EXPECT_STREQ(p->remoteCmdParms()->origHostName.c_str(), "127.0.0.1");
    EXPECT_STREQ(p->getUserName().c_str(), command_test::currentUser().c_str());
    // The class of the received record shows which command was sent; for qvprio the number given
    // to -p must have travelled as well.
    if (c.program == "qvprio") {
      auto* prio = dynamic_cast<QvPrioParms*>(p);
      ASSERT_NE(prio, nullptr);
      EXPECT_EQ(prio->value, 70);
    } else if (c.program == "qvcancel") {
      // What is left after this branch is qvhold, the third program in the table.
      EXPECT_NE(dynamic_cast<QvCancelParms*>(p), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<QvHoldParms*>(p), nullptr);
    }
  }
}

// A cluster no schedd of this cluster can send to is refused here, naming it; nothing is sent.
TEST_F(RemoteCommandsTest, AnUnknownClusterIsRefusedBeforeAnythingIsSent) {
  // Has no answers to give, as the command should stop before it contacts anyone.
  ScriptedRemoteSchedd schedd(munge_, 0, {});
  RunResult r = run(schedd, "qvcancel", {"-X", "nowhere", "e1.2.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "RemoteCmd: 2512-256 An outbound schedd for cluster \"nowhere\" is not configured.\n"
            "qvcancel: 2512-283 Cancel command has not been sent to the central manager.\n");
  // The schedd is listening on the configured port, so an empty list means the command never sent
  // its request, not that it failed to connect.
  EXPECT_TRUE(schedd.records().empty());
}

// qvmodify -X: the modification goes to the other cluster; its central manager's refusal
// comes back with its reason and the schedd's text, then the not-sent line.
TEST_F(RemoteCommandsTest, ModifyGoesToTheOtherClusterAndReportsItsAnswer) {
  // Built by hand because this answer needs per-step results besides an outcome and a text. The
  // reference keeps the object alive, as both the answer and the expected output below use it.
  auto* refused = new ModifyReturnData(RETURN_DIRECT);
  refused->get_ref("test");
  refused->rc = -2;
  // results and texts belong together by position: -12 and "e1.2.0" meet in the one line "the step
  // is not idle (e1.2.0) (-12)".
  refused->results = {-12};
  refused->texts = {"e1.2.0"};
  refused->messages =
      "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central manager in cluster west.\n";
  // out and err are joined before they are compared, so a case fixes the text and its order but
  // not which stream carries it.
  struct Case {
    std::vector<std::string> args;
    std::vector<A::Answer> answers;
    int status;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases;
  // Success is outcome 0 here, whereas the hold and priority cases above succeed with 1.
  cases.push_back({{"-X", "west", "-a", "acct7", "e1.2.0"},
                   {A::answer(kSenderSchedd, 1, 0, kSentThere)},
                   0,
                   "qvmodify: request has been sent to Qorvane.\n",
                   ""});
  // Expected order: the line made from the result code, then the messages of the answer, then the
  // closing line.
  cases.push_back({{"-X", "west", "-a", "acct7", "e1.2.0"},
                   {{kSenderSchedd, refused}},
                   1,
                   "qv_modify: the step is not idle (e1.2.0) (-12)\n" + std::string(refused->messages.c_str()) +
                       "qvmodify: request has not been sent to Qorvane.\n",
                   ""});
  for (Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedRemoteSchedd schedd(munge_, 0, std::move(c.answers));
    RunResult r = run(schedd, "qvmodify", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out + r.err, c.out + c.err);
    ASSERT_EQ(schedd.records().size(), 1u);
    auto* m = dynamic_cast<QvModifyParms*>(schedd.records()[0]);
    ASSERT_NE(m, nullptr);
    // The -a option must arrive as a change of the account number, with its argument in textValue.
    EXPECT_EQ(m->kind, ACCOUNT_NO);
    EXPECT_STREQ(m->textValue.c_str(), "acct7");
    ASSERT_NE(m->remoteCmdParms(), nullptr);
    EXPECT_STREQ(m->remoteCmdParms()->remoteCluster.c_str(), "west");
  }
}

// qvmovejob: once the central manager took the move, the schedds' texts come back in order on
// standard output and the outcome decides the status; a stranger's answer is not printed.
TEST_F(RemoteCommandsTest, MoveJobPrintsTheTextsOfTheMoveAndEndsWithItsOutcome) {
  const char* local = "Job e1.3 assigned to local outbound Schedd e1.\n";
  const char* inbound = "Job e1.3 assigned to remote inbound Schedd w1.\n";
  const char* done = "Job e1.3 has been submitted to cluster \"west\"\n";
  const char* k837 = "qvmovejob: 2539-837 The job e1.3 failed to connect to the remote Schedd.\n";
  struct Case {
    std::vector<A::Answer> answers;
    int status;
    std::string out;
  };
  std::vector<Case> cases;
  // The second answer comes from a client and carries a final -1. If it counted, the run would
  // print "forged", end with 1 and miss the two texts behind it; instead the three schedd texts
  // appear and the status is 0.
  cases.push_back({{A::answer(kSenderSchedd, 0, 0, local), A::answer(kSenderClient, 1, -1, "forged\n"),
                    A::answer(kSenderSchedd, 0, 0, inbound), A::answer(kSenderSchedd, 1, 0, done)},
                   0,
                   std::string(local) + inbound + done});
  // The failure text is the last thing printed; unlike the -X commands, no closing line follows
  // it.
  cases.push_back(
      {{A::answer(kSenderSchedd, 0, 0, local), A::answer(kSenderSchedd, 1, -1, k837)}, 1, std::string(local) + k837});
  for (Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The central manager takes the move (reply 0); the answers follow on the command's port.
    ScriptedRemoteSchedd cm(munge_, 0, std::move(c.answers));
    // The ports are the other way round from run(): the move goes to the central manager, so the
    // scripted peer takes that place and the schedd's port stays unused.
    scratch_.writeConfig(cm.port(), command_test::unusedPort(), command_test::currentUser(),
                         "MULTICLUSTER = true\nREMOTE_COMMAND_WAIT = 60\n");
    scratch_.write("admin", kAdmin);
    RunResult r = scratch_.run("qvmovejob", {"-C", "west", "-j", "e1.3"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    ASSERT_EQ(cm.records().size(), 1u);
    // Just the low 24 bits are compared, so the test does not depend on the top byte of the word.
    EXPECT_EQ(cm.words()[0] & 0xFFFFFF, 143);
  }
}

}  // namespace

// qvcancel and qvhold run as programs against a scripted central manager.
#include "commands/lib/ControlCommands.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/model/parms/QvHoldParms.h"

namespace {

using command_test::currentUser;
using command_test::RunResult;
using command_test::Scratch;

// Renders a list on one line for comparison: {"a", "b"} becomes "[a b]" and an empty list "[]",
// because only an element after the first gets a blank in front.
std::string joinList(const std::vector<string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + std::string(v[i].c_str());
  return out + "]";
}

// The central manager: decodes each cancel or hold record, notes it as one line and answers
// with the scripted reply.
class ScriptedCm {
 public:
  // The handler captures this and runs on the daemon's thread, so the object has to stay where it
  // was built, and what serve shares with the test's thread goes through mu_.
  explicit ScriptedCm(int reply)
      : reply_(reply), daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }) {}
  int port() const { return daemon_.port(); }
  // Hands out a copy made under the lock, since serve may append while the test is still reading.
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
  }
  // The records once there are n (or after 10 s): a command whose request has no answer (21)
  // may end before this side has read what it sent.
  std::vector<std::string> awaitRecords(size_t n) {
    // At most 1000 waits of 10 ms. On a timeout it returns what has arrived, so the caller's
    // comparison fails instead of the test hanging.
    for (int i = 0; i < 1000 && records().size() < n; i++) poll(nullptr, 0, 10);  // condition poll
    return records();
  }
  std::vector<int> words() { return daemon_.words(); }
  std::vector<std::string> authFailures() { return daemon_.authFailures(); }

 private:
  // Runs once per request: it decodes the record, writes it as one line, stores the line and only
  // then answers. A record that cannot be decoded is neither noted nor answered.
  bool serve(int word, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return false;
    // The mask keeps the low 24 bits of the command word, so the expected texts can say "request
    // 39" whatever the top byte holds.
    std::string line = "request " + std::to_string(word & 0xFFFFFF);
    // The decoded type, not the command word, chooses the layout: flags appear only for a cancel
    // record and the type only for a hold record. Any other element keeps the bare request number
    // here and may still get its hosts below.
    if (auto* c = dynamic_cast<QvCancelParms*>(e.get())) {
      line += " users " + joinList(c->userList) + " hosts " + joinList(c->hostNames) + " steps " +
              joinList(c->stepList) + " jobs " + joinList(c->jobList) + " flags " + std::to_string(c->flags);
    } else if (auto* h = dynamic_cast<QvHoldParms*>(e.get())) {
      line += " type " + std::to_string(h->holdType) + " users " + joinList(h->userList) + " hosts " +
              joinList(h->hostNames) + " steps " + joinList(h->stepList) + " jobs " + joinList(h->jobList);
    }
    // A separate test rather than another else branch: cancel and hold records both pass through
    // it and take the user name the command itself put in the record.
    if (auto* p = dynamic_cast<CmdParms*>(e.get())) line += " by " + std::string(p->getUserName().c_str());
    // The clean-machine command: one array of host names, by the connection's identity.
    std::vector<string> names;
    // An array carries no user name, so user_ stands in for it. A negative result from to_values
    // leaves the line without hosts, which then fails the comparison in the test.
    if (auto* a = dynamic_cast<ArrayElement*>(e.get()); a != nullptr && a->to_values(names) >= 0)
      line += " hosts " + joinList(names) + " by " + user_;
    {
      // The line is stored before the reply is written, so a command that has received its answer
      // already has its record here. The inner block frees the lock before the network write.
      std::lock_guard<std::mutex> g(mu_);
      records_.push_back(line);
    }
    // The same stream turns from reading to writing. The scripted reply goes out for every decoded
    // request, also for the array request, whose sender does not wait for it.
    s.encode();
    int r = reply_;
    return s.route(r) && s.endofrecord(1);
  }

  int reply_;
  // Looked up before the daemon's thread starts: the password file's reader is not reentrant.
  const std::string user_ = currentUser();
  std::mutex mu_;
  std::vector<std::string> records_;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the reply,
  // user name, mutex and records exist before the daemon can call serve and outlast it.
  ScriptedDaemon daemon_;
};

// Runs the real programs with a configuration written into a scratch directory. The central
// manager lives in the test's own process, so a test can inspect what the program sent after it
// has ended.
class ControlCommandsTest : public ::testing::Test {
 protected:
  // Done before any test body builds a ScriptedCm, because its handler decodes model elements in
  // this process.
  void SetUp() override { model_register_allocators(); }
  // Runs the command against a central manager answering reply; admins as configured.
  RunResult run(ScriptedCm& cm, const std::string& program, const std::vector<std::string>& args,
                const std::string& admins) {
    // Written again for every run, because each ScriptedCm has a port of its own. The second port
    // is one nobody listens on.
    scratch_.writeConfig(cm.port(), command_test::unusedPort(), admins);
    return scratch_.run(program, args);
  }
  Scratch scratch_;
  const std::string me_ = currentUser();
};

// Each row pairs a command line with the exact record it must produce. With -h alone, qvcancel
// fills in the caller as user while qvhold leaves the users empty; -u without -h gives the local
// host. "h.x.org.12" goes to the jobs and "h.x.org.12.0" to the steps, and a bare "12" gets the
// host in front. Of -s and -r the later one wins: "-s -r" gives type 2, "-r -s" type 1.
TEST_F(ControlCommandsTest, SelectionBecomesTheRecordTheCentralManagerReceives) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string record;
    std::string sent;
  } cases[] = {
      {"qvcancel",
       {"-h", "nodea.x.org"},
       "request 39 users [" + me_ + "] hosts [nodea.x.org] steps [] jobs [] flags 0",
       "qvcancel: Cancel command has been sent to the central manager.\n"},
      {"qvhold",
       {"-h", "nodea.x.org"},
       "request 40 type 0 users [] hosts [nodea.x.org] steps [] jobs []",
       "qvhold: Hold command has been sent to the central manager.\n"},
      {"qvcancel",
       {"-u", "alice"},
       "request 39 users [alice] hosts [127.0.0.1] steps [] jobs [] flags 0",
       "qvcancel: Cancel command has been sent to the central manager.\n"},
      {"qvhold",
       {"-u"},
       "request 40 type 0 users [] hosts [127.0.0.1] steps [] jobs []",
       "qvhold: Hold command has been sent to the central manager.\n"},
      {"qvcancel",
       {"h.x.org.12", "h.x.org.12.0"},
       "request 39 users [] hosts [] steps [h.x.org.12.0] jobs [h.x.org.12] flags 0",
       "qvcancel: Cancel command has been sent to the central manager.\n"},
      {"qvhold",
       {"-s", "-r", "12"},
       "request 40 type 2 users [] hosts [] steps [] jobs [127.0.0.1.12]",
       "qvhold: Hold command has been sent to the central manager.\n"},
      {"qvhold",
       {"-r", "-s", "12"},
       "request 40 type 1 users [] hosts [] steps [] jobs [127.0.0.1.12]",
       "qvhold: Hold command has been sent to the central manager.\n"},
      {"qvcancel",
       {"-f", "gone.x.org", "dead.x.org"},
       "request 21 hosts [gone.x.org dead.x.org]",
       "qvcancel -f: Cancel command has been sent to the central manager.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.record);
    // A new manager for each case keeps the records of earlier cases out of the comparison. Reply
    // 0 stands for acceptance.
    ScriptedCm cm(0);
    ASSERT_GT(cm.port(), 0);
    // The caller is configured as administrator, since -s and -f are refused to others before
    // anything is sent.
    RunResult r = run(cm, c.program, c.args, me_);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(c.sent, r.out);
    // Comparing with a list of one also catches a second record that has arrived by then.
    EXPECT_EQ(std::vector<std::string>{c.record + " by " + me_}, cm.awaitRecords(1));
    EXPECT_TRUE(cm.authFailures().empty());
  }
}

// Each of these ends before anything reaches the central manager. (The words after -u, -h or
// -f belong to that option up to the next option word, so a job list after them follows one.)
TEST_F(ControlCommandsTest, RefusalsSendNothing) {
  // Naming someone else as the only administrator makes the user running the test an ordinary one.
  const std::string other = "nobody_else";
  // The full usage text is spelled out because the cases compare the whole output; a new option in
  // the program has to be added here too.
  const std::string cancelUsage =
      "qvcancel: Usage: qvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
      "<hostlist>] [<joblist>] }\n";
  const std::string holdUsage =
      "qvhold: Usage: qvhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
      "[<joblist>] }\n";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string admins;
    std::string out;  // the whole of standard output
    // The usage text alone does not tell the outcome: asked for with "-?" it ends with 0, shown
    // because of a wrong or missing argument with 1.
    int status;
  } cases[] = {
      {"qvhold",
       {"-s", "12"},
       other,
       "qvhold: 2512-229 Only a Qorvane administrator is permitted to use the -s option of this command.\n",
       1},
      {"qvcancel",
       {"-u", "a", "-q", "h.x.org.1"},
       me_,
       "qvcancel: 2512-019 Job ids must not be specified when host or user names are also specified.\n",
       1},
      {"qvhold",
       {"-h", "a.x.org", "-q", "h.x.org.1"},
       me_,
       "qvhold: 2512-019 Job ids must not be specified when host or user names are also specified.\n",
       1},
      {"qvcancel",
       {"-f", "a.x.org", "-q", "h.x.org.1"},
       me_,
       "qvcancel: 2512-019 Job ids must not be specified when host or user names are also specified.\n",
       1},
      {"qvhold",
       {"h.x.org.job"},
       me_,
       "qvhold: 2512-232 The format of character string specified \"h.x.org.job\" is not valid for a Qorvane job "
       "or job step.\n",
       1},
      {"qvcancel", {"-o", "x"}, me_, cancelUsage, 1},
      {"qvhold", {"-o", "x"}, me_, holdUsage, 1},
      {"qvcancel",
       {"-f", "nodea.x.org"},
       other,
       "qvcancel -f: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n",
       1},
      {"qvcancel", {"-f"}, me_, cancelUsage, 1},
      {"qvcancel", {"-u"}, me_, cancelUsage, 1},
      {"qvcancel", {}, me_, cancelUsage, 1},
      {"qvhold", {}, me_, holdUsage, 1},
      {"qvcancel",
       {"-X", "all", "12"},
       me_,
       "qvcancel: The reserved word \"all\" is not a valid value for -X for this command.\n" + cancelUsage,
       1},
      {"qvhold",
       {"-X", "any", "12"},
       me_,
       "qvhold: The reserved word \"any\" is not a valid value for -X for this command.\n" + holdUsage,
       1},
      {"qvcancel",
       {"12", "-X"},
       me_,
       "qvcancel: 2512-284 The cluster must be provided for -X for this command.\n" + cancelUsage,
       1},
      {"qvhold",
       {"-u", "al\xc3\xa9"},
       me_,
       "qvhold: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
       "Exiting.\n",
       1},
      {"qvhold", {"-q"}, me_, "qvhold: 2512-282 A userlist, hostlist or joblist must be specified.\n" + holdUsage, 1},
      {"qvcancel", {"-?"}, me_, cancelUsage, 0},
      {"qvhold", {"-?"}, me_, holdUsage, 0},
  };
  for (const Case& c : cases) {
    // The trace shows the command line as typed, since several rows share the same program and
    // output.
    std::string argv = c.program;
    for (const auto& a : c.args) argv += " " + a;
    SCOPED_TRACE(argv);
    ScriptedCm cm(0);
    RunResult r = run(cm, c.program, c.args, c.admins);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
    // The manager would have accepted with reply 0, so the refusal has to come from the program
    // itself; no command word may have arrived.
    EXPECT_TRUE(cm.words().empty());
  }
}

// Both options end the program with status 0 and without contacting the central manager.
TEST_F(ControlCommandsTest, VersionAndExtendedUsageEndWithStatusZero) {
  for (const std::string program : {"qvcancel", "qvhold"}) {
    ScriptedCm cm(0);
    RunResult v = run(cm, program, {"-v"}, me_);
    EXPECT_EQ(0, v.status);
    ASSERT_GE(v.out.size(), 16u);
    // The name is padded to 16 characters and followed by a blank: "qvcancel" takes 8 blanks and
    // one more, "qvhold" 10 and one more, 17 characters in either case.
    EXPECT_EQ(program + std::string(16 - program.size(), ' ') + " ", v.out.substr(0, 17));
    EXPECT_NE(std::string::npos, v.out.find("  SLES  9.0  131\n")) << v.out;
    RunResult h = run(cm, program, {"-H"}, me_);
    EXPECT_EQ(0, h.status);
    // Position 0 means the output starts with the usage line; the options section may come
    // anywhere after it.
    EXPECT_EQ(0u, h.out.find(program + ": Usage: " + program + " {"));
    EXPECT_NE(std::string::npos, h.out.find("\nOptions:\n"));
    EXPECT_TRUE(cm.words().empty());
  }
}

TEST_F(ControlCommandsTest, RemoteUserListNeedsAHostList) {
  // One manager serves both programs, because neither may reach it; the check after the loop
  // covers the two runs together.
  ScriptedCm cm(0);
  for (const std::string program : {"qvcancel", "qvhold"}) {
    RunResult r = run(cm, program, {"-X", "west", "-u", "alice"}, me_);
    EXPECT_EQ(1, r.status);
    // The two programs word the same refusal differently, so the expected text depends on the
    // program.
    std::string needed = program == "qvcancel" ? "The hostlist must be specified" : "The hostlist is not specified";
    EXPECT_NE(std::string::npos,
              r.out.find(program + ": " + needed + " when the cluster name and the userlist are specified.\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find(program + ": Usage: "));
  }
  EXPECT_TRUE(cm.words().empty());
}

// The same request is answered with 0 or -1 to see what the user is told. With -q the success line
// and the "has not been sent" line disappear, but the authorization refusal is still printed and
// the status stays 1.
TEST_F(ControlCommandsTest, TheAnswerDecidesWhatIsReported) {
  // Starts at the colon and stops before the command name, so each row puts its program name on
  // both sides.
  const std::string notAuthorised =
      ": You are not authorized to issue this command. Only the owner of the job or the Qorvane administrator may "
      "issue the ";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int reply;
    std::string out;
    int status;
  } cases[] = {
      {"qvcancel", {"12"}, 0, "qvcancel: Cancel command has been sent to the central manager.\n", 0},
      {"qvcancel", {"-q", "12"}, 0, "", 0},
      {"qvcancel",
       {"12"},
       -1,
       "qvcancel" + notAuthorised + "qvcancel command.\n" +
           "qvcancel: 2512-283 Cancel command has not been sent to the central manager.\n",
       1},
      {"qvcancel", {"-q", "12"}, -1, "qvcancel" + notAuthorised + "qvcancel command.\n", 1},
      // Neither DCE nor HXSEC is the mechanism: the plain refusal, not the group message.
      {"qvhold",
       {"12"},
       -1,
       "qvhold" + notAuthorised + "qvhold command.\n" +
           "qvhold: 2512-231 Hold command has not been sent to the central manager.\n",
       1},
      {"qvhold", {"-q", "12"}, 0, "", 0},
      // The clean-machine command has no answer: what the central manager decides (a refusal
      // of a non-administrator is in its log) cannot be reported.
      {"qvcancel", {"-f", "gone.x.org"}, -1, "qvcancel -f: Cancel command has been sent to the central manager.\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " reply " + std::to_string(c.reply));
    ScriptedCm cm(c.reply);
    RunResult r = run(cm, c.program, c.args, me_);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    // Even a refused or quiet command has sent one request. Waiting matters for -f, which ends
    // without an answer.
    EXPECT_EQ(1u, cm.awaitRecords(1).size());
  }
}

// The refusal of reply -1 again, but with HXSEC configured: the hold message now names the group
// from SEC_ADMIN_GROUP instead of the job's owner.
TEST_F(ControlCommandsTest, HoldRefusalNamesTheGroupUnderHxsec) {
  ScriptedCm cm(-1);
  // Written directly because run() has no argument for extra configuration lines and would
  // overwrite them.
  scratch_.writeConfig(cm.port(), command_test::unusedPort(), me_,
                       "SECURITY_MECHANISM = HXSEC\nSEC_ADMIN_GROUP = qvadm\n");
  RunResult r = scratch_.run("qvhold", {"12"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "qvhold: 2512-193 HXSEC is enabled for this Qorvane cluster. Only members of the UNIX group qvadm are "
      "permitted to issue this command.\n"
      "qvhold: 2512-231 Hold command has not been sent to the central manager.\n",
      r.out);
}

TEST_F(ControlCommandsTest, HxsecWithoutAGroupIsRefusedAtStart) {
  // Reply 0 would let the hold succeed, so status 1 can only come from the program's own look at
  // the configuration.
  ScriptedCm cm(0);
  scratch_.writeConfig(cm.port(), command_test::unusedPort(), me_, "SECURITY_MECHANISM = HXSEC\n");
  RunResult r = scratch_.run("qvhold", {"12"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "qvhold: 2512-191 HXSEC is enabled for this Qorvane cluster. The SEC_ADMIN_GROUP keyword of the "
      "configuration file must be assigned a value.\n",
      r.out);
  EXPECT_TRUE(cm.words().empty());
}

TEST_F(ControlCommandsTest, UnreachableCentralManagerIsNotSent) {
  // No manager is started and both ports are unused, so the connection itself fails.
  scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), me_);
  RunResult c = scratch_.run("qvcancel", {"12"});
  EXPECT_EQ(1, c.status);
  EXPECT_NE(std::string::npos,
            c.out.find("qvcancel: 2512-283 Cancel command has not been sent to the central manager.\n"));
  // With -q the "has not been sent" line is dropped, and the exit status is then what a script can
  // still rely on.
  RunResult h = scratch_.run("qvhold", {"-q", "12"});
  EXPECT_EQ(1, h.status);
  EXPECT_EQ(std::string::npos, h.out.find("2512-231"));
  RunResult h2 = scratch_.run("qvhold", {"12"});
  EXPECT_NE(std::string::npos,
            h2.out.find("qvhold: 2512-231 Hold command has not been sent to the central manager.\n"));
}

TEST_F(ControlCommandsTest, WithoutConfigurationCancelGoesOnAndHoldStops) {
  // A path in the scratch directory where no file is created, so reading the configuration fails.
  std::string missing = scratch_.path("no_such_config");
  // Cancel reports the missing configuration, carries on and then fails to send, which gives two
  // messages; hold, further down, stops after the first.
  RunResult c = scratch_.run("qvcancel", {"12"}, "", missing);
  EXPECT_EQ(1, c.status);
  EXPECT_EQ(
      "qvcancel: 2512-023 Could not obtain configuration data.\n"
      "qvcancel: 2512-283 Cancel command has not been sent to the central manager.\n",
      c.out);
  // The options are still read: a usage error shows after the configuration message.
  RunResult u = scratch_.run("qvcancel", {"-o", "x"}, "", missing);
  EXPECT_EQ(1, u.status);
  EXPECT_EQ(0u, u.out.find("qvcancel: 2512-023 Could not obtain configuration data.\nqvcancel: Usage: "));
  RunResult h = scratch_.run("qvhold", {"12"}, "", missing);
  EXPECT_EQ(1, h.status);
  EXPECT_EQ("qvhold: 2512-023 Could not obtain configuration data.\n", h.out);
}

}  // namespace

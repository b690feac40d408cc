// qvprio, qvfavorjob and qvfavoruser run as programs against a scripted central manager.
#include "commands/lib/PrioFavorCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QvFavorjobParms.h"
#include "qvapi/model/parms/QvFavoruserParms.h"
#include "qvapi/model/parms/QvPrioParms.h"

namespace {

using command_test::currentUser;
using command_test::RunResult;
using command_test::Scratch;

// Gives "[a b]", or "[]" for an empty list, so that an expected record can be written as one
// string. c_str() bridges the library's string type and std::string.
std::string joinList(const std::vector<string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + std::string(v[i].c_str());
  return out + "]";
}

// The central manager: notes each priority or favour record as one line and answers with the
// scripted reply.
class ScriptedCm {
 public:
  explicit ScriptedCm(int reply)
      : reply_(reply), daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }) {}
  int port() const { return daemon_.port(); }
  // Returns a copy taken under the lock, since serve may append while a test reads.
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
  }

 private:
  // Reads one record, notes it, then answers. The stream is switched to decode for reading and to
  // encode for the reply, so the order of the steps matters.
  bool serve(int word, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    // A record that cannot be decoded is neither noted nor answered.
    if (e == nullptr) return false;
    // The low 24 bits carry the request number the cases expect: 38 for qvprio, 41 for
    // qvfavoruser, 42 for qvfavorjob.
    std::string line = "request " + std::to_string(word & 0xFFFFFF);
    // A record of none of the three types leaves the bare "request N", which then fails the
    // comparison and shows what arrived.
    if (auto* p = dynamic_cast<QvPrioParms*>(e.get())) {
      line += " type " + std::to_string(p->prioType) + " value " + std::to_string(p->value) + " steps " +
              joinList(p->stepList) + " jobs " + joinList(p->jobList);
    } else if (auto* j = dynamic_cast<QvFavorjobParms*>(e.get())) {
      line +=
          " favor " + std::to_string(j->favor) + " steps " + joinList(j->stepList) + " jobs " + joinList(j->jobList);
    } else if (auto* u = dynamic_cast<QvFavoruserParms*>(e.get())) {
      line += " favor " + std::to_string(u->favor) + " users " + joinList(u->userList);
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // Noted before the reply goes out. Once a program has its answer and has ended, its record
      // is in the list, so runCases can compare without waiting.
      records_.push_back(line);
    }
    s.encode();
    // A copy is routed, so the scripted reply_ itself stays out of the stream's hands.
    int r = reply_;
    return s.route(r) && s.endofrecord(1);
  }

  int reply_;
  std::mutex mu_;
  std::vector<std::string> records_;
  // Declared last on purpose: its callback uses the mutex and the list, which must be built before
  // it starts and still exist while it is being destroyed.
  ScriptedDaemon daemon_;
};

// The expected texts are written out with the program name filled in and not taken from the
// command's source, so a change of wording there makes the tests fail.
const std::string kPrioUsage =
    "qvprio: Usage: qvprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n";
const std::string kFavorjobUsage = "qvfavorjob: Usage: qvfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n";
const std::string kFavoruserUsage = "qvfavoruser: Usage: qvfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n";

// A reply that means no central manager listens.
constexpr int kNoCentralManager = 999;

// One program run and all that is expected of it. The last two fields have defaults, so a case
// that needs no special configuration can end at status.
struct Case {
  std::string program;
  std::vector<std::string> args;
  int reply;           // the central manager's answer, or kNoCentralManager
  std::string record;  // "" : nothing reaches the central manager
  std::string out;     // the whole of standard output
  int status;
  // Matters for the favour commands, which refuse a caller outside this list before sending unless
  // HXSEC is configured.
  std::string admins = "";  // "" : the caller
  std::string extra = "";   // further configuration lines
};

class PrioFavorCommandsTest : public ::testing::Test {
 protected:
  // serve decodes records in the test process itself, so the model's allocators are registered
  // here before a case runs.
  void SetUp() override { model_register_allocators(); }
  // Each case gets a new central manager and a new scratch configuration, so neither a record nor
  // a setting can carry over from the case before.
  void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string line = c.program;
      for (const std::string& a : c.args) line += " " + a;
      SCOPED_TRACE(line);
      ScriptedCm cm(c.reply);
      // The daemon must have a port before it is written into the configuration. A failure here
      // leaves runCases and skips the cases that follow.
      ASSERT_GT(cm.port(), 0);
      Scratch scratch;
      // The scripted daemon runs even for kNoCentralManager, but the configuration points to an
      // unused port, so its list must stay empty.
      const int port = c.reply == kNoCentralManager ? command_test::unusedPort() : cm.port();
      scratch.writeConfig(port, command_test::unusedPort(), c.admins.empty() ? me_ : c.admins, c.extra);
      RunResult r = scratch.run(c.program, c.args);
      // The program's output is added to the message, since a wrong status is seldom clear without
      // it.
      EXPECT_EQ(c.status, r.status) << r.out << r.err;
      if (c.reply == kNoCentralManager) {
        // The interface says why it could not connect; the command's own lines end the output.
        EXPECT_EQ(c.out, r.out.substr(r.out.size() - std::min(r.out.size(), c.out.size()))) << r.out;
        // With an empty expectation the comparison of endings above holds for any output, so this
        // line does the work for -q: no "2512-" message may appear. Without -q one must.
        EXPECT_EQ(c.out.empty(), r.out.find("2512-") == std::string::npos) << r.out;
      } else {
        EXPECT_EQ(c.out, r.out);
      }
      // Holds no entry or one, and whole lists are compared, so a request sent twice fails as well
      // as one not sent.
      std::vector<std::string> expected;
      if (!c.record.empty()) expected.push_back(c.record);
      EXPECT_EQ(expected, cm.records());
    }
  }
  // Configured as the administrator where a case names none, so the favour commands get past their
  // own check.
  const std::string me_ = currentUser();
};

TEST_F(PrioFavorCommandsTest, PriorityChangesBecomeTheRecordTheCentralManagerReceives) {
  const std::string sent = "qvprio: Priority command has been sent to the central manager.\n";
  const std::string notSent = "qvprio: 2512-243 Priority command has not been sent to the central manager.\n";
  // The two cases answered with -1 differ by -q alone: the authorisation message stays in both,
  // and the not-sent line disappears with -q.
  runCases({
      {"qvprio", {"-p", "80", "h.x.org.12"}, 0, "request 38 type 0 value 80 steps [] jobs [h.x.org.12]", sent, 0},
      {"qvprio", {"+5", "12.0"}, 0, "request 38 type 1 value 5 steps [127.0.0.1.12.0] jobs []", sent, 0},
      {"qvprio", {"-5", "12"}, 0, "request 38 type 1 value -5 steps [] jobs [127.0.0.1.12]", sent, 0},
      // The range is the central manager's to apply.
      {"qvprio", {"-p", "150", "12"}, 0, "request 38 type 0 value 150 steps [] jobs [127.0.0.1.12]", sent, 0},
      {"qvprio", {"-q", "-p", "1", "12"}, 0, "request 38 type 0 value 1 steps [] jobs [127.0.0.1.12]", "", 0},
      {"qvprio",
       {"-p", "1", "12"},
       -1,
       "request 38 type 0 value 1 steps [] jobs [127.0.0.1.12]",
       "qvprio: You are not authorized to issue this command. Only the owner of the job or the Qorvane "
       "administrator may issue the qvprio command.\n" +
           notSent,
       1},
      {"qvprio",
       {"-q", "-p", "1", "12"},
       -1,
       "request 38 type 0 value 1 steps [] jobs [127.0.0.1.12]",
       "qvprio: You are not authorized to issue this command. Only the owner of the job or the Qorvane "
       "administrator may issue the qvprio command.\n",
       1},
      {"qvprio", {"-p", "1", "12"}, kNoCentralManager, "", notSent, 1},
      {"qvprio", {"-q", "-p", "1", "12"}, kNoCentralManager, "", "", 1},
  });
}

// Every case scripts the reply 0, which would give status 0 and a sent line if a request got
// through, so a missed refusal shows in the output, the status and the record.
TEST_F(PrioFavorCommandsTest, PriorityRefusalsSendNothing) {
  const std::string blank =
      "qvprio: 2512-244 Blank space is not allowed between + or - sign and priority adjustment specification.\n";
  // The two orders of -p and +5 are both tried because each option checks for the other one. In
  // "12 -p 5" the job list has already begun, so "-p" is reported as a bad identifier without the
  // usage. "-X -q" shows that an option is not taken as the cluster's name.
  runCases({
      {"qvprio", {"+", "12"}, 0, "", blank + kPrioUsage, 1},
      {"qvprio", {"-", "12"}, 0, "", blank + kPrioUsage, 1},
      {"qvprio", {"+5a", "12"}, 0, "", kPrioUsage, 1},
      {"qvprio", {"-p", "50", "+5", "12"}, 0, "", kPrioUsage, 1},
      {"qvprio", {"+5", "-p", "50", "12"}, 0, "", kPrioUsage, 1},
      {"qvprio", {"-p", "-5", "12"}, 0, "", kPrioUsage, 1},
      {"qvprio", {"-p"}, 0, "", kPrioUsage, 1},
      {"qvprio",
       {"12", "-p", "5"},
       0,
       "",
       "qvprio: 2512-232 The format of character string specified \"-p\" is not valid for a Qorvane job or job "
       "step.\n",
       1},
      {"qvprio",
       {"-X"},
       0,
       "",
       "qvprio: 2512-284 The cluster must be provided for -X for this command.\n" + kPrioUsage,
       1},
      {"qvprio",
       {"-X", "-q", "-p", "5", "12"},
       0,
       "",
       "qvprio: 2512-284 The cluster must be provided for -X for this command.\n" + kPrioUsage,
       1},
      {"qvprio",
       {"-X", "all", "-p", "5", "12"},
       0,
       "",
       "qvprio: The reserved word \"all\" is not a valid value for -X for this command.\n" + kPrioUsage,
       1},
      {"qvprio", {"-o", "x", "12"}, 0, "", kPrioUsage, 1},
      {"qvprio", {}, 0, "", kPrioUsage, 1},
      {"qvprio", {"-p", "5"}, 0, "", kPrioUsage, 1},
      {"qvprio", {"12"}, 0, "", kPrioUsage, 1},
      {"qvprio", {"-?"}, 0, "", kPrioUsage, 0},
  });
}

TEST_F(PrioFavorCommandsTest, PriorityUsageOptionsComeBeforeAnyConfiguration) {
  Scratch scratch;
  // The path is never created. -v and -H must not notice that; a request for a real change must.
  const std::string missing = scratch.path("no_such_config");
  RunResult v = scratch.run("qvprio", {"-v"}, "", missing);
  EXPECT_EQ(0, v.status);
  // Position 0 means the output starts with the name, padded to 16 columns and followed by a
  // blank.
  EXPECT_EQ(0u, v.out.find("qvprio           ")) << v.out;
  // The newline in the pattern pins the number to the end of a line.
  EXPECT_NE(std::string::npos, v.out.find("  131\n")) << v.out;
  RunResult h = scratch.run("qvprio", {"-H"}, "", missing);
  EXPECT_EQ(0, h.status);
  EXPECT_EQ(0u, h.out.find(kPrioUsage + "Options:\n")) << h.out;
  EXPECT_NE(std::string::npos, h.out.find("    -p priority  The new absolute user priority.")) << h.out;
  // The counterpart of the two runs above: the same missing configuration stops an ordinary
  // request, so their success comes from being answered earlier.
  RunResult p = scratch.run("qvprio", {"-p", "5", "12"}, "", missing);
  EXPECT_EQ(1, p.status);
  EXPECT_EQ("qvprio: 2512-023 Could not obtain configuration data.\n", p.out);
}

// favor is 1 for favouring and 0 with -u. The mixed job list shows the split: "h.x.org.12" goes to
// jobs and "h.x.org.13.1" to steps, whatever their order on the command line.
TEST_F(PrioFavorCommandsTest, FavourRequestsBecomeTheRecordTheCentralManagerReceives) {
  const std::string jobSent = "qvfavorjob: Favorjob command has been sent to the central manager.\n";
  const std::string userSent = "qvfavoruser: Favoruser command has been sent to the central manager.\n";
  const std::string jobNotSent = "qvfavorjob: 2512-220 Favorjob command has not been sent to the central manager.\n";
  const std::string userNotSent = "qvfavoruser: 2512-225 Favoruser command has not been sent to the central manager.\n";
  // Both lines are needed: with the mechanism alone the command refuses by itself and no request
  // would reach the central manager.
  const std::string hxsec = "SECURITY_MECHANISM = HXSEC\nSEC_ADMIN_GROUP = qvadmins\n";
  // The HXSEC cases name "nobody_else" as administrator. The request is still recorded, which
  // shows that the local administrator test is passed over; the -1 then produces the group
  // message, also under -q.
  runCases({
      {"qvfavorjob",
       {"h.x.org.12", "h.x.org.13.1"},
       0,
       "request 42 favor 1 steps [h.x.org.13.1] jobs [h.x.org.12]",
       jobSent,
       0},
      {"qvfavorjob", {"-u", "12"}, 0, "request 42 favor 0 steps [] jobs [127.0.0.1.12]", jobSent, 0},
      // -u twice is still one unfavour.
      {"qvfavorjob", {"-u", "-u", "12"}, 0, "request 42 favor 0 steps [] jobs [127.0.0.1.12]", jobSent, 0},
      {"qvfavoruser", {"alice", "bob"}, 0, "request 41 favor 1 users [alice bob]", userSent, 0},
      {"qvfavoruser", {"-q", "-u", "alice"}, 0, "request 41 favor 0 users [alice]", "", 0},
      {"qvfavoruser", {"alice"}, kNoCentralManager, "", userNotSent, 1},
      {"qvfavorjob", {"12"}, kNoCentralManager, "", jobNotSent, 1},
      // Without a security mechanism a refusal names no group.
      {"qvfavoruser",
       {"alice"},
       -1,
       "request 41 favor 1 users [alice]",
       "qvfavoruser: 2512-193  HXSEC is enabled for this Qorvane cluster. Only members of the  UNIX group  are "
       "permitted to issue this command.\n" +
           userNotSent,
       1},
      // Under HXSEC the command leaves the test to the central manager, which refuses.
      {"qvfavorjob",
       {"12"},
       -1,
       "request 42 favor 1 steps [] jobs [127.0.0.1.12]",
       "qvfavorjob: 2512-193 HXSEC is enabled for this Qorvane cluster. Only members of the UNIX group qvadmins "
       "are permitted to issue this command.\n" +
           jobNotSent,
       1,
       "nobody_else",
       hxsec},
      {"qvfavoruser",
       {"-q", "alice"},
       -1,
       "request 41 favor 1 users [alice]",
       "qvfavoruser: 2512-193  HXSEC is enabled for this Qorvane cluster. Only members of the  UNIX group qvadmins "
       "are permitted to issue this command.\n",
       1,
       "nobody_else",
       hxsec},
  });
}

TEST_F(PrioFavorCommandsTest, FavourRefusalsSendNothing) {
  const std::string notAdmin = ": 2512-025 Only the Qorvane administrator is permitted to issue this command.\n";
  // Starts at the colon so that the name of either command can be put in front.
  const std::string noGroup =
      ": 2512-191 HXSEC is enabled for this Qorvane cluster. The SEC_ADMIN_GROUP keyword of the configuration file "
      "must be assigned a value.\n";
  // The lower-case "hxsec" checks that the mechanism is compared without regard to case, while the
  // message still prints it in capitals. The DCE case stops at the missing identity, before any
  // group keyword is looked at. "-?" exits 0 for an administrator but 1 for "nobody_else", because
  // the administrator check comes first.
  runCases({
      // A caller outside the administrator list is refused before any option is read.
      {"qvfavorjob", {"12"}, 0, "", "qvfavorjob" + notAdmin, 1, "nobody_else"},
      {"qvfavorjob", {"-v"}, 0, "", "qvfavorjob" + notAdmin, 1, "nobody_else"},
      {"qvfavoruser", {"-?"}, 0, "", "qvfavoruser" + notAdmin, 1, "nobody_else"},
      {"qvfavorjob", {"12"}, 0, "", "qvfavorjob" + noGroup, 1, "", "SECURITY_MECHANISM = hxsec\n"},
      {"qvfavoruser", {"alice"}, 0, "", "qvfavoruser" + noGroup, 1, "", "SECURITY_MECHANISM = HXSEC\n"},
      {"qvfavorjob",
       {"12"},
       0,
       "",
       "qvfavorjob: 2512-190 DCE is enabled for this Qorvane cluster. However, qvfavorjob is unable to determine "
       "your DCE identity. Your DCE credentials may have expired.\n",
       1,
       "",
       "DCE_ENABLEMENT = TRUE\n"},
      {"qvfavorjob",
       {"h.x.org.job"},
       0,
       "",
       "qvfavorjob: 2512-232 The format of character string specified \"h.x.org.job\" is not valid for a Qorvane "
       "job or job step.\n",
       1},
      {"qvfavorjob", {"-q"}, 0, "", kFavorjobUsage, 1},
      {"qvfavoruser", {"-u"}, 0, "", kFavoruserUsage, 1},
      {"qvfavoruser", {"-x", "alice"}, 0, "", kFavoruserUsage, 1},
      {"qvfavorjob", {}, 0, "", kFavorjobUsage, 1},
      {"qvfavorjob", {"-?"}, 0, "", kFavorjobUsage, 0},
  });
}

TEST_F(PrioFavorCommandsTest, FavourHelpAndVersion) {
  ScriptedCm cm(0);
  Scratch scratch;
  // Unlike qvprio, these commands check the caller before they answer -H and -v, so a
  // configuration that names the caller as administrator is required even here.
  scratch.writeConfig(cm.port(), command_test::unusedPort(), me_);
  RunResult h = scratch.run("qvfavoruser", {"-H"});
  EXPECT_EQ(0, h.status);
  // Checks that the help opens with the usage line and goes straight on to the options common to
  // both favour commands.
  EXPECT_EQ(0u, h.out.find(kFavoruserUsage + "Options:\n")) << h.out;
  // This line comes from the part of the help that belongs to qvfavoruser alone, so it shows that
  // the right text was appended.
  EXPECT_NE(std::string::npos, h.out.find("    userlist ")) << h.out;
  RunResult v = scratch.run("qvfavorjob", {"-v"});
  EXPECT_EQ(0, v.status);
  EXPECT_EQ(0u, v.out.find("qvfavorjob       ")) << v.out;
  EXPECT_NE(std::string::npos, v.out.find("  SLES  9.0  131\n")) << v.out;
  // Neither -H nor -v may send anything, although a central manager is listening.
  EXPECT_TRUE(cm.records().empty());
}

}  // namespace

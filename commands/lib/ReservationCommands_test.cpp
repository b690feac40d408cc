// qvrmres and qvbind run as programs against a scripted central manager that notes each
// record it receives and answers a scripted code.
#include "commands/lib/ReservationCommands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QvBindParms.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/parms/QvRemoveReservationParms.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

// Entries are joined by one blank inside brackets, so h1.7.0 and h1.8 give [h1.7.0 h1.8] and an
// empty list gives [].
std::string joinList(const std::vector<string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + std::string(v[i].c_str());
  return out + "]";
}

// Stands in for the central manager on a port of its own: the daemon calls serve() per request,
// which turns the decoded record into one text line and answers with reply. records() hands out a
// copy under the lock, since the test reads while the daemon may still be running.
class ScriptedCm {
 public:
  ScriptedCm() : daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }) {}
  int port() const { return daemon_.port(); }
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
  }
  // Set by the test and read in serve(), hence atomic; 0 means accepted.
  std::atomic<int> reply{0};

 private:
  bool serve(int word, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    // A record that does not decode is neither noted nor answered.
    if (e == nullptr) return false;
    // The mask keeps the low 24 bits, the request number that the tests expect: a word of
    // 0x0100007D would give 125.
    std::string line = "request " + std::to_string(word & 0xFFFFFF);
    // The cast picks the fields to print; a record of another type leaves just its request number,
    // which then fails the comparison.
    if (auto* r = dynamic_cast<QvRemoveReservationParms*>(e.get()))
      line += " ids " + joinList(r->ids) + " users " + joinList(r->users) + " hosts " + joinList(r->hosts) +
              " groups " + joinList(r->groups);
    else if (auto* b = dynamic_cast<QvBindParms*>(e.get()))
      line += " rid " + std::string(b->reservationId.c_str()) + " steps " + joinList(b->stepList) + " unbind " +
              std::to_string(b->unbind);
    {
      std::lock_guard<std::mutex> g(mu_);
      records_.push_back(line);
    }
    // The rest of the incoming record is skipped before the stream turns to sending, so the reply
    // starts as a record of its own.
    s.skiprecord();
    s.encode();
    int r = reply.load();
    return s.route(r) && s.endofrecord(1);
  }

  std::mutex mu_;
  std::vector<std::string> records_;
  // Must stay the last member: it is built after the lock and the list that serve() uses and
  // destroyed before them.
  ScriptedDaemon daemon_;
};

// The program's usage text with the name filled in; refusals are compared whole, so a change in
// the command's text has to be made here too.
const std::string kRmresUsage =
    "Usage: qvrmres { -? | -H | -v | [ -q ] { [ -u userlist ] [ -g grouplist ] [ -h hostlist ] | -R { all | "
    "reservationlist } } }\n";
const std::string kBindUsage = "Usage: qvbind { -? | -H | -v | [ -q ] { -r | -R reservation_id } jobsteplist }\n";

struct Case {
  std::string program;
  std::vector<std::string> args;
  int reply;           // what the central manager answers
  std::string record;  // what it received ("" = nothing)
  std::string out;     // the whole of standard output
  int status;
};

class ReservationCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  // Each case gets a fresh daemon, so the records belong to that run alone, and the configuration
  // is rewritten because the port may change with it.
  void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string line = c.program;
      for (const std::string& a : c.args) line += " " + a;
      // Puts the command line into failure messages, since the cases share the checks below.
      SCOPED_TRACE(line);
      ScriptedCm cm;
      cm.reply = c.reply;
      ASSERT_GT(cm.port(), 0);
      scratch_.writeConfig(cm.port(), command_test::unusedPort(), "");
      RunResult r = scratch_.run(c.program, c.args);
      EXPECT_EQ(c.status, r.status) << r.out << r.err;
      EXPECT_EQ(c.out, r.out) << r.err;
      std::vector<std::string> want;
      // An empty record expects an empty list, so a refused command line must not have reached the
      // central manager.
      if (!c.record.empty()) want.push_back(c.record);
      EXPECT_EQ(want, cm.records());
    }
  }
  Scratch scratch_;
};

// Covers the rules of -R (all by itself, given once), combined lists, quiet mode, options without
// words and a failed request. In the last case h1.3 is sent as h1.3.r, and code -19 becomes status
// 1.
TEST_F(ReservationCommandsTest, RemoveSendsEveryListAndRefusesByTheTable) {
  const std::string sent = "qvrmres: The request to remove reservations has been sent to the central manager.\n";
  runCases({
      {"qvrmres", {"-R", "all"}, 0, "request 125 ids [all] users [] hosts [] groups []", sent, 0},
      {"qvrmres", {"-R", "all", "7"}, 0, "", kRmresUsage, 1},
      {"qvrmres", {"-R", "h1.3", "-R", "h1.4"}, 0, "", kRmresUsage, 1},
      {"qvrmres", {"h1.3.r"}, 0, "", kRmresUsage, 1},
      {"qvrmres", {}, 0, "", kRmresUsage, 1},
      {"qvrmres", {"-q"}, 0, "", kRmresUsage, 1},
      {"qvrmres",
       {"-u", "alice", "-h", "n1", "-R", "h1.3.r"},
       0,
       "request 125 ids [h1.3.r] users [alice] hosts [n1] groups []",
       sent,
       0},
      {"qvrmres", {"-q", "-g", "staff"}, 0, "request 125 ids [] users [] hosts [] groups [staff]", "", 0},
      {"qvrmres",
       {"-u"},
       0,
       "",
       "qvrmres: 2512-848 No userlist was specified. userlist is required with the -u option.\n" + kRmresUsage,
       1},
      {"qvrmres",
       {"-R"},
       0,
       "",
       "qvrmres: 2512-848 No reservationlist was specified. reservationlist is required with the -R option.\n" +
           kRmresUsage,
       1},
      {"qvrmres",
       {"-h"},
       0,
       "",
       "qvrmres: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n" + kRmresUsage,
       1},
      {"qvrmres",
       {"-R", "h1.3"},
       -19,
       "request 125 ids [h1.3.r] users [] hosts [] groups []",
       // The rendered error first, then the command's line.
       "qv_remove_reservation: " + std::string(reservation_rc(-19)) +
           "\nqvrmres: 2512-867 Unable to complete the request. qv_remove_reservation() returns " +
           std::string(reservation_rc(-19)) + ".\n",
       1},
  });
}

// Binding sends the id with unbind 0, unbinding sends an empty id with unbind 1, hence the two
// blanks after rid. With h1.7 before -R the option has no word left, which gives the missing-id
// message. Code -16 prints three lines: the library's error, the general line and the one for the
// operation.
TEST_F(ReservationCommandsTest, BindSendsTheStepsAndSaysWhatFailed) {
  runCases({
      {"qvbind",
       {"-R", "h1.1.r", "h1.7"},
       0,
       "request 126 rid h1.1.r steps [h1.7] unbind 0",
       "qvbind: Request to bind job steps to reservation h1.1.r has been sent to Qorvane.\n",
       0},
      {"qvbind",
       {"-r", "h1.7.0", "h1.8"},
       0,
       "request 126 rid  steps [h1.7.0 h1.8] unbind 1",
       "qvbind: Request to unbind job steps from their respective reservations has been sent to Qorvane.\n",
       0},
      {"qvbind", {"-q", "-r", "h1.7.0"}, 0, "request 126 rid  steps [h1.7.0] unbind 1", "", 0},
      {"qvbind", {"-r", "-R", "h1.1.r", "h1.7"}, 0, "", kBindUsage, 1},
      {"qvbind", {"h1.7"}, 0, "", kBindUsage, 1},
      {"qvbind",
       {"-R", "h1.1.r"},
       0,
       "",
       "qvbind: 2512-880 A list of job steps must be specified when binding to or unbinding from a reservation.\n" +
           kBindUsage,
       1},
      {"qvbind",
       {"h1.7", "-R"},
       0,
       "",
       "qvbind: 2512-881 The ID of an existing reservation must be provided when binding job steps to a "
       "reservation.\n" +
           kBindUsage,
       1},
      {"qvbind",
       {"-R", "h1.1.r", "h1.7"},
       -16,
       "request 126 rid h1.1.r steps [h1.7] unbind 0",
       "qv_bind: " + std::string(reservation_rc(-16)) +
           "\nqvbind: 2512-867 Unable to complete the request. qv_bind() returns " + std::string(reservation_rc(-16)) +
           ".\nqvbind: 2512-882 Bind request failed. The job steps are not bound to reservation h1.1.r.\n",
       1},
      {"qvbind",
       {"-r", "h1.7"},
       -16,
       "request 126 rid  steps [h1.7] unbind 1",
       "qv_bind: " + std::string(reservation_rc(-16)) +
           "\nqvbind: 2512-867 Unable to complete the request. qv_bind() returns " + std::string(reservation_rc(-16)) +
           ".\nqvbind: 2512-883 Unbind request failed. The job steps have not been unbound from their respective "
           "reservations.\n",
       1},
  });
}

// A central manager that does not answer: the request may have been carried out.
TEST_F(ReservationCommandsTest, NoAnswerPointsToTheQueryCommand) {
  // Nothing listens on either port, so the call ends with the communication code -5.
  scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), "");
  RunResult r = scratch_.run("qvrmres", {"-R", "h1.3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("qvrmres: 2512-874 qv_remove_reservation() returns " + std::string(reservation_rc(-5)) +
                       ". Please use qvqres to check whether the request has been granted.\n"),
            std::string::npos)
      << r.out;
  // The general failure line must be absent, as the outcome is unknown.
  EXPECT_EQ(r.out.find("2512-867"), std::string::npos);
  r = scratch_.run("qvbind", {"-R", "h1.1.r", "h1.7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("qvbind: 2512-874 qv_bind() returns " + std::string(reservation_rc(-5)) +
                       ". Please use qvq to check whether the request has been granted.\n"),
            std::string::npos)
      << r.out;
  // Nor may the command claim that the steps are not bound.
  EXPECT_EQ(r.out.find("2512-882"), std::string::npos);
}

// A missing file gives an empty string, which the caller has to check for before comparing.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/commands/lib/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// -H prints the golden help, -? the usage, -v the version line; all end with status 0 and
// send nothing.
TEST_F(ReservationCommandsTest, HelpUsageAndVersion) {
  struct Help {
    std::string program, usage, golden;
  } helps[] = {{"qvrmres", kRmresUsage, "qvrmres_help.txt"}, {"qvbind", kBindUsage, "qvbind_help.txt"}};
  for (const Help& h : helps) {
    SCOPED_TRACE(h.program);
    // Runs just to show that no request arrives; help, usage and version must end before work().
    ScriptedCm cm;
    scratch_.writeConfig(cm.port(), command_test::unusedPort(), "");
    RunResult r = scratch_.run(h.program, {"-H"});
    EXPECT_EQ(r.status, 0);
    const std::string want = golden(h.golden);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(r.out, want);
    r = scratch_.run(h.program, {"-?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, h.usage);
    r = scratch_.run(h.program, {"-v"});
    EXPECT_EQ(r.status, 0);
    // rfind from position 0 can match just at the start, so this checks that the line begins with
    // the program name.
    EXPECT_EQ(r.out.rfind(h.program + " ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("SLES  9.0"), std::string::npos) << r.out;
    EXPECT_TRUE(cm.records().empty());
  }
}

}  // namespace

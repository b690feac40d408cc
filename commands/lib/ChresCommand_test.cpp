// qvchres runs as a program against a scripted central manager that notes the change record
// it receives (kind:int:text:list per change) and answers a scripted code.
#include "commands/lib/ChresCommand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/base/timetext.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/parms/QvChangeReservationParms.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

// Stands in for the central manager: it answers one request at a time with the scripted code and
// keeps one text line per request. A change list with a shift of 30 minutes is kept as "request
// 124 id n1.3.r [1:1800::]", which the tests compare as plain text.
class ScriptedCm {
 public:
  // The handler captures this, so the object must stay where it was built for as long as daemon_
  // lives.
  ScriptedCm() : daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }) {}
  int port() const { return daemon_.port(); }
  // Hands out a copy made under the lock, so a caller can compare it while serve may still be
  // adding lines.
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
  }
  // Read when a request arrives, not when the object is built, so a test may set it after
  // construction as long as it does so before starting the command. 0 stands for an accepted
  // request.
  std::atomic<int> reply{0};

 private:
  bool serve(int word, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    // A request that cannot be decoded leaves no line and gets no answer.
    if (e == nullptr) return false;
    // Keeps the low 24 bits of the request word, which is the number that kReq expects.
    std::string line = "request " + std::to_string(word & 0xFFFFFF);
    // A request of another type is still noted, but with its number alone, so it cannot match an
    // expected change record.
    if (auto* p = dynamic_cast<QvChangeReservationParms*>(e.get())) {
      line += std::string(" id ") + p->reservationId.c_str();
      // The four arrays run in parallel: entry i of each belongs to change i. The unused text or
      // list stays visible as an empty field, so a value put in the wrong array shows up as a
      // mismatch.
      for (size_t i = 0; i < p->kinds.size(); i++)
        line += " [" + std::to_string(p->kinds[i]) + ":" + std::to_string(p->intValues[i]) + ":" +
                p->textValues[i].c_str() + ":" + p->listValues[i].c_str() + "]";
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // The line is stored before the answer goes out. Once the command has its answer and exits,
      // records() therefore already holds the request.
      records_.push_back(line);
    }
    s.skiprecord();
    s.encode();
    int r = reply.load();
    return s.route(r) && s.endofrecord(1);
  }

  std::mutex mu_;
  std::vector<std::string> records_;
  // Declared last so that it is built after, and destroyed before, the mutex, the lines and the
  // reply code that serve uses.
  ScriptedDaemon daemon_;
};

// Compared byte for byte with the command's output, so a change to the usage text of the command
// has to be made here as well.
const std::string kUsage =
    "Usage: qvchres { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ] [ -n [ + | - ] "
    "number_of_nodes | -h all | -h [ + | - ] hostlist | -j jobstep | -f job_command_file ] [ -U [ + | - ] userlist ] "
    "[ -G [ + | - ] grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ -u user ] [ -g group ] -R reservation }\n";

// A file that cannot be opened yields an empty string, so the comparison with real help text then
// fails instead of passing unnoticed.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/commands/lib/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One command line with all that it must cause: at most one request, the full output and the exit
// status.
struct Case {
  std::vector<std::string> args;
  int reply;           // what the central manager answers
  std::string record;  // what it received ("" = nothing)
  std::string out;     // the whole of standard output
  int status;
};

// GoogleTest builds a new fixture for each test, so scratch_ is not shared between tests. Within
// one runCases call the cases do share it, and the configuration is rewritten for each.
class ChresCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string line = "qvchres";
      for (const std::string& a : c.args) line += " " + a;
      SCOPED_TRACE(line);
      // A new manager per case starts with no records, so a request left from an earlier case
      // cannot satisfy this one.
      ScriptedCm cm;
      cm.reply = c.reply;
      ASSERT_GT(cm.port(), 0);
      // The port changes with each manager, so the configuration must be written again before the
      // command runs.
      scratch_.writeConfig(cm.port(), command_test::unusedPort(), "");
      RunResult r = scratch_.run("qvchres", c.args);
      EXPECT_EQ(c.status, r.status) << r.out << r.err;
      EXPECT_EQ(c.out, r.out) << r.err;
      // An empty record turns into an empty list, not a list with an empty line. A refused command
      // line must therefore send nothing, and a request sent twice also fails the comparison.
      std::vector<std::string> want;
      if (!c.record.empty()) want.push_back(c.record);
      EXPECT_EQ(want, cm.records());
    }
  }
  Scratch scratch_;
};

const std::string kSent = "qvchres: The request to change reservation n1.3.r has been sent to Qorvane.\n";
const std::string kReq = "request 124 id n1.3.r";

TEST_F(ChresCommandTest, EachOptionBecomesOneChangeOfItsType) {
  // The library turns the clock time into seconds; the command hands it the text with its blank.
  const time_t ten = cvt_dateTime_to_utc("10:00 ", "qvchres");
  // Stops here if the conversion gave no time, since the expected record below is built from this
  // value.
  ASSERT_GT(ten, 0);
  const std::string tenText = std::to_string(static_cast<long long>(ten));
  // Minutes arrive as seconds and the sign picks the kind: "-d 90" gives kind 2 with 90 * 60 =
  // 5400, "-d - 10" gives kind 3 with -600. A sign may stand alone or be joined to its value, and
  // entries keep the order of the command line.
  runCases({
      {{"-t", "+30", "-R", "n1.3.r"}, 0, kReq + " [1:1800::]", kSent, 0},
      {{"-t", "-", "30", "-R", "n1.3.r"}, 0, kReq + " [1:-1800::]", kSent, 0},
      {{"-t", "-30", "-R", "n1.3.r"}, 0, kReq + " [1:-1800::]", kSent, 0},
      {{"-t", "10:00", "-R", "n1.3.r"}, 0, kReq + " [0:" + tenText + "::]", kSent, 0},
      // The sign of -d stays with -d.
      {{"-d", "-", "10", "-n", "3", "-R", "n1.3.r"}, 0, kReq + " [3:-600::] [4:3::]", kSent, 0},
      {{"-d", "90", "-R", "n1.3.r"}, 0, kReq + " [2:5400::]", kSent, 0},
      {{"-n", "+", "2", "-R", "n1.3.r"}, 0, kReq + " [5:2::]", kSent, 0},
      {{"-n", "-1", "-R", "n1.3.r"}, 0, kReq + " [5:-1::]", kSent, 0},
      {{"-U", "-alice", "bob", "-R", "n1.3.r"}, 0, kReq + " [13:0::alice bob]", kSent, 0},
      {{"-U", "+", "carol", "-R", "n1.3.r"}, 0, kReq + " [12:0::carol]", kSent, 0},
      {{"-U", "ann", "-R", "n1.3.r"}, 0, kReq + " [11:0::ann]", kSent, 0},
      {{"-G", "+staff", "-R", "n1.3.r"}, 0, kReq + " [15:0::staff]", kSent, 0},
      {{"-G", "-", "staff", "ops", "-R", "n1.3.r"}, 0, kReq + " [16:0::staff ops]", kSent, 0},
      {{"-h", "all", "-R", "n1.3.r"}, 0, kReq + " [6:0::all]", kSent, 0},
      {{"-h", "+n2", "-R", "n1.3.r"}, 0, kReq + " [7:0::n2]", kSent, 0},
      {{"-h", "-", "n2", "-R", "n1.3.r"}, 0, kReq + " [8:0::n2]", kSent, 0},
      {{"-j", "n1.4.0", "-R", "n1.3.r"}, 0, kReq + " [9:0:n1.4.0:]", kSent, 0},
      {{"-s", "YES", "-i", "no", "-R", "n1.3.r"}, 0, kReq + " [17:1::] [18:0::]", kSent, 0},
      {{"-u", "bob", "-g", "staff", "-R", "n1.3.r"}, 0, kReq + " [19:0:bob:] [20:0:staff:]", kSent, 0},
      // Given twice, two entries; the last -R wins.
      {{"-d", "+5", "-d", "+5", "-R", "n1.9.r", "-R", "n1.3.r"}, 0, kReq + " [3:300::] [3:300::]", kSent, 0},
      {{"-q", "-d", "+5", "-R", "n1.3.r"}, 0, kReq + " [3:300::]", "", 0},
  });
}

// Each case expects an empty record, so the scripted reply plays no part. Naming a reservation
// without any change also prints the usage, but exits 0.
TEST_F(ChresCommandTest, BadCommandLinesAreRefusedBeforeAnythingIsSent) {
  const std::string noId = "qvchres: 2512-869 2512-869 Reservation ID is required.\n";
  runCases({
      {{"-n", "+", "2", "5", "-R", "n1.3.r"}, 0, "", kUsage, 1},
      {{"-h", "all", "x", "-R", "n1.3.r"}, 0, "", kUsage, 1},
      {{"-d", "ten", "-R", "n1.3.r"}, 0, "", kUsage, 1},
      {{"-t", "12/24", "10:00", "x", "-R", "n1.3.r"}, 0, "", kUsage, 1},
      {{"-s", "maybe", "-R", "n1.3.r"}, 0, "", kUsage, 1},
      {{"-i", "-R", "n1.3.r"},
       0,
       "",
       "qvchres: 2512-872 The argument for the -i option is missing or missing a blank.\n" + kUsage,
       1},
      {{"-R", "n1.3.r", "-U"},
       0,
       "",
       "qvchres: 2512-848 No userlist was specified. userlist is required with the -U option.\n" + kUsage,
       1},
      // A signed first word is a name to remove, whatever it looks like.
      {{"-U", "-R", "n1.3.r"}, 0, "", noId + kUsage, 1},
      {{"-t", "-R", "n1.3.r"},
       0,
       "",
       "qvchres: 2512-846 Time is not specified or the time format is not valid. The time should be specified using "
       "the format:  [mm/dd[/[cc]yy] ]HH:MM\n" +
           kUsage,
       1},
      {{"-n", "2", "-h", "n2", "-R", "n1.3.r"},
       0,
       "",
       "qvchres: 2512-039 The -h option is not compatible with any of the following options: -n, -j, -f.\n" + kUsage,
       1},
      {{"-R", "n1.3.r"}, 0, "", kUsage, 0},
      {{"-d", "5"}, 0, "", noId + kUsage, 1},
      {{"-x", "-R", "n1.3.r"}, 0, "", kUsage, 1},
  });
}

TEST_F(ChresCommandTest, MoreChangesThanTheListHoldsAreRefused) {
  // Tests both sides of the limit: 255 changes go out in a single request, 256 are refused with
  // the usage and nothing is sent.
  for (int n : {255, 256}) {
    std::vector<std::string> args;
    std::string record = kReq;
    for (int i = 0; i < n; i++) {
      // The same shift is repeated on purpose: entries are not merged, so n options must give n
      // entries of 60 seconds.
      args.insert(args.end(), {"-d", "+1"});
      record += " [3:60::]";
    }
    args.insert(args.end(), {"-R", "n1.3.r"});
    if (n == 255)
      runCases({{args, 0, record, kSent, 0}});
    else
      runCases({{args, 0, "", kUsage, 1}});
  }
}

TEST_F(ChresCommandTest, ARefusedRequestPrintsWhyAndExitsOne) {
  // The closing line is expected for each refusal, completed with the text that reservation_rc
  // gives for the code.
  const std::string unable = "qvchres: 2512-867 Unable to complete the request. qv_change_reservation() returns ";
  struct Refusal {
    int reply;
    std::string tail;  // after the rendered error
  } refusals[] = {
      {RESERVATION_REQUEST_DATA_NOT_VALID,
       kUsage + unable + reservation_rc(RESERVATION_REQUEST_DATA_NOT_VALID) + ".\n"},
      {RESERVATION_WRONG_STATE, unable + reservation_rc(RESERVATION_WRONG_STATE) + ".\n"},
      {RESERVATION_NO_PERMISSION, unable + reservation_rc(RESERVATION_NO_PERMISSION) + ".\n"},
  };
  for (const Refusal& k : refusals) {
    SCOPED_TRACE(k.reply);
    ScriptedCm cm;
    cm.reply = k.reply;
    scratch_.writeConfig(cm.port(), command_test::unusedPort(), "");
    // Also when quiet.
    RunResult r = scratch_.run("qvchres", {"-q", "-t", "+30", "-R", "n1.3.r"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Must hold before the subtraction below: with output shorter than the tail, the unsigned
    // difference would wrap and substr would throw.
    ASSERT_GE(r.out.size(), k.tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - k.tail.size()), k.tail) << r.out;
    // The rendered error comes first and names the code's text.
    EXPECT_NE(r.out.substr(0, r.out.size() - k.tail.size()).find(reservation_rc(k.reply)), std::string::npos) << r.out;
    // One request shows that the refusal came from the manager's answer and that the command did
    // not try again.
    EXPECT_EQ(cm.records().size(), 1u);
  }
  // No central manager: the command cannot tell whether the change was made.
  scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), "");
  // Nothing listens on either port now, so the message must leave the outcome open and point to
  // qvqres instead of reporting a refusal.
  RunResult r = scratch_.run("qvchres", {"-d", "+5", "-R", "n1.3.r"});
  EXPECT_EQ(r.status, 1);
  const std::string maybe = std::string("qvchres: 2512-874 qv_change_reservation() returns ") +
                            reservation_rc(RESERVATION_COMM_FAILED) +
                            ". Please use qvqres to check whether the request has been granted.\n";
  ASSERT_GE(r.out.size(), maybe.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - maybe.size()), maybe) << r.out;
}

TEST_F(ChresCommandTest, UsageHelpAndVersion) {
  // A manager is running although none is needed, so that the final check can show that these
  // options send nothing.
  ScriptedCm cm;
  scratch_.writeConfig(cm.port(), command_test::unusedPort(), "");
  RunResult u = scratch_.run("qvchres", {"-?"});
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.out, kUsage);
  RunResult h = scratch_.run("qvchres", {"-H"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, golden("qvchres_help.txt"));
  RunResult v = scratch_.run("qvchres", {"-v"});
  EXPECT_EQ(v.status, 0);
  // rfind with start position 0 can match just at the beginning, so this tests that the output
  // starts with the padded program name.
  EXPECT_EQ(v.out.rfind("qvchres          ", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("SLES  9.0"), std::string::npos) << v.out;
  // Checked after the three runs, so it covers all of them.
  EXPECT_TRUE(cm.records().empty());
}

}  // namespace

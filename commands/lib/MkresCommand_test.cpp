// qvmkres runs as a program against a scripted schedd that notes the request it receives and
// answers a scripted code (then the number and its host name).
#include "commands/lib/MkresCommand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/parms/QvMakeReservationParms.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

// Gives "[alice bob]" for two names and "[]" for none, so an empty list can be seen in the
// expected lines.
std::string joinList(const std::vector<string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + std::string(v[i].c_str());
  return out + "]";
}

// Stands in for the schedd: serve() turns each request into one line of text and keeps it with its
// start time, then sends the scripted answer. The test reads both lists through accessors that
// copy them under the lock, so a request being served can't change what it is looking at.
class ScriptedSchedd {
 public:
  ScriptedSchedd() : daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }) {}
  int port() const { return daemon_.port(); }
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
  }
  std::vector<int64_t> starts() {
    std::lock_guard<std::mutex> g(mu_);
    return starts_;
  }
  // Atomic because the test sets it while the daemon may already be serving.
  std::atomic<int> reply{0};

 private:
  // Keeps the order of the exchange: decode the request, note it, skip to the end of its record,
  // switch to encoding, answer. Noting comes before answering, so once the client has its answer
  // the line is already there.
  bool serve(int word, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    // A request that can't be decoded leaves no line, and the test then sees it as nothing sent.
    if (e == nullptr) return false;
    // Only the low 24 bits of the word go into the line; the expected lines show 123.
    std::string line = "request " + std::to_string(word & 0xFFFFFF);
    int64_t start = 0;
    // A request of another type still leaves its short line, with start time 0, and so can't pass
    // unnoticed.
    if (auto* p = dynamic_cast<QvMakeReservationParms*>(e.get())) {
      line += " type " + std::to_string(p->dataType) + " nodes " + std::to_string(p->nodeCount) + " hosts " +
              joinList(p->hosts) + " step " + std::string(p->stepId.c_str()) + " mode " + std::to_string(p->mode) +
              " users " + joinList(p->users) + " groups " + joinList(p->groups) + " group " +
              std::string(p->ownerGroup.c_str());
      // Kept out of the text because "10:00" becomes a different time on each day the test runs.
      start = p->startTime;
    }
    {
      // One lock covers both pushes, so entry i of one list belongs to entry i of the other. It is
      // released before the answer is sent.
      std::lock_guard<std::mutex> g(mu_);
      records_.push_back(line);
      starts_.push_back(start);
    }
    s.skiprecord();
    s.encode();
    int r = reply.load();
    // The code is a record by itself; the number and the host name follow in a second one.
    if (!s.route(r) || !s.endofrecord(1)) return false;
    // With the host "n1" this makes the id n1.17.r that kMade expects.
    int number = 17;
    string host = "n1";
    return s.route(number) && s.route(host) && s.endofrecord(1);
  }

  std::mutex mu_;
  std::vector<std::string> records_;
  std::vector<int64_t> starts_;
  // Declared last on purpose: the mutex and the lists exist before the daemon can call serve(),
  // and the daemon is destroyed before they are.
  ScriptedDaemon daemon_;
};

const std::string kUsage =
    "Usage: qvmkres { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes | -h hostlist | -h all | "
    "-j jobstep | -f job_command_file } [ -U userlist ] [ -G grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ "
    "-g group ] }\n";
const std::string kMade = "qvmkres: The reservation n1.17.r has been successfully made.\n";

// A file that can't be opened gives an empty string and no error, so the caller has to check for
// that.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/commands/lib/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Case {
  std::vector<std::string> args;
  int reply;
  std::string record;  // "" = nothing sent
  std::string out;
  int status;
};

class MkresCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  // The configuration is written anew for each run because each scripted schedd has its own port.
  // The other port is an unused one.
  RunResult run(ScriptedSchedd& schedd, const std::vector<std::string>& args) {
    scratch_.writeConfig(command_test::unusedPort(), schedd.port(), "");
    return scratch_.run("qvmkres", args);
  }
  Scratch scratch_;
};

// Covers the way from the options to the request. In the lines, -n gives type 4, -h type 6 and -j
// type 9; mode 1 comes from "-s YeS" and mode 2 from "-i yes". Error messages are expected on
// standard output together with the usage text.
TEST_F(MkresCommandTest, OptionsBecomeTheRequestOrAreRefused) {
  const std::vector<std::string> t = {"-t", "10:00", "-d", "30"};
  // Works on a copy of the valid start time and duration, so a row names only what it adds.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = t;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::string noTime =
      "qvmkres: 2512-846 Time is not specified or the time format is not valid. The time should be specified using "
      "the format:  [mm/dd[/[cc]yy] ]HH:MM.\n";
  const Case cases[] = {
      {with({"-n", "2"}), 0, "request 123 type 4 nodes 2 hosts [] step  mode 0 users [] groups [] group ", kMade, 0},
      {with({"-q", "-n", "2"}), 0, "request 123 type 4 nodes 2 hosts [] step  mode 0 users [] groups [] group ", "", 0},
      {with({"-h", "all", "x", "y"}), 0,
       "request 123 type 6 nodes 0 hosts [all] step  mode 0 users [] groups [] group ", kMade, 0},
      {with({"-j", "n1.3.0", "-s", "YeS", "-i", "no", "-U", "alice", "bob", "-G", "staff", "-g", "team"}), 0,
       "request 123 type 9 nodes 0 hosts [] step n1.3.0 mode 1 users [alice bob] groups [staff] group team", kMade, 0},
      {with({"-n", "1", "-i", "yes"}), 0, "request 123 type 4 nodes 1 hosts [] step  mode 2 users [] groups [] group ",
       kMade, 0},
      // Refusals before anything is sent.
      {{"-t", "12/24", "10:00", "x", "-d", "5", "-n", "1"}, 0, "", kUsage, 1},
      {{"-t", "-d", "5", "-n", "1"}, 0, "", noTime + kUsage, 1},
      {{"-d", "5", "-n", "1"}, 0, "", noTime + kUsage, 1},
      {{"-t", "10:00", "-d", "0", "-n", "1"},
       0,
       "",
       "qvmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n",
       1},
      {{"-t", "10:00", "-d", "ten", "-n", "1"}, 0, "", kUsage, 1},
      {{"-t", "10:00", "-n", "1"},
       0,
       "",
       "qvmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n" + kUsage,
       1},
      {with({"-n", "0"}), 0, "", "qvmkres: 2512-852 The minimum number of nodes that may be reserved is 1.\n", 1},
      {with({"-n", "1", "-h", "n2"}), 0, "",
       "qvmkres: 2512-039 The -h option is not compatible with any of the following options: -n, -j, -f.\n" + kUsage,
       1},
      {with({"-n", "1", "-n", "2"}), 0, "",
       "qvmkres: 2512-039 The -n option is not compatible with any of the following options: -h, -j, -f.\n" + kUsage,
       1},
      {with({"-s", "maybe", "-n", "1"}), 0, "", kUsage, 1},
      {with({"-h"}), 0, "",
       "qvmkres: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n" + kUsage, 1},
      {with({"-j"}), 0, "",
       "qvmkres: 2512-848 No jobstep was specified. A jobstep is required with the -j option.\n" + kUsage, 1},
      {with({}), 0, "",
       "qvmkres: 2512-875 The method for reserving nodes and the associated data must be specified using one of the "
       "following options: -j, -n, -h, -f.\n" +
           kUsage,
       1},
      {with({"-n", "1", "stray"}), 0, "", kUsage, 1},
      // Refused by the central manager: the rendered error, then 2512-876.
      {with({"-n", "3"}), RESERVATION_NOT_ENOUGH_NODES,
       "request 123 type 4 nodes 3 hosts [] step  mode 0 users [] groups [] group ",
       "qv_make_reservation: " + std::string(reservation_rc(RESERVATION_NOT_ENOUGH_NODES)) +
           "\nqvmkres: 2512-876 The reservation has not been created. qv_make_reservation() returns " +
           std::string(reservation_rc(RESERVATION_NOT_ENOUGH_NODES)) + ".\n",
       1},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    // A new schedd for each row, so its list holds that row's requests and no earlier ones.
    ScriptedSchedd schedd;
    schedd.reply = c.reply;
    RunResult r = run(schedd, c.args);
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    EXPECT_EQ(c.out, r.out) << r.err;
    // Comparing whole lists also catches a request sent twice, or one sent by a run that should
    // have been refused.
    std::vector<std::string> want;
    if (!c.record.empty()) want.push_back(c.record);
    EXPECT_EQ(want, schedd.records());
  }
}

// "12/24 10:00" is one start time, a day (or more) from "12/23 10:00" and not "10:00" alone.
TEST_F(MkresCommandTest, TwoTimeWordsAreOneStartTime) {
  ScriptedSchedd schedd;
  RunResult a = run(schedd, {"-t", "12/23", "10:00", "-d", "5", "-n", "1"});
  RunResult b = run(schedd, {"-t", "12/24", "10:00", "-d", "5", "-n", "1"});
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  std::vector<int64_t> s = schedd.starts();
  ASSERT_EQ(s.size(), 2u);
  // Both starts must fall on the same time of day, which shows that the second word was used. The
  // remainder is 0 for a gap of any number of whole days and for either sign.
  EXPECT_EQ((s[1] - s[0]) % 86400, 0) << s[0] << " " << s[1];
  // Fails if the date word was dropped, as both runs would then ask for the same 10:00.
  EXPECT_NE(s[1], s[0]);
}

TEST_F(MkresCommandTest, NoAnswerPointsToQvqres) {
  // Neither port has a listener, so the request gets no answer and the call returns -5.
  scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), "");
  RunResult r = scratch_.run("qvmkres", {"-t", "10:00", "-d", "5", "-n", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("qvmkres: 2512-874 qv_make_reservation() returns " + std::string(reservation_rc(-5)) +
                       ". Please use qvqres to check whether the request has been granted.\n"),
            std::string::npos)
      << r.out;
  // The flat "has not been created" message must not appear as well, since the outcome isn't
  // known.
  EXPECT_EQ(r.out.find("2512-876"), std::string::npos);
}

TEST_F(MkresCommandTest, HelpUsageAndVersion) {
  ScriptedSchedd schedd;
  RunResult r = run(schedd, {"-H"});
  EXPECT_EQ(r.status, 0);
  const std::string want = golden("qvmkres_help.txt");
  // Without this a missing file would be compared as empty text and the failure would point to the
  // help output.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(r.out, want);
  r = run(schedd, {"-?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  r = run(schedd, {"-v"});
  EXPECT_EQ(r.status, 0);
  // Only the start of the line is compared: rfind() with position 0 finds the text there or
  // nowhere. The rest depends on the build.
  EXPECT_EQ(r.out.rfind("qvmkres ", 0), 0u) << r.out;
  // None of the three information options may have reached the schedd.
  EXPECT_TRUE(schedd.records().empty());
}

}  // namespace

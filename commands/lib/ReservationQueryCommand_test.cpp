// qvqres: its list helpers, and the program against a scripted central manager that answers
// a fixture of three reservations (the listings in UTC).
#include "commands/lib/ReservationQueryCommand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "commands/lib/QueryTestPeers.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/Reservation.h"

namespace {

using command_test::currentUser;
using command_test::RunResult;
using command_test::Scratch;
using command_test::ScriptedQueryDaemon;

// Compared byte for byte, final newline included: -? must print exactly this, and most refusals
// must end with it. A change to the command's usage text has to be repeated here.
const std::string kUsage =
    "Usage: qvqres { -? | -H | -v | [ -l | -r ] [ -s ] [ [ -u userlist ] [ -g grouplist ] [ -h hostlist ] [ -b "
    "begin_time ] [ -e end_time ] | -R reservationlist ] }\n";

// A file that can't be opened gives an empty string rather than an error, so callers assert that
// the result is not empty before comparing with it. Without that check, a missing file would match
// a command that printed nothing.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/commands/lib/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The step rows fix that job and step are counted from the right: in "n1.a.b.17.0" the last two
// parts are 17 and 0, the host is n1.a.b, and only the host is cut, giving n1.17.0. Splitting at
// the first dot would fail that row.
TEST(ReservationListTest, ShortNamesOfNodesAndSteps) {
  struct Case {
    const char* name;
    int type;
    const char* shown;
  } cases[] = {
      {"n1.a.b", RES_LIST_NODES, "n1"},           {"n1", RES_LIST_NODES, "n1"},
      {"n1.a.b.17.0", RES_LIST_STEPS, "n1.17.0"}, {"n1.17.0", RES_LIST_STEPS, "n1.17.0"},
      {"n1.a.17", RES_LIST_STEPS, "n1.a.17"},  // host n1, job a, step 17
      {"17.0", RES_LIST_STEPS, "17.0"},        // no host: left whole
      {"n1.a.b", RES_LIST_USERS, "n1.a.b"},       {"n1.a.b", RES_LIST_GROUPS, "n1.a.b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.shown, chop_domain(c.name, c.type).c_str());
  }
}

// Both bounds are strict. With the end at 1600, a begin of 1599 shows the reservation and 1600
// does not; with the start at 1000, an end of 1001 shows it and 1000 does not. The window 500 to
// 900 passes the begin test (1600 > 500) but fails the end test, so both must hold.
TEST(ReservationListTest, TimeWindow) {
  // A reservation from 1000 lasting 10 minutes ends at 1600.
  struct Case {
    // Where a flag is false, the time beside it is only a filler and must not affect the result.
    bool hasBegin;
    int64_t begin;
    bool hasEnd;
    int64_t end;
    bool shown;
  } cases[] = {
      {false, 0, false, 0, true},    {true, 1200, false, 0, true},   // begins before, lasts past
      {true, 1599, false, 0, true},  {true, 1600, false, 0, false},  // ended at the begin time
      {true, 2000, false, 0, false}, {false, 0, true, 1001, true},
      {false, 0, true, 1000, false},  // starts exactly at the end time
      {true, 500, true, 900, false}, {true, 500, true, 1200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hasBegin << " " << c.begin << " " << c.hasEnd << " " << c.end);
    EXPECT_EQ(c.shown, reservationInWindow(1000, 10, c.hasBegin, c.begin, c.hasEnd, c.end));
  }
}

// 2027-01-15 08:00 UTC.
constexpr int64_t kStart = 1800000000;

// Hands back a reservation on which one reference tagged "test" is already held; the caller has to
// drop it with the same tag, as TearDown does.
Reservation* newReservation(const char* host, int number, const char* owner, const char* group, int64_t start,
                            int64_t minutes, int state, int mode) {
  Reservation* r = new Reservation();
  r->get_ref("test");
  r->setId(host, number);
  r->setOwner(owner);
  r->setGroup(group);
  r->setReservationStartTime(start);
  // The setter is given seconds, while the parameter is in minutes as in reservationInWindow: 60
  // becomes 3600 and 1440 becomes 86400.
  r->setReservationDuration(minutes * 60);
  r->setReservationStatus(state);
  r->setMode(mode);
  return r;
}

class ReservationQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    // The only reservation with steps, users, groups and a modification record. Its dotted machine
    // and step names give -s something to shorten.
    Reservation* a =
        newReservation("n1.a.b", 1, "qvtest", "chem", kStart, 60, Reservation::WAITING, Reservation::SHARED);
    a->setCreationTime(kStart - 10000);
    a->reservationLastModifiedBy("alice");
    a->setReservationModificationTime(kStart - 5000);
    a->addMachine("n1.a.b");
    a->addMachine("n2.a.b");
    a->bind_step("n1.a.b.17.0");
    a->bind_step("n1.a.b.18.1");
    a->changeUsers({"bob", "carol"});
    a->changeGroups({"phys"});
    // Starts at 09:00, the very second the first one ends, so a window edge at 09:00 tests both
    // strict bounds at once. Its id is 44 characters long, against a heading of 66 columns.
    Reservation* b = newReservation("averyveryverylongscheddname.example.com", 12, "averylongowner", "bio",
                                    kStart + 3600, 1440, Reservation::ACTIVE_SHARED, Reservation::REMOVE_ON_IDLE);
    b->setCreationTime(kStart - 20000);
    b->addMachine("n3.a.b");
    // Lies wholly in the past: it starts 40 days before kStart, on 6 December 2026, and lasts five
    // minutes.
    Reservation* c =
        newReservation("n2", 7, "qvtest2", "chem", kStart - 86400 * 40, 5, Reservation::COMPLETE, Reservation::DEFAULT);
    c->setCreationTime(kStart - 86400 * 41);
    for (const char* n : {"n1", "n2", "n3", "n4"}) c->addMachine(n);
    // The order matters: the expected id lists in TimeWindowOptions are compared in this sequence.
    fixture_ = {a, b, c};
  }
  void TearDown() override {
    // Balances the get_ref in newReservation. The vector holds plain pointers and releases nothing
    // by itself.
    for (Reservation* r : fixture_) r->rel_ref("test");
  }
  // Runs qvqres against a central manager that answers the fixture.
  RunResult run(const std::vector<std::string>& args, std::vector<std::string>* requests = nullptr) {
    // A new daemon for each run, so the recorded requests belong to this run alone.
    ScriptedQueryDaemon cm;
    cm.answerReservations(fixture_);
    // Has to precede the run and be redone each time, because the port belongs to the daemon just
    // created. The second port is one that nothing is using.
    scratch_.writeConfig(cm.port(), command_test::unusedPort(), currentUser());
    RunResult r = scratch_.run("qvqres", args);
    // Replaces whatever the caller's vector held from an earlier run.
    if (requests != nullptr) *requests = cm.requests();
    return r;
  }
  std::vector<Reservation*> fixture_;
  Scratch scratch_;
};

TEST_F(ReservationQueryTest, StandardListing) {
  std::vector<std::string> requests;
  RunResult r = run({}, &requests);
  EXPECT_EQ(0, r.status) << r.err;
  const std::string want = golden("qvqres_standard.txt");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want, r.out);
  // The heading and the hyphen line are both 66 columns.
  std::istringstream lines(r.out);
  std::string heading, hyphens;
  std::getline(lines, heading);
  std::getline(lines, hyphens);
  EXPECT_EQ(66u, heading.size());
  EXPECT_EQ(66u, hyphens.size());
  // With no selection the request carries flags 1. Comparing the whole vector also proves that
  // exactly one request was sent.
  EXPECT_EQ(std::vector<std::string>{"request 127 flags 1 by " + currentUser()}, requests);
}

TEST_F(ReservationQueryTest, LongAndRawListings) {
  struct Case {
    std::vector<std::string> args;
    const char* golden;
  } cases[] = {
      {{"-l"}, "qvqres_long.txt"},
      {{"-l", "-s"}, "qvqres_long_short_names.txt"},
      {{"-r"}, "qvqres_raw.txt"},
      {{"-s", "-r"}, "qvqres_raw_short_names.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    RunResult r = run(c.args);
    EXPECT_EQ(0, r.status) << r.err;
    const std::string want = golden(c.golden);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(want, r.out);
  }
}

// Which fixture reservations each window shows, in the standard and the long listing.
TEST_F(ReservationQueryTest, TimeWindowOptions) {
  // The second row passes date and time as one argument, the others as two, so both spellings must
  // parse. At "-b 09:00" the first reservation has just ended and drops out; at "-e 09:00" the
  // second is just starting and drops out.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // the ids of the long listing
  } cases[] = {
      // n1.a.b.1.r runs 08:00-09:00, the long one from 09:00 for a day, n2.7.r ended in December.
      {{"-b", "01/15/2027", "08:30"}, {"n1.a.b.1.r", "averyveryverylongscheddname.example.com.12.r"}},
      {{"-b", "01/15/2027 09:00"}, {"averyveryverylongscheddname.example.com.12.r"}},
      {{"-e", "01/15/2027", "09:00"}, {"n1.a.b.1.r", "n2.7.r"}},
      {{"-b", "01/15/2027", "08:00", "-e", "01/15/2027", "08:59"}, {"n1.a.b.1.r"}},
      {{"-b", "01/01/2020", "00:00", "-e", "01/01/2021", "00:00"}, {}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    std::vector<std::string> args = c.args;
    // Added to a copy, since c.args is needed again below without -l. It also puts an option
    // straight after the time words, which must end them.
    args.push_back("-l");
    RunResult r = run(args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    std::vector<std::string> ids;
    std::istringstream lines(r.out);
    // The label is 15 spaces plus "ID: ", 19 characters, hence substr(19). rfind with position 0
    // matches only at the start of a line.
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("               ID: ", 0) == 0) ids.push_back(line.substr(19));
    EXPECT_EQ(c.shown, ids) << r.out;
    RunResult s = run(c.args);
    EXPECT_EQ(0, s.status);
    // One line a reservation plus the two heading lines; the window that matches nothing still
    // gives 2.
    EXPECT_EQ(c.shown.size() + 2, static_cast<size_t>(std::count(s.out.begin(), s.out.end(), '\n'))) << s.out;
  }
}

// The selections each reach the central manager in one request.
TEST_F(ReservationQueryTest, SelectionsAreSent) {
  // Selections add up: 8 for users and 16 for groups make 24 together. An id given as h1.5 is sent
  // as h1.5.r, while h2.6.r stays as it is; -l and -s leave the request unchanged.
  struct Case {
    std::vector<std::string> args;
    std::string request;  // after "request 127 "
  } cases[] = {
      {{"-u", "alice", "bob"}, "flags 8 users [alice bob]"},
      {{"-g", "chem"}, "flags 16 groups [chem]"},
      {{"-u", "alice", "-g", "chem", "phys"}, "flags 24 users [alice] groups [chem phys]"},
      {{"-R", "h1.5", "h2.6.r", "-l"}, "flags 2048 reservations [h1.5.r h2.6.r]"},
      {{"-s", "-R", "h1.5"}, "flags 2048 reservations [h1.5.r]"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    std::vector<std::string> requests;
    RunResult r = run(c.args, &requests);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(std::vector<std::string>{"request 127 " + c.request + " by " + currentUser()}, requests);
  }
  // A host list is sent normalised; the request names it.
  std::vector<std::string> requests;
  RunResult r = run({"-h", "127.0.0.1"}, &requests);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  ASSERT_EQ(1u, requests.size());
  // Only the text up to the bracket is compared, because the normalised host name depends on the
  // machine running the test.
  EXPECT_EQ(0u, requests[0].rfind("request 127 flags 64 hosts [", 0)) << requests[0];
}

// Refusals: the message (and the usage where it goes with it), status 1, nothing asked.
TEST_F(ReservationQueryTest, OptionErrors) {
  const std::string badTime =
      "qvqres: 2512-846 Time is not specified or the time format is not valid. The time should be specified using "
      "the format:  [mm/dd[/[cc]yy] ]HH:MM\n" +
      kUsage;
  // In the -l and -r conflict the message names the later option first. An option directly after
  // -u counts as a missing list, and a third word after -b's date and time brings the usage alone.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-l", "-r"}, "qvqres: 2512-038 The -r option and the -l option are not compatible.\n" + kUsage},
      {{"-r", "-l"}, "qvqres: 2512-038 The -l option and the -r option are not compatible.\n" + kUsage},
      {{"-u"}, "qvqres: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + kUsage},
      {{"-u", "-l"},
       "qvqres: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + kUsage},
      {{"-g"}, "qvqres: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n" + kUsage},
      {{"-h"}, "qvqres: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n" + kUsage},
      {{"-R"},
       "qvqres: 2512-848 No reservationlist was specified. A reservationlist is required with the -R option.\n" +
           kUsage},
      {{"-b"}, badTime},
      {{"-e"}, badTime},
      {{"-b", "25:99"}, badTime},
      {{"-e", "13/45", "10:00"}, badTime},
      {{"-b", "01/15/2027", "08:30", "x"}, kUsage},
      {{"-R", "h1.5", "-b", "10:00"},
       "qvqres: 2512-039 The -R option is not compatible with any of the following options: -u, -g, -h, -b, -e.\n" +
           kUsage},
      {{"-u", "alice", "-R", "h1.5"},
       "qvqres: 2512-039 The -R option is not compatible with any of the following options: -u, -g, -h, -b, -e.\n" +
           kUsage},
      {{"-R", "h1.x"},
       "qvqres: 2512-870 Encountered one or more errors while processing the list of reservation "
       "IDs.\n"},
      {{"-u", "caf\xc3\xa9"},
       "qvqres: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
       "Exiting.\n"},
      {{"word"}, kUsage},
      {{"-x"}, kUsage},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    std::vector<std::string> requests;
    RunResult r = run(c.args, &requests);
    EXPECT_EQ(1, r.status) << r.err;
    // Refusals are expected on standard output; r.err is printed only to help explain a failure.
    EXPECT_EQ(c.out, r.out) << r.err;
    EXPECT_TRUE(requests.empty());
  }
}

TEST_F(ReservationQueryTest, HelpUsageAndVersion) {
  std::vector<std::string> requests;
  RunResult r = run({"-H"}, &requests);
  EXPECT_EQ(0, r.status);
  const std::string want = golden("qvqres_help.txt");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want, r.out);
  r = run({"-?"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kUsage, r.out);
  r = run({"-v"}, &requests);
  EXPECT_EQ(0, r.status);
  // Only the padded program name and the platform text are checked, so the rest of the version
  // output may vary.
  EXPECT_EQ(0u, r.out.rfind("qvqres           ", 0)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("SLES  9.0  "));
  EXPECT_TRUE(requests.empty());
}

TEST_F(ReservationQueryTest, NothingToReportNoAnswerAndNoConfiguration) {
  // Set up by hand because run() always answers with the three fixture reservations. An empty
  // answer is a success: one message and status 0.
  ScriptedQueryDaemon empty;
  empty.answerReservations({});
  scratch_.writeConfig(empty.port(), command_test::unusedPort(), currentUser());
  RunResult r = scratch_.run("qvqres", {});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("qvqres: There is currently no reservation status to report.\n", r.out);

  // Points the configuration at ports where nothing listens, so the daemon above is no longer
  // reached and the command has to report the failure with status 1.
  scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), currentUser());
  r = scratch_.run("qvqres", {"-l"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "qvqres: 2512-301 An error occurred while receiving data from the Qorva_negotiator daemon on host "
      "127.0.0.1.\n",
      r.out);
  EXPECT_EQ("", r.err);

  // Even the options that only print text need the configuration and fail without it.
  for (const char* option : {"-v", "-?", "-H", "-l"}) {
    SCOPED_TRACE(option);
    r = scratch_.run("qvqres", {option}, "", scratch_.path("no_such_config"));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("qvqres: 2512-023 Could not obtain configuration data.\n")) << r.out;
  }
}

}  // namespace

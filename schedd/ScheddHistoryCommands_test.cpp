// GetHistory (49) and the accounting switches (113, 145), run by their command drivers on
// one end of a socket pair whose identity and protocol version the test sets; the other end
// plays the collector or the control client.
#include "schedd/ScheddHistoryCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "qvapi/element/SimpleElements.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "schedd/ScheddHistory.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// The schedd's end of one connection and the peer's.
struct Connection {
  // The serving thread uses the schedd end through this object, so the thread must be joined
  // before the Connection goes out of scope. Resetting peer is how a test closes the other end.
  std::unique_ptr<NetStream> schedd, peer;
  // local: the name of the schedd's own machine (the peer is "alpha"), null for none.
  Connection(bool admin, int version, const char* local = nullptr) {
    UnixSocket *a, *b;
    EXPECT_EQ(UnixSocket::socketpair(&a, &b), 0);
    schedd = std::make_unique<NetStream>(a, true, QvStream::DECODE);
    peer = std::make_unique<NetStream>(b, true, QvStream::ENCODE);
    // Bounds the waits on both ends, so a missing answer fails the test instead of hanging it.
    schedd->setTimeoutMs(5000);
    peer->setTimeoutMs(5000);
    auto policy = std::make_shared<SecurityPolicy>();
    string me = userNameOf(getuid());
    // The connection's identity is the user running the test; listing that user or a different
    // name is what makes the sender an administrator or not.
    policy->administrators = {admin ? me : string("someoneelse")};
    // With local "alpha" the peer is on the schedd's own machine and runs under the daemons'
    // account, so it passes as the local master; with "beta" the account still matches but the
    // machine does not.
    if (local != nullptr) {
      policy->localMachine = local;
      policy->adminUid = getuid();  // the test's user is the daemons' account
    }
    PeerMachine m;
    m.name = "alpha";
    m.index = 0;
    schedd->setIdentity(std::make_shared<Identity>(getuid(), getgid(), m, "127.0.0.1", Transport::Unix, policy));
    schedd->setPeerVersion(version);
  }
  // Runs the command of driver on the schedd's end on a thread of its own.
  template <class CMD>
  std::thread serve() {
    return std::thread([this] { CommandDriver<CMD>::run(*schedd, nullptr, nullptr); });
  }
};

// Gives each test both switches on and history files in a scratch directory. ScheddHistory is a
// single instance shared by all tests, so its state has to be set again by SetUp() rather than
// assumed.
class ScheddHistoryCommandsTest : public ::testing::Test {
 protected:
  // Also called from inside tests, to remake the file objects and turn both switches on again
  // between cases. The mail hooks are left empty.
  void SetUp() override {
    ScheddHistory::Settings s;
    s.flags = ScheddHistory::JOBS | ScheddHistory::RESERVATIONS;
    s.jobPath = (dir_ / "history").c_str();
    s.reservationPath = (dir_ / "res_history").c_str();
    ScheddHistory::instance().configure(s, ScheddHistory::MailHooks{});
  }
  // The instance outlives the fixture; dropping the file objects keeps it from holding on to files
  // of this test's directory. The switches keep their values until the next SetUp().
  void TearDown() override { ScheddHistory::instance().closeAll(); }
  // Writes jobs 1 to n and gives up the test's reference to each one after its append. With n = 0
  // the file stays as SetUp() left it.
  void addJobs(int n) {
    for (int i = 1; i <= n; i++) {
      QmJob* j = makeJob(i, {{STATE_COMPLETED}});
      ASSERT_EQ(ScheddHistory::instance().appendJob(j), 1);
      j->rel_ref("test");
    }
  }
  ScratchDir dir_;
  LogCapture log_;
};

// Plays the collector through a whole fetch and checks the size, the bytes, and whether the file
// is emptied afterwards.
TEST_F(ScheddHistoryCommandsTest, GetHistorySendsTheFileAndEmptiesItByTheVersionsAckRule) {
  // An ack of -2 in the table means the peer neither answers nor closes: the schedd must empty the
  // file without waiting, as for versions 70 and 6.
  struct Case {
    const char* what;
    int version;
    bool sendsSelector;  // the peer is above version 89
    int ack;             // -1: the peer closes instead of answering
    bool emptied;
  } cases[] = {
      {"ack 1 empties", 332, true, 1, true},
      {"ack 0 keeps", 332, true, 0, false},
      {"a close keeps", 332, true, -1, false},
      {"version 69 waits for the ack", 69, false, 0, false},
      {"version 71 waits for the ack", 71, false, 1, true},
      {"version 70 is not waited for", 70, false, -2, true},
      {"version 6 is not waited for", 6, false, -2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old objects are dropped before the unlink and remade after it, so that each case starts
    // from a new file holding just its two jobs and not the job 9 appended by the case before.
    ScheddHistory::instance().closeAll();
    unlink((dir_ / "history").c_str());
    SetUp();
    addJobs(2);
    // Size and text are taken before the request, since a successful fetch may empty the file.
    struct stat before {};
    ASSERT_EQ(stat((dir_ / "history").c_str(), &before), 0);
    const std::string content = fileText(dir_ / "history");

    Connection conn(true, c.version);
    std::thread t = conn.serve<GetHistoryInboundTransaction>();
    NetStream& p = *conn.peer;
    // Peers up to version 89 send no selector: the request is the transaction alone.
    if (c.sendsSelector) {
      p.encode();
      int selector = 0;
      p.route(selector);
      p.endofrecord(1);
    }
    int size = 0;
    ASSERT_TRUE(recv_ack(p, size));
    EXPECT_EQ(size, static_cast<int>(before.st_size));
    string why;
    EXPECT_EQ(NetFile::receive(p, (dir_ / "got").c_str(), 0600, &why), before.st_size) << why.c_str();
    EXPECT_EQ(fileText(dir_ / "got"), content) << "the file's bytes, as they were";
    if (c.ack >= 0) {
      send_ack(p, c.ack);
    } else if (c.ack == -1) {
      // Closing makes the schedd's recv_ack() fail, so truncate stays 0 and the file is kept.
      conn.peer.reset();
    }
    // The file is emptied on the serving thread after the ack arrives, so its size may be checked
    // only after the join.
    t.join();
    struct stat after {};
    ASSERT_EQ(stat((dir_ / "history").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, c.emptied ? 0 : before.st_size);
    // The lock was released: another job can be written.
    QmJob* j = makeJob(9, {{STATE_COMPLETED}});
    EXPECT_EQ(ScheddHistory::instance().appendJob(j), 1);
    j->rel_ref("test");
  }
  // One line for version 70 and one for version 6; the log is captured over all the cases.
  EXPECT_EQ(log_.count("GET_HISTORY: Old Method "), 2);
}

// Covers the three negative answers, -3, -2 and -1, and that none of them changes the job file or
// leaves it locked.
TEST_F(ScheddHistoryCommandsTest, GetHistoryAnswersWhatItCannotSendWithANegativeSize) {
  struct Case {
    const char* what;
    bool admin;
    int jobs;
    bool reservations;  // selector 1
    bool noObject;
    int answer;
    const char* line;
  } cases[] = {
      {"not an administrator", false, 2, false, false, -3, "GET_HISTORY: Username failed to match admin names."},
      {"empty file", true, 0, false, false, -1, "GET_HISTORY: History file has a length of 0, file not sent."},
      {"no object", true, 0, false, true, -2, "GET_HISTORY:  No history file available. "},
      {"reservation file empty", true, 2, true, false, -1, "GET_HISTORY(RES): get reservation history file."},
  };
  // The last case has two jobs in the job file and still expects -1: selector 1 must lead to the
  // reservation file, which is empty here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScheddHistory::instance().closeAll();
    unlink((dir_ / "history").c_str());
    SetUp();
    addJobs(c.jobs);
    // Only the objects go; the file itself stays on disk. The schedd must answer -2 from the
    // missing object, not from a look at the path.
    if (c.noObject) ScheddHistory::instance().closeAll();
    struct stat before {};
    stat((dir_ / "history").c_str(), &before);
    // The log gathers lines over the cases, so the check below is for one more than this count.
    int lines = log_.count(c.line);

    Connection conn(c.admin, 332);
    std::thread t = conn.serve<GetHistoryInboundTransaction>();
    NetStream& p = *conn.peer;
    p.encode();
    int selector = c.reservations ? 1 : 0;
    p.route(selector);
    p.endofrecord(1);
    int size = 0;
    ASSERT_TRUE(recv_ack(p, size));
    EXPECT_EQ(size, c.answer);
    t.join();
    EXPECT_EQ(log_.count(c.line), lines + 1);
    struct stat after {};
    stat((dir_ / "history").c_str(), &after);
    EXPECT_EQ(after.st_size, before.st_size) << "untouched";
    // Without a file object appendJob() returns 0, so the lock can't be tested this way in that
    // case.
    if (!c.noObject) {
      // Not left locked: an append goes through.
      QmJob* j = makeJob(9, {{STATE_COMPLETED}});
      EXPECT_EQ(ScheddHistory::instance().appendJob(j), 1);
      j->rel_ref("test");
    }
  }
}

// The cases run in order on the same switches, with no SetUp() between them, so each expected
// state includes what earlier rows left. Reservation accounting, turned off by the local master's
// row, is still off in the two rows after it. Moving or adding a row can change the expectations
// of those that follow.
TEST_F(ScheddHistoryCommandsTest, AccountingSwitchesFollowAnAdministratorsIntegerElement) {
  struct Case {
    const char* what;
    bool reservations;
    bool admin;
    const char* local;  // the schedd's machine; the peer's is "alpha"
    Element* value;     // null: the peer sends nothing and closes
    int answer;         // 0: none expected
    bool jobsAfter, reservationsAfter;
    const char* line;
  } cases[] = {
      {"disable", false, true, nullptr, new IntegerElement(0), 1, false, true,
       "Request received to disable accounting"},
      {"resume", false, true, nullptr, new IntegerElement(1), 1, true, true, "Request received to resume accounting"},
      {"not an integer", false, true, nullptr, new StringElement(string("0")), 1, true, true, nullptr},
      {"not an administrator", false, false, nullptr, new IntegerElement(0), -3, true, true, nullptr},
      {"this machine's master", false, false, "alpha", new IntegerElement(0), 1, false, true,
       "Request received to disable accounting"},
      {"this machine's master resumes", false, false, "alpha", new IntegerElement(1), 1, true, true,
       "Request received to resume accounting"},
      {"a daemon of another machine", false, false, "beta", new IntegerElement(0), -3, true, true, nullptr},
      {"reservation disable", true, true, nullptr, new IntegerElement(0), 1, true, false,
       "Request received to disable reservation accounting"},
      {"reservation resume", true, true, nullptr, new IntegerElement(5), 1, true, true,
       "Request received to resume reservation accounting"},
      {"this machine's master, reservations", true, false, "alpha", new IntegerElement(0), 1, true, false,
       "Request received to disable reservation accounting"},
      {"a daemon of another machine, reservations", true, false, "beta", new IntegerElement(0), -3, true, false,
       nullptr},
      {"no element", false, true, nullptr, nullptr, 0, true, false,
       "Error routing control value for ControlAccountingCommand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A row without a line has nothing to look for in the log; only its answer and the switches
    // are checked.
    int lines = c.line ? log_.count(c.line) : 0;
    Connection conn(c.admin, 332, c.local);
    std::thread t =
        c.reservations ? conn.serve<ControlReservationAccountingCommand>() : conn.serve<ControlAccountingCommand>();
    NetStream& p = *conn.peer;
    if (c.value != nullptr) {
      p.encode();
      Element* e = c.value;
      ASSERT_TRUE(p.route(e));
      p.endofrecord(1);
      // The table's elements are made with new, and each is freed here by the one case that sends
      // it.
      delete c.value;
      int answer = 0;
      ASSERT_TRUE(recv_ack(p, answer));
      EXPECT_EQ(answer, c.answer);
    } else {
      // Nothing was sent, so the schedd's decode of the element fails: it logs the error, sends no
      // answer and leaves the switches alone.
      conn.peer.reset();
    }
    t.join();
    // Both switches are compared in each case, so a command that set the other one would be
    // noticed.
    EXPECT_EQ(ScheddHistory::instance().jobAccounting(), c.jobsAfter);
    EXPECT_EQ(ScheddHistory::instance().reservationAccounting(), c.reservationsAfter);
    if (c.line) {
      EXPECT_EQ(log_.count(c.line), lines + 1);
    }
  }
}

// Each switch acts on its own records only: 113 on the job records (bit 0), 145 on the
// reservation records (bit 3).
TEST_F(ScheddHistoryCommandsTest, EachSwitchStopsAndResumesItsOwnRecords) {
  // The rows build on each other from both switches on: after the first only jobs are written,
  // after the second neither, after the third only reservations, after the fourth both. The 5
  // shows that a non-zero value other than 1 also turns accounting on.
  struct Case {
    const char* what;
    bool reservations;  // 145, else 113
    int value;
    bool jobWritten, reservationWritten;
  } cases[] = {
      {"145 with 0 stops the reservation records", true, 0, true, false},
      {"113 with 0 stops the job records only", false, 0, false, false},
      {"145 with 5 resumes the reservation records", true, 5, false, true},
      {"113 with 1 resumes the job records", false, 1, true, true},
  };
  // One reservation serves all four cases, so its reference is given up only after the loop.
  Reservation* r = makeReservation(7);
  const std::string resPath = dir_ / "res_history";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn(true, 332);
    std::thread t =
        c.reservations ? conn.serve<ControlReservationAccountingCommand>() : conn.serve<ControlAccountingCommand>();
    NetStream& p = *conn.peer;
    p.encode();
    Element* e = new IntegerElement(c.value);
    ASSERT_TRUE(p.route(e));
    p.endofrecord(1);
    delete e;
    int answer = 0;
    ASSERT_TRUE(recv_ack(p, answer));
    EXPECT_EQ(answer, 1);
    t.join();

    // Read after the switch has been set and before the appends, so a difference comes from this
    // case's two records alone.
    const std::string jobsBefore = fileText(dir_ / "history"), resBefore = fileText(resPath);
    QmJob* j = makeJob(30, {{STATE_COMPLETED}});
    // A 0 means the append had nothing to do because the accounting is off; a failed write would
    // give -1 and fail the check.
    EXPECT_EQ(ScheddHistory::instance().appendJob(j), c.jobWritten ? 1 : 0);
    j->rel_ref("test");
    EXPECT_EQ(ScheddHistory::instance().appendReservation(r), c.reservationWritten ? 1 : 0);
    EXPECT_EQ(fileText(dir_ / "history").size() > jobsBefore.size(), c.jobWritten);
    // The reservation file must grow by exactly the history text, or not at all; for the job file
    // above, growth alone is checked.
    EXPECT_EQ(fileText(resPath), resBefore + (c.reservationWritten ? std::string(r->getHistory().c_str()) : ""));
  }
  r->rel_ref("test");
}

}  // namespace

namespace {

// A cluster configured for the DCE or HXSEC administrator check, which this system does not
// have, refuses every sender of 49, 113 and 145, even an administrator of the list: -3, the
// refusal logged, the file neither sent nor locked, the accounting switches unchanged. A
// configuration without a security service lets the same administrator through.
TEST_F(ScheddHistoryCommandsTest, ASecurityServiceInTheConfigurationRefusesEveryAdministrator) {
  // The last two rows are the counterpart: the same sender must pass when DCE is explicitly off or
  // no service is named, so a refusal in the other rows comes from the configuration.
  struct Case {
    const char* what;
    const char* config;
    bool refused;
  } cases[] = {
      {"HXSEC", "SECURITY_MECHANISM = HXSEC\n", true},
      {"hxsec in lower case", "SECURITY_MECHANISM = hxsec\n", true},
      {"the DCE mechanism", "SECURITY_MECHANISM = Dce\n", true},
      {"DCE enabled", "DCE_ENABLEMENT = yes\n", true},
      {"DCE disabled", "DCE_ENABLEMENT = false\n", false},
      {"no security service", "# nothing\n", false},
  };
  // Leaves out the function name the log line starts with, so that one text counts the refusals of
  // all three commands.
  const char* refusal = "the DCE or HXSEC administrator check is not available; the request is refused";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to be loaded before a command is served, because the check looks the parameters up when
    // the request comes in.
    ConfigInForce config(c.config);
    ASSERT_TRUE(config.loaded());
    ScheddHistory::instance().closeAll();
    unlink((dir_ / "history").c_str());
    // Besides remaking the files, this turns both switches on again, which a case that was let
    // through has turned off.
    SetUp();
    addJobs(2);
    const std::string content = fileText(dir_ / "history");
    const int refusals = log_.count(refusal);

    {
      Connection conn(true, 332);
      std::thread t = conn.serve<GetHistoryInboundTransaction>();
      NetStream& p = *conn.peer;
      p.encode();
      int selector = 0;
      p.route(selector);
      p.endofrecord(1);
      int size = 0;
      ASSERT_TRUE(recv_ack(p, size));
      // After a -3 no file follows, so the refused branch must not try to receive one or send an
      // ack.
      if (c.refused) {
        EXPECT_EQ(size, -3);
      } else {
        EXPECT_EQ(size, static_cast<int>(content.size()));
        string why;
        EXPECT_EQ(NetFile::receive(p, (dir_ / "got").c_str(), 0600, &why), static_cast<int64_t>(content.size()));
        send_ack(p, 0);  // keep the file
      }
      t.join();
    }
    // Holds in both branches: a refused fetch does not touch the file, and an accepted one is
    // acked with 0.
    EXPECT_EQ(fileText(dir_ / "history"), content);
    // Not left locked: another job is written.
    QmJob* j = makeJob(9, {{STATE_COMPLETED}});
    EXPECT_EQ(ScheddHistory::instance().appendJob(j), 1);
    j->rel_ref("test");

    // Sends "off" to both commands, so a request wrongly let through would show as a changed
    // switch.
    for (bool reservations : {false, true}) {
      Connection conn(true, 332);
      std::thread t =
          reservations ? conn.serve<ControlReservationAccountingCommand>() : conn.serve<ControlAccountingCommand>();
      NetStream& p = *conn.peer;
      p.encode();
      Element* off = new IntegerElement(0);
      ASSERT_TRUE(p.route(off));
      p.endofrecord(1);
      delete off;
      int answer = 0;
      ASSERT_TRUE(recv_ack(p, answer));
      t.join();
      EXPECT_EQ(answer, c.refused ? -3 : 1);
      const bool on =
          reservations ? ScheddHistory::instance().reservationAccounting() : ScheddHistory::instance().jobAccounting();
      // The switch was on before, so it is still on exactly when the request was refused: HXSEC
      // gives -3 and on, no service gives 1 and off.
      EXPECT_EQ(on, c.refused) << (reservations ? "145" : "113");
    }
    // Three refusals in a refused case: one for the fetch and one for each of the two control
    // commands.
    EXPECT_EQ(log_.count(refusal), refusals + (c.refused ? 3 : 0));
  }
}

}  // namespace

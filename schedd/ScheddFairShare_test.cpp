// The real Qorva_schedd and a scripted central manager exchange fair-share usage: the whole
// table after SendAllJobs and after a periodic report that finds it marked, the answers'
// effects (the interval adopted, fair share turned off, the mark cleared only by success), and
// the central manager's RESET and RESTORE orders on the table and its stored copy.
#include <gtest/gtest.h>

#include "qvapi/base/Clock.h"
#include "qvapi/model/FairShareHashtable.h"
#include "schedd/testing/ScheddFakePeers.h"

using namespace schedd_test;

namespace {

constexpr const char* kDebug = "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_DAEMON D_FAIRSHARE\n";
constexpr const char* kTable = "globalScheddFairShareHashtable";

struct Record {
  const char* name;
  int type;
  double cpu;
};

enum Send { WHOLE, CUT };

class ScheddFairShare : public ::testing::Test {
 protected:
  void startWith(const std::string& extra) {
    run_.configure(&cm_, std::string(kDebug) + extra);
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    // Its connections sign with MUNGE as root: the test speaks as the central manager.
    peer_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
  }
  void restart() {
    ASSERT_EQ(run_.stop(), 0);
    ASSERT_TRUE(run_.start()) << run_.log();
    reportsBefore_ = cm_.count(153);
  }

  // One 155 as the central manager sends it; the schedd's answer, -99 for none. A cut table
  // announces one record more than it carries.
  int order(int what, const std::vector<Record>& records = {}, Send send = WHOLE) {
    int answer = -99;
    converse(run_.stream, 155, [&](QvStream& s) {
      s.encode();
      if (!s.route(what)) return 0;
      if (what == 1) {
        string name("FairShareHashtableWithDataRestoredFromtest");
        int version = FairShareHashtable::kFastPathVersion;
        int count = static_cast<int>(records.size()) + (send == CUT ? 1 : 0);
        if (!s.route(name) || !s.route(version) || !s.route(count)) return 0;
        for (const Record& r : records) {
          string n(r.name);
          int type = r.type;
          double cpu = r.cpu;
          int64_t stamp = qv_time();
          if (!s.route(n) || !s.route(type) || !s.route(cpu) || !s.route(stamp)) return 0;
        }
      }
      if (!s.endofrecord(1)) return 0;
      return recv_ack(s, answer);
    });
    return answer;
  }

  // SendAllJobs and EnableNegotiatorQueue, as a central manager that (re)starts asks them.
  void askForEverything() {
    converse(run_.stream, 25, [](QvStream& s) {
      s.decode();
      for (;;) {
        const ElementPtr e = Element::route_decode(s);
        if (e == nullptr) return 0;
        if (dynamic_cast<Job*>(e.get()) == nullptr) break;
      }
      s.skiprecord();
      return 1;
    });
    converse(run_.stream, 118, [](QvStream& s) {
      s.encode();
      int ack = 0;
      return s.endofrecord(1) && recv_ack(s, ack);
    });
  }
  // The usage of the n-th 153 (1 = the first) the central manager got.
  CmRecord usageReport(int n) {
    EXPECT_TRUE(cm_.awaitNumber(153, n)) << run_.log();
    int seen = 0;
    for (const CmRecord& r : cm_.records())
      if (r.number == 153 && ++seen == n) return r;
    return CmRecord{};
  }
  // The table as the next SendAllJobs sends it.
  std::map<std::string, double> tableNow() {
    // The table is sent by one transaction at a time: the last one must be gone.
    const int n = cm_.count(153) + 1;
    EXPECT_TRUE(
        run_.awaitLog("SendFairShareDataOutboundTransaction::cur_total_transactions = 0\n", n - 1 - reportsBefore_))
        << run_.log();
    askForEverything();
    CmRecord r = usageReport(n);
    EXPECT_EQ(r.tableName, kTable);
    return r.usage;
  }
  int count(const std::string& text) { return ScheddRunner::countIn(run_.log(), text); }

  FakeCentralManager cm_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> peer_;
  int reportsBefore_ = 0;  // the usage reports before the schedd's log began
};

const std::map<std::string, double> kRestored = {{"USER_ann", 40.0}, {"GROUP_phys", 12.0}};

void expectUsage(const std::map<std::string, double>& got, const std::map<std::string, double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, cpu] : want) {
    ASSERT_TRUE(got.count(key)) << key;
    EXPECT_NEAR(got.at(key), cpu, 0.01) << key;  // decayed over seconds of a week's half-life
  }
}

TEST_F(ScheddFairShare, OrdersChangeTheTableAndItsStoredCopyOrNothing) {
  cm_.fairShareInterval = 168;
  startWith("SCHEDD_INTERVAL = 1\n");
  ASSERT_TRUE(cm_.awaitNumber(19)) << run_.log();
  ASSERT_TRUE(run_.awaitLog("Turn on Fair Share Scheduling on this Schedd.")) << run_.log();
  EXPECT_TRUE(tableNow().empty());

  EXPECT_EQ(order(1, {{"ann", 0, 40.0}, {"phys", 1, 12.0}}), 0) << run_.log();
  EXPECT_TRUE(run_.awaitLog("Received order RESTORE from the CM.")) << run_.log();
  expectUsage(tableNow(), kRestored);

  // An order this schedd does not know, and a restore whose table breaks off, change nothing.
  EXPECT_EQ(order(2), 0);
  expectUsage(tableNow(), kRestored);
  EXPECT_EQ(order(1, {{"bob", 0, 99.0}}, CUT), -1);
  EXPECT_TRUE(run_.awaitLog("did not arrive whole; nothing is changed.")) << run_.log();
  expectUsage(tableNow(), kRestored);

  // The table comes back from the fair-share queue after a restart.
  restart();
  expectUsage(tableNow(), kRestored);

  EXPECT_EQ(order(0), 0);
  EXPECT_TRUE(tableNow().empty());
  restart();
  EXPECT_TRUE(tableNow().empty()) << "a reset empties the stored copy too";
  EXPECT_EQ(run_.stop(), 0);
}

TEST_F(ScheddFairShare, OrdersOfAPeerThatIsNotTheCentralManagerAreRefused) {
  startWith("CENTRAL_MANAGER_LIST = 127.0.0.2 localhost\n");
  EXPECT_EQ(order(0), -99) << "no answer";
  EXPECT_EQ(order(1, {{"ann", 0, 1.0}}), -99);
  EXPECT_TRUE(run_.awaitLog("Filter prevented transaction from executing.", 2)) << run_.log();
  EXPECT_EQ(count("from the CM."), 0) << run_.log();
  EXPECT_EQ(run_.stop(), 0);
}

TEST_F(ScheddFairShare, TheAnswerToTheUsageSetsTheIntervalOrTurnsFairShareOff) {
  cm_.fairShareInterval = 300;
  startWith("SCHEDD_INTERVAL = 1\n");
  ASSERT_TRUE(run_.awaitLog("Turn on Fair Share Scheduling on this Schedd.")) << run_.log();
  const std::string changed = "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from ";
  const std::string sent = std::string("Data in ") + kTable + " has been sent successfully to the CM.";
  struct {
    int answer;
    const char* line;
    int warnings;
  } rows[] = {
      {300, nullptr, 0},
      {600, "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from 300 to 600 to be consistent with the CM.", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    cm_.fairShareDataAnswer = row.answer;
    const int before = count(sent);
    tableNow();
    EXPECT_TRUE(run_.awaitLog(sent, before + 1)) << run_.log();
    if (row.line != nullptr) {
      EXPECT_EQ(count(row.line), 1) << run_.log();
    }
    EXPECT_EQ(count(changed), row.warnings) << run_.log();
  }
  // Answer 0: the central manager has fair share off, and so has the schedd from then on.
  cm_.fairShareInterval = 0;
  cm_.fairShareDataAnswer = 0;
  tableNow();
  EXPECT_TRUE(
      run_.awaitLog("hasn't been accepted by the CM because Fair Share Scheduling is turned off in the CM. "
                    "Turn off Fair Share Scheduling on this Schedd."))
      << run_.log();
  const int reports = cm_.count(153);
  askForEverything();
  EXPECT_TRUE(run_.awaitLog(std::string("wait_to_be_sent is set to true in ") + kTable)) << run_.log();
  EXPECT_EQ(cm_.count(153), reports) << "nothing is sent with fair share off";
  EXPECT_EQ(run_.stop(), 0);
}

TEST_F(ScheddFairShare, AMarkedTableIsSentAfterTheReportUntilItIsAccepted) {
  // Fair share is off here while the central manager asks for everything: the table is
  // marked, once, and nothing is sent.
  cm_.fairShareInterval = 0;
  startWith("SCHEDD_INTERVAL = 1\n");
  ASSERT_TRUE(cm_.awaitNumber(19)) << run_.log();
  const std::string marked = std::string("wait_to_be_sent is set to true in ") + kTable;
  askForEverything();
  EXPECT_TRUE(run_.awaitLog(marked)) << run_.log();
  EXPECT_TRUE(run_.awaitLog("SEND_ALL_JOBS: Completed, sent 0 jobs."));
  askForEverything();
  EXPECT_TRUE(run_.awaitLog("SEND_ALL_JOBS: Completed, sent 0 jobs.", 2));
  EXPECT_EQ(count(marked), 1) << "already marked: nothing more is said";
  EXPECT_EQ(cm_.count(153), 0);

  // Turned on by the report; the central manager cannot take the data: the mark stays, and
  // the table goes again after a later report.
  cm_.fairShareDataAnswer = -1;
  cm_.fairShareInterval = 168;
  CmRecord first = usageReport(1);
  EXPECT_EQ(first.tableName, kTable);
  EXPECT_TRUE(run_.awaitLog(std::string("Failed to send data in ") + kTable + " to the CM.")) << run_.log();
  cm_.fairShareDataAnswer = 168;
  EXPECT_TRUE(run_.awaitLog(std::string("wait_to_be_sent is set to false in ") + kTable, 1, 30)) << run_.log();
  EXPECT_TRUE(run_.awaitLog(std::string("Data in ") + kTable + " has been sent successfully to the CM."));
  // Accepted: the reports that follow send nothing more.
  const int reports = cm_.count(153);
  const int machineReports = cm_.count(19);
  EXPECT_TRUE(cm_.awaitNumber(19, machineReports + 2, 30));
  EXPECT_EQ(cm_.count(153), reports) << run_.log();
  EXPECT_EQ(run_.stop(), 0);
}

}  // namespace

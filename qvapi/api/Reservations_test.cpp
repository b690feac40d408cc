/*
 * Runs the reservation calls against a scripted daemon on the local machine and compares both
 * ends: the record that arrived there and the code, id or error text the caller got. Peer supplies
 * the daemon's behaviour and keeps the last record, while the fixture points the client settings
 * at the daemon's port. A test sets the answer in Peer, makes the call, waits for the connection
 * to be counted and only then reads the record. Refused requests are checked by the absence of a
 * connection. The identifier helpers are tested at the end without a daemon.
 */
#include "qvapi/api/Reservations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/hostname.h"
#include "qvapi/base/timetext.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/parms/QvBindParms.h"
#include "qvapi/model/parms/QvChangeReservationParms.h"
#include "qvapi/model/parms/QvMakeReservationParms.h"
#include "qvapi/model/parms/QvRemoveReservationParms.h"
#include "qvapi/security/Munge.h"
#include "qvapi/base/Mutex.h"

namespace {

// The interface takes char* where the tests have literals. Nothing may write through the result,
// since changing a literal is undefined.
char* W(const char* s) { return const_cast<char*>(s); }

// A scripted daemon that keeps the record it got and answers the given code; for a made
// reservation (code 0 with number > 0) also the number and the schedd name.
struct Peer {
  // Guards got and word, which the handler writes and the test reads. code and number are read
  // outside the lock, so a test changes them only between requests.
  Mutex mu;
  // Held with a reference of Peer's own, which is released when the next record replaces it or
  // Peer ends. A pointer from record() is therefore good only until the next request arrives.
  CmdParms* got = nullptr;
  int word = 0;
  int code = 0;
  int number = 0;
  ~Peer() {
    if (got != nullptr) got->rel_ref("test");
  }
  // The lambda keeps a pointer to this Peer, so Peer has to outlive the daemon that runs it. The
  // tests declare it before the ScriptedDaemon, which makes it the last of the two to be
  // destroyed.
  ScriptedDaemon::Handler handler() {
    return [this](int w, NetRecordStream& s) {
      s.decode();
      ElementPtr e = Element::route_decode(s);
      if (e == nullptr) return false;
      // A record that is not a CmdParms ends the exchange without an answer. For any other, the
      // reference taken next keeps it alive for the test after the handler has returned.
      CmdParms* p = element_cast<CmdParms>(e).release();
      if (p == nullptr) return false;
      p->get_ref("test");
      {
        MutexLock g(mu);
        if (got != nullptr) got->rel_ref("test");
        got = p;
        word = w;
      }
      // The stream is turned round only after the request has been read completely; the answer
      // goes out on the same connection.
      s.encode();
      int c = code;
      // The code is closed off as a record of its own, because the client reads it first and goes
      // on to a second record only for a reservation that was made.
      if (!s.route(c) || !s.endofrecord(1)) return false;
      if (number > 0) {
        int n = number;
        string host("sched1.example");
        if (!s.route(n) || !s.route(host) || !s.endofrecord(1)) return false;
      }
      return true;
    };
  }
  // Gives null both when nothing has arrived and when the last record is of another type, so the
  // ASSERT_NE after it also checks which kind of request was sent.
  template <class P>
  P* record() {
    MutexLock g(mu);
    return dynamic_cast<P*>(got);
  }
};

class ReservationsTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  // The settings hold a pointer to the fixture's munge_, so the override has to be withdrawn
  // before the fixture is destroyed.
  void TearDown() override {
    qv_error(&err_, 0);
    ApiSettings::TEST_override(nullptr);
  }
  // The central manager and the schedd share one port, so the same scripted daemon receives the
  // make request as well as change, remove and bind. Which of the two a call picked is not visible
  // to these tests.
  void target(int port) {
    ApiSettings s;
    s.authenticator = &munge_;
    s.localHost = "127.0.0.1";
    s.cmHost = "127.0.0.1";
    s.cmPort = port;
    s.scheddPort = port;
    s.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&s);
  }
  MungeAuthenticator munge_;
  QvError* err_ = nullptr;
};

TEST_F(ReservationsTest, MakeGoesToTheScheddInSecondsAndReturnsTheNewId) {
  Peer peer;
  peer.number = 42;
  ScriptedDaemon d(peer.handler());
  target(d.port());
  // Left uninitialized on purpose of the next call: qv_init_reservation_param has to clear the
  // fields this test does not set, such as groups.
  RESERVATION_PARAM r;
  RESERVATION_PARAM* rp = &r;
  ASSERT_EQ(qv_init_reservation_param(QV_API_VERSION, &err_, &rp), 0);
  char* hosts[] = {W("m1"), W("m2"), nullptr};
  char* users[] = {W("bob"), nullptr};
  // Late enough to stay in the future for years, yet before January 2038, when the seconds since
  // the epoch no longer fit 32 bits.
  r.start_time = W("12/31/2037 23:30");
  r.duration = 90;
  r.data_type = RESERVATION_BY_HOSTLIST;
  r.data = hosts;
  r.mode = 3;
  r.users = users;
  r.owner_group = W("chem");
  ASSERT_EQ(qv_make_reservation(QV_API_VERSION, &err_, &rp), RESERVATION_OK);
  ASSERT_NE(r.ids, nullptr);
  // Both parts come from the daemon's second record, the name "sched1.example" and the number 42;
  // the client adds the dots and the final "r".
  EXPECT_STREQ(r.ids[0], "sched1.example.42.r");
  EXPECT_EQ(r.ids[1], nullptr);
  free_strings(r.ids);
  // Waits for the daemon to have counted the connection before the record is looked at.
  ASSERT_TRUE(d.waitConnections(1));
  auto* p = peer.record<QvMakeReservationParms>();
  ASSERT_NE(p, nullptr);
  // Compares the low 24 bits of the word, which hold the transaction number; the bits above them
  // are left out of the comparison.
  EXPECT_EQ(peer.word & 0xFFFFFF, 123);
  EXPECT_EQ(p->duration, 90 * 60);
  EXPECT_EQ(p->startTime, cvt_dateTime_to_utc("12/31/2037 23:30", "test"));
  EXPECT_EQ(p->dataType, RESERVATION_BY_HOSTLIST);
  ASSERT_EQ(p->hosts.size(), 2u);
  EXPECT_STREQ(p->hosts[1].c_str(), "m2");
  EXPECT_EQ(p->mode, 3);
  ASSERT_EQ(p->users.size(), 1u);
  EXPECT_STREQ(p->ownerGroup.c_str(), "chem");
}

TEST_F(ReservationsTest, RefusedAndUnansweredRequestsGiveTheirCodes) {
  Peer peer;
  // number stays 0, so the scripted daemon sends the code alone, as for a reservation that was not
  // made.
  peer.code = RESERVATION_TOO_CLOSE;
  ScriptedDaemon d(peer.handler());
  target(d.port());
  int nodes = 2;
  RESERVATION_PARAM r{};
  RESERVATION_PARAM* rp = &r;
  r.start_time = W("23:59");
  r.duration = 10;
  r.data_type = RESERVATION_BY_NODE;
  r.data = &nodes;
  EXPECT_EQ(qv_make_reservation(QV_API_VERSION, &err_, &rp), RESERVATION_TOO_CLOSE);
  EXPECT_EQ(r.ids, nullptr);
  ASSERT_NE(err_, nullptr);
  string text;
  err_->explainTo(text, QvError::kInformational);
  // find gives -1 when the text is absent. The name of the code has to show up in the explanation,
  // not just its number in the return value.
  EXPECT_NE(text.find("RESERVATION_TOO_CLOSE"), -1) << text.c_str();
  // The same request is repeated with the daemon gone. The expected code differs from the first
  // one, so an old answer cannot satisfy the check.
  d.stop();
  // Nobody listens any more: the answer never comes.
  EXPECT_EQ(qv_make_reservation(QV_API_VERSION, &err_, &rp), RESERVATION_COMM_FAILED);
}

// Requests refused before anything is sent: a daemon would record a connection.
TEST_F(ReservationsTest, InvalidRequestsAreRefusedBeforeSending) {
  Peer peer;
  ScriptedDaemon d(peer.handler());
  target(d.port());
  int zero = 0, nodes = 1;
  char* none[] = {nullptr};
  const char* kFile = "/nonexistent/job.cmd";
  // Each row has one fault and is otherwise a valid request, so a check that went missing would
  // let its row through to the daemon. The unreadable file passes the test for an empty name and
  // is refused by the submission instead.
  struct Case {
    const char* start;
    int duration;
    int type;
    void* data;
    int mode;
  } cases[] = {
      {"12/31/2037 23:30", 0, RESERVATION_BY_NODE, &nodes, 0},     // no duration
      {"25:61", 10, RESERVATION_BY_NODE, &nodes, 0},               // bad time
      {nullptr, 10, RESERVATION_BY_NODE, &nodes, 0},               // no time
      {"12/31/2037 23:30", 10, RESERVATION_BY_NODE, &zero, 0},     // no machines
      {"12/31/2037 23:30", 10, RESERVATION_BY_HOSTLIST, none, 0},  // empty host list
      {"12/31/2037 23:30", 10, RESERVATION_BY_NODE, &nodes, 4},    // bad mode
      {"12/31/2037 23:30", 10, RESERVATION_BY_JCF, W(kFile), 0},   // a file that cannot be read
      {"12/31/2037 23:30", 10, 77, &nodes, 0},                     // unknown method
  };
  for (const Case& c : cases) {
    RESERVATION_PARAM r{};
    RESERVATION_PARAM* rp = &r;
    r.start_time = W(c.start);
    r.duration = c.duration;
    r.data_type = c.type;
    r.data = c.data;
    r.mode = c.mode;
    EXPECT_EQ(qv_make_reservation(QV_API_VERSION, &err_, &rp), RESERVATION_REQUEST_DATA_NOT_VALID) << c.type;
    EXPECT_NE(err_, nullptr);
    // Clears the chain so that the EXPECT_NE of the next row sees an error made by that row.
    qv_error(&err_, 0);
  }
  char* id = W("sched1.7.r");
  RESERVATION_CHANGE* noChanges[] = {nullptr};
  EXPECT_EQ(qv_change_reservation(QV_API_VERSION, &err_, &id, noChanges), RESERVATION_REQUEST_DATA_NOT_VALID);
  EXPECT_EQ(qv_remove_reservation(QV_API_VERSION, &err_, nullptr, nullptr, nullptr, nullptr),
            RESERVATION_REQUEST_DATA_NOT_VALID);
  // Without ".r" the last part is "x", which is not a number, so the id cannot be completed.
  char* badIds[] = {W("sched1.x.r"), nullptr};
  EXPECT_EQ(qv_remove_reservation(QV_API_VERSION, &err_, badIds, nullptr, nullptr, nullptr),
            RESERVATION_REQUEST_DATA_NOT_VALID);
  RESERVATION_BIND_PARAM b{none, W("sched1.7.r"), 0};
  RESERVATION_BIND_PARAM* bp = &b;
  EXPECT_EQ(qv_bind(QV_API_VERSION, &err_, &bp), RESERVATION_REQUEST_DATA_NOT_VALID);
  EXPECT_EQ(qv_remove_reservation(331, &err_, badIds, nullptr, nullptr, nullptr), RESERVATION_REQUEST_DATA_NOT_VALID);
  // Checked once for all the refusals above: the daemon saw no transaction and Peer kept no
  // record.
  EXPECT_TRUE(d.words().empty());
  EXPECT_EQ(peer.record<CmdParms>(), nullptr);
}

// The window travels in int seconds. For the start and the duration of qv_make_reservation and
// for each time change of qv_change_reservation, the last value that fits is sent as given and
// the first one beyond is refused before sending, naming what is out of range and its limit.
TEST_F(ReservationsTest, WindowTimesBeyondTheirFieldsAreRefusedWithTheLimit) {
  Peer peer;
  peer.number = 9;
  ScriptedDaemon d(peer.handler());
  target(d.port());
  // The local minute that holds the last second a 32-bit time can say, and the minute after.
  struct tm tm;
  const time_t latest = INT32_MAX;
  localtime_r(&latest, &tm);
  // Start times are written to the minute, so the seconds are taken off. In a zone whose offset is
  // a whole number of minutes tm_sec is 7, which gives 2147483640; a minute later is 2147483700,
  // beyond the limit of 2147483647.
  const time_t lastMinute = latest - tm.tm_sec;
  auto written = [](time_t t) {
    struct tm local;
    char buf[64];
    localtime_r(&t, &local);
    strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &local);
    return std::string(buf);
  };
  // The limit in the message carries seconds, unlike the times the tests pass in, so it is
  // formatted separately. Working it out in local time keeps the test independent of the zone it
  // runs in.
  char limit[64];
  strftime(limit, sizeof limit, "%m/%d/%Y %H:%M:%S", &tm);
  const std::string tooLate =
      std::string("the start time is later than ") + limit + ", the latest start a reservation can hold";
  int nodes = 1;
  // Counts the accepted requests. Waiting for exactly that many connections makes sure the record
  // read next belongs to the current row and not to an earlier one.
  int sent = 0;
  struct Make {
    std::string start;
    int minutes;
    std::string why;  // "" sent
    int64_t startSent;
  } makes[] = {
      {written(lastMinute), 35791394, "", lastMinute},
      {written(lastMinute + 60), 10, tooLate, 0},
      {"12/31/2037 23:30", 35791395, "the duration must be at most 35791394 minutes", 0},
      {"12/31/2037 23:30", 0, "the duration must be at least 1 minute", 0},
  };
  for (const Make& m : makes) {
    SCOPED_TRACE(m.start + " for " + std::to_string(m.minutes) + " minutes");
    RESERVATION_PARAM r{};
    RESERVATION_PARAM* rp = &r;
    r.start_time = W(m.start.c_str());
    r.duration = m.minutes;
    r.data_type = RESERVATION_BY_NODE;
    r.data = &nodes;
    const int rc = qv_make_reservation(QV_API_VERSION, &err_, &rp);
    if (m.why.empty()) {
      ASSERT_EQ(rc, RESERVATION_OK) << (err_ != nullptr ? err_->text().c_str() : "");
      free_strings(r.ids);
      ASSERT_TRUE(d.waitConnections(++sent));
      auto* p = peer.record<QvMakeReservationParms>();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->startTime, m.startSent);
      EXPECT_EQ(p->duration, m.minutes * 60);
      continue;
    }
    EXPECT_EQ(rc, RESERVATION_REQUEST_DATA_NOT_VALID);
    ASSERT_NE(err_, nullptr);
    // Compares the whole text, which works because err_ was empty before the call and so holds
    // this one refusal.
    EXPECT_EQ(std::string(err_->text().c_str()), "qv_make_reservation: " + m.why + "\n");
    qv_error(&err_, 0);
  }

  // These strings have to live as long as the table, which keeps only their c_str pointers. The
  // blank at the end must not keep a start time from being read.
  const std::string lastText = written(lastMinute) + " ";
  const std::string nextText = written(lastMinute + 60) + " ";
  // Tests each kind of time change at its limit. The expected values are computed with LL so that
  // the product is formed in 64 bits: -35791394 minutes are -2147483640 seconds.
  struct Change {
    int kind;
    int minutes;        // the value of the shift and duration kinds
    const char* start;  // the text of RESERVATION_START_TIME
    std::string why;    // "" sent
    int64_t valueSent;
  } changes[] = {
      {RESERVATION_START_TIME, 0, lastText.c_str(), "", lastMinute},
      {RESERVATION_START_TIME, 0, nextText.c_str(), tooLate, 0},
      {RESERVATION_ADD_START_TIME, -35791394, nullptr, "", -35791394LL * 60},
      {RESERVATION_ADD_START_TIME, 35791395, nullptr, "the start time can move by at most 35791394 minutes", 0},
      {RESERVATION_ADD_START_TIME, -35791395, nullptr, "the start time can move by at most 35791394 minutes", 0},
      {RESERVATION_DURATION, 35791394, nullptr, "", 35791394LL * 60},
      {RESERVATION_DURATION, 35791395, nullptr, "the duration must be at most 35791394 minutes", 0},
      {RESERVATION_DURATION, 0, nullptr, "the duration must be at least 1 minute", 0},
      {RESERVATION_ADD_DURATION, 35791394, nullptr, "", 35791394LL * 60},
      {RESERVATION_ADD_DURATION, -35791395, nullptr, "the duration can change by at most 35791394 minutes", 0},
  };
  char* id = W("sched1.example.9.r");
  peer.number = 0;  // a change is answered with its code alone
  for (const Change& c : changes) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " " + (c.start != nullptr ? c.start : std::to_string(c.minutes)));
    // A copy that is not const, because the change record takes a plain void* to the number. Rows
    // with a start text pass that text instead.
    int minutes = c.minutes;
    RESERVATION_CHANGE change{c.kind, c.start != nullptr ? static_cast<void*>(W(c.start)) : &minutes};
    RESERVATION_CHANGE* list[] = {&change, nullptr};
    const int rc = qv_change_reservation(QV_API_VERSION, &err_, &id, list);
    if (c.why.empty()) {
      ASSERT_EQ(rc, RESERVATION_OK) << (err_ != nullptr ? err_->text().c_str() : "");
      ASSERT_TRUE(d.waitConnections(++sent));
      auto* p = peer.record<QvChangeReservationParms>();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->kinds, (std::vector<int>{c.kind}));
      ASSERT_EQ(p->intValues.size(), 1u);
      EXPECT_EQ(p->intValues[0], c.valueSent);
      continue;
    }
    EXPECT_EQ(rc, RESERVATION_REQUEST_DATA_NOT_VALID);
    ASSERT_NE(err_, nullptr);
    EXPECT_EQ(std::string(err_->text().c_str()), "qv_change_reservation: " + c.why + "\n");
    qv_error(&err_, 0);
  }
  // With a wait of 0 this only asks whether one connection more than the accepted requests has
  // been counted.
  EXPECT_FALSE(d.waitConnections(sent + 1, 0)) << "nothing refused was sent";
}

TEST_F(ReservationsTest, ChangeRemoveAndBindCarryTheirFields) {
  Peer peer;
  ScriptedDaemon d(peer.handler());
  target(d.port());
  // Fixes the name that stands in for a missing host, so the completed ids below do not depend on
  // the machine running the test.
  setOfficialHostname("here.example");

  char* id = W("7");  // completed with this machine's name
  int shift = -15, nodes = 3, shared = 1;
  char* add[] = {W("m3"), W("m4"), nullptr};
  RESERVATION_CHANGE c1{RESERVATION_ADD_START_TIME, &shift};
  RESERVATION_CHANGE c2{RESERVATION_BY_NODE, &nodes};
  RESERVATION_CHANGE c3{RESERVATION_ADD_HOSTS, add};
  RESERVATION_CHANGE c4{RESERVATION_OWNER, W("carol")};
  RESERVATION_CHANGE c5{RESERVATION_MODE_SHARED, &shared};
  // One change for each way a value travels: a shift in minutes, a plain number, a list, a text
  // and a flag.
  RESERVATION_CHANGE* changes[] = {&c1, &c2, &c3, &c4, &c5, nullptr};
  ASSERT_EQ(qv_change_reservation(QV_API_VERSION, &err_, &id, changes), RESERVATION_OK);
  ASSERT_TRUE(d.waitConnections(1));
  {
    auto* p = peer.record<QvChangeReservationParms>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(peer.word & 0xFFFFFF, 124);
    EXPECT_STREQ(p->reservationId.c_str(), "here.example.7.r");
    // The order is that of the caller's list. The value vectors run parallel to kinds, so index 2
    // of listValues belongs to the third change, RESERVATION_ADD_HOSTS.
    EXPECT_EQ(p->kinds, (std::vector<int>{1, 4, 7, 19, 17}));
    // The shift of -15 minutes arrives as -15 * 60 seconds.
    EXPECT_EQ(p->intValues[0], -900);
    EXPECT_EQ(p->intValues[1], 3);
    EXPECT_STREQ(p->listValues[2].c_str(), "m3 m4");
    EXPECT_STREQ(p->textValues[3].c_str(), "carol");
    EXPECT_EQ(p->intValues[4], 1);
  }

  // The first id lacks its ".r" and arrives completed, while "all" has to arrive untouched.
  char* ids[] = {W("sched1.example.12"), W("all"), nullptr};
  char* users[] = {W("dave"), nullptr};
  ASSERT_EQ(qv_remove_reservation(QV_API_VERSION, &err_, ids, users, nullptr, nullptr), RESERVATION_OK);
  ASSERT_TRUE(d.waitConnections(2));
  {
    auto* p = peer.record<QvRemoveReservationParms>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(peer.word & 0xFFFFFF, 125);
    ASSERT_EQ(p->ids.size(), 2u);
    EXPECT_STREQ(p->ids[0].c_str(), "sched1.example.12.r");
    EXPECT_STREQ(p->ids[1].c_str(), "all");
    ASSERT_EQ(p->users.size(), 1u);
    EXPECT_TRUE(p->hosts.empty());
  }

  char* steps[] = {W("sched1.example.5.0"), W("sched1.example.6"), W("9.1"), nullptr};
  RESERVATION_BIND_PARAM b{steps, nullptr, 1};
  RESERVATION_BIND_PARAM* bp = &b;
  // The daemon refuses this one, which shows that its code is returned as it is; the record was
  // still received and can be checked.
  peer.code = RESERVATION_JOBSTEP_NOT_IDLE;
  EXPECT_EQ(qv_bind(QV_API_VERSION, &err_, &bp), RESERVATION_JOBSTEP_NOT_IDLE);
  ASSERT_TRUE(d.waitConnections(3));
  {
    auto* p = peer.record<QvBindParms>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(peer.word & 0xFFFFFF, 126);
    EXPECT_EQ(p->unbind, 1);
    // Qualified: a word without a host names this machine.
    ASSERT_EQ(p->stepList.size(), 3u);
    EXPECT_STREQ(p->stepList[0].c_str(), "sched1.example.5.0");
    EXPECT_STREQ(p->stepList[1].c_str(), "sched1.example.6");
    EXPECT_STREQ(p->stepList[2].c_str(), "here.example.9.1");
    EXPECT_EQ(p->reservationId.length(), 0);
  }
  // A word that names no job step is refused before anything is sent.
  char* bad[] = {W("sched1.example.5.0"), W("sched1..5"), nullptr};
  RESERVATION_BIND_PARAM nb{bad, nullptr, 1};
  RESERVATION_BIND_PARAM* nbp = &nb;
  EXPECT_EQ(qv_bind(QV_API_VERSION, &err_, &nbp), RESERVATION_REQUEST_DATA_NOT_VALID);
  ASSERT_NE(err_, nullptr);
  qv_error(&err_, 0);
  EXPECT_FALSE(d.waitConnections(4, 0));
  // The name was set outside the fixture, so TearDown does not undo it; left in place it would
  // carry over into later tests.
  setOfficialHostname(nullptr);
}

TEST(ReservationIds, AreCompletedAndShortened) {
  setOfficialHostname("here.example");
  struct {
    const char* in;
    int rc;
    const char* out;
  } full[] = {
      {"sched1.example.12.r", 0, "sched1.example.12.r"},
      {"sched1.example.12", 0, "sched1.example.12.r"},
      {"12.r", 0, "here.example.12.r"},
      {"12", 0, "here.example.12.r"},
      {" 12 ", 0, "here.example.12.r"},
      {"sched1.r", -1, "sched1.r"},
      {"sched1.0", -1, "sched1.0"},
      {"", -1, ""},
      {".12", -1, ".12"},
      {"sched1.-3.r", -1, "sched1.-3.r"},
  };
  // In the failing rows the expected text equals the input, which checks that formFullRid leaves
  // id alone when it returns -1.
  for (auto& c : full) {
    string id(c.in);
    EXPECT_EQ(formFullRid(id), c.rc) << c.in;
    EXPECT_STREQ(id.c_str(), c.out) << c.in;
  }
  setOfficialHostname(nullptr);

  // The rows go through the stages of shortening: an id of 19 characters that fits 24, a host that
  // loses its domain, and hosts cut behind a "*". In the third row the tail takes 7 of 24 and the
  // "*" one, which leaves 16 characters of the host.
  struct {
    const char* in;
    int width;
    const char* out;
  } cut[] = {
      {"s1.example.com.12.r", 24, "s1.example.com.12.r"},
      {"node01.cluster.example.com.1234.r", 24, "node01.1234.r"},
      {"averyveryverylonghostname.example.1234.r", 24, "*verylonghostname.1234.r"},
      {"averyveryverylonghostname.1234.r", 10, "*me.1234.r"},
  };
  for (auto& c : cut) {
    string got = trunc_reservation_id(c.in, c.width);
    EXPECT_LE(got.length(), c.width) << c.in;
    EXPECT_STREQ(got.c_str(), c.out) << c.in;
  }
}

}  // namespace

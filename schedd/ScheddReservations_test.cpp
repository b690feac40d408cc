// The schedd's own reservation transactions against the real program: the make command
// (123) handed on to a scripted central manager, and the central manager's change (124),
// remove (125) and bind (126) orders, each also with a record that cannot be read.
#include <gtest/gtest.h>

#include <thread>

#include "qvapi/files/JobQueue.h"
#include "qvapi/files/ReservationQueue.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/parms/QvMakeReservationParms.h"
#include "schedd/QmDaemon.h"
#include "schedd/testing/ScheddFakePeers.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// What the schedd answered a make command: code, number and host (-99/"" when absent).
struct MakeAnswer {
  int code = -99;
  int number = -99;
  std::string host;
};

MakeAnswer makeReservation(int port, const std::string& claimedOwner, int claimedAdmin, const std::string& group) {
  MakeAnswer a;
  converse(port, tx::MakeReservationCmd, [&](QvStream& s) {
    auto* p = new QvMakeReservationParms;
    p->get_ref("test");
    p->owner = claimedOwner.c_str();  // the schedd must not believe these
    p->isAdmin = claimedAdmin;
    p->scheddHost = "elsewhere";
    p->number = 4711;
    p->submitHost = "elsewhere";
    p->ownerGroup = group.c_str();
    p->nodeCount = 1;
    p->duration = 1;
    s.encode();
    Element* e = p;
    const bool sent = s.route(e) && s.endofrecord(1);
    p->rel_ref("test");
    if (!sent) return 0;
    s.decode();
    if (!recv_ack(s, a.code)) return 1;
    string h;
    if (s.route(a.number) && s.route(h)) a.host = h.c_str();
    s.skiprecord();
    return 1;
  });
  return a;
}

// Sends one record built by body as transaction number and, with read, reads an int
// answer; -99 when none came (the connection closed) or none was read.
int order(int port, int number, const std::function<bool(QvStream&)>& body, bool read = true) {
  int answer = -99;
  converse(port, number, [&](QvStream& s) {
    s.encode();
    if (!body(s) || !s.endofrecord(1)) return 0;
    if (read) recv_ack(s, answer);
    return 1;
  });
  return answer;
}

// A string whose length word no reader accepts.
bool badString(QvStream& s) {
  unsigned len = 0xFFFFFFF0u;
  return s.route(len) != 0;
}

int changeReservation(int port, Reservation* r) {
  return order(port, tx::ChangeReservation, [&](QvStream& s) {
    Element* e = r;
    return s.route(e) != 0;
  });
}

int removeReservation(int port, const std::string& id, int end) {
  return order(port, tx::RemoveReservation, [&](QvStream& s) {
    string i = id.c_str();
    return s.route(i) && s.route(end);
  });
}

int bindStep(int port, const std::string& step, const std::string& rid) {
  return order(port, tx::JobBind, [&](QvStream& s) {
    string a = step.c_str(), b = rid.c_str();
    return s.route(a) && s.route(b);
  });
}

// The name of this process's user and its account's primary group.
std::string myGroup() {
  struct passwd* pw = getpwuid(getuid());
  return pw != nullptr ? groupNameOf(pw->pw_gid).c_str() : "";
}

class ScheddReservations : public ::testing::Test {
 protected:
  void start(const std::string& extra = "") {
    run_.configure(&cm_, "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_DAEMON D_RESERVATION\n" + extra);
    ASSERT_TRUE(run_.start()) << run_.log();
    peer_.reset();  // gives back the settings before the next one takes them
    peer_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
    ASSERT_TRUE(cm_.awaitNumber(22)) << run_.log();
    converse(run_.stream, 118, [](QvStream& s) {
      s.encode();
      int a = 0;
      return s.endofrecord(1) && recv_ack(s, a);
    });
  }
  CmRecord lastMake() {
    CmRecord got;
    for (const CmRecord& r : cm_.records())
      if (r.number == tx::MakeReservationCmd) got = r;
    return got;
  }
  FakeCentralManager cm_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> peer_;
};

// The request reaches the central manager with the schedd's number and host and the
// connection's user (never the names the command sent); the answer carries the number also
// when the central manager refused; numbering goes on after a restart.
TEST_F(ScheddReservations, MakeNumbersTheRequestNamesTheOwnerFromTheConnectionAndAnswersTheNumber) {
  start();
  const std::string me = userNameOf(getuid()).c_str();
  MakeAnswer a = makeReservation(run_.stream, "mallory", 1, "");
  EXPECT_EQ(a.code, 0) << run_.log();
  EXPECT_EQ(a.number, 1);
  EXPECT_EQ(a.host, "localhost");
  CmRecord sent = lastMake();
  EXPECT_EQ(sent.resNumber, 1);
  EXPECT_EQ(sent.scheddHost, "localhost");
  EXPECT_EQ(sent.owner, me) << "the owner is the authenticated user";
  EXPECT_EQ(sent.admin, 0) << "no QORVA_ADMIN names the user";
  EXPECT_EQ(sent.group, myGroup()) << "an empty owning group becomes the owner's primary group";
  EXPECT_FALSE(sent.submitHost.empty());
  EXPECT_NE(sent.submitHost, "elsewhere");

  cm_.makeAnswer = RESERVATION_NOT_ENOUGH_NODES;
  a = makeReservation(run_.stream, me, 0, "named");
  EXPECT_EQ(a.code, RESERVATION_NOT_ENOUGH_NODES);
  EXPECT_EQ(a.number, 2) << "the refused request's number is answered too";
  EXPECT_EQ(lastMake().group, "named") << "a named owning group is kept";
  ASSERT_EQ(run_.stop(), 0);

  cm_.makeAnswer = 0;
  start();
  a = makeReservation(run_.stream, me, 0, "");
  EXPECT_EQ(a.number, 3) << "numbers go on after a restart" << run_.log();
  EXPECT_EQ(run_.stop(), 0);
}

TEST_F(ScheddReservations, MakeIsAnAdministratorsWhenTheConnectionsUserIsOne) {
  start("QORVA_ADMIN = " + std::string(userNameOf(getuid()).c_str()) + "\n");
  MakeAnswer a = makeReservation(run_.stream, "nobody", 0, "");
  EXPECT_EQ(a.code, 0) << run_.log();
  EXPECT_EQ(lastMake().admin, 1);
  EXPECT_EQ(run_.stop(), 0);
}

// A central manager that never answers: three tries, then -8 with the number.
TEST_F(ScheddReservations, MakeWithoutAnAnswerIsMinusEightAfterThreeTries) {
  start();
  cm_.makeAnswer = FakeCentralManager::kNoAnswer;
  MakeAnswer a = makeReservation(run_.stream, "x", 0, "");
  EXPECT_EQ(a.code, RESERVATION_NO_CM_ANSWER) << run_.log();
  EXPECT_EQ(a.number, 1);
  EXPECT_EQ(cm_.count(tx::MakeReservationCmd), 3);
  EXPECT_TRUE(run_.awaitLog("RES: Tried to send request to make reservation localhost.1.r to CM 3 times. Giving up."))
      << run_.log();
  EXPECT_EQ(run_.stop(), 0);
}

// While the negotiator queue is held (after SendAllJobs, until EnableNegotiatorQueue) a make
// request waits for it without holding the schedd up: other transactions are served, and the
// request goes on once the queue is enabled.
TEST_F(ScheddReservations, MakeWaitsForAHeldNegotiatorQueueWithoutStallingTheSchedd) {
  start();
  bool listed = false;
  converse(run_.stream, 25, [&](QvStream& s) {
    s.decode();
    for (;;) {
      const ElementPtr e = Element::route_decode(s);
      if (e == nullptr) return 0;
      if (dynamic_cast<Context*>(e.get()) == nullptr) break;
    }
    s.skiprecord();
    return (listed = true) ? 1 : 0;
  });
  ASSERT_TRUE(listed) << run_.log();
  MakeAnswer a;
  std::thread asker([&] { a = makeReservation(run_.stream, "x", 0, ""); });
  const bool numbered = run_.awaitLog("RES: QmDaemon::makeReservationCommand: request localhost.1.r");
  Reservation* r = schedd_test::makeReservation(9);
  EXPECT_EQ(changeReservation(run_.stream, r), 0) << "served while the make request waits";
  r->rel_ref("test");
  EXPECT_EQ(cm_.count(tx::MakeReservationCmd), 0) << "held until the queue is enabled";
  converse(run_.stream, 118, [](QvStream& s) {
    s.encode();
    int x = 0;
    return s.endofrecord(1) && recv_ack(s, x);
  });
  asker.join();
  EXPECT_TRUE(numbered) << run_.log();
  EXPECT_EQ(a.code, 0) << run_.log();
  EXPECT_EQ(a.number, 1);
  EXPECT_EQ(cm_.count(tx::MakeReservationCmd), 1);
  EXPECT_EQ(run_.stop(), 0);
}

// A make record that does not decode is not answered, and the schedd goes on.
TEST_F(ScheddReservations, UnreadableMakeRecordGetsNoAnswerAndTheScheddGoesOn) {
  start();
  converse(run_.stream, tx::MakeReservationCmd, [&](QvStream& s) {
    s.encode();
    string junk = "junk";
    s.route(junk);
    return s.endofrecord(1);
  });
  EXPECT_TRUE(run_.awaitLog("RES: QmDaemon::makeReservationCommand: Cannot receive reservation request."))
      << run_.log();
  EXPECT_EQ(cm_.count(tx::MakeReservationCmd), 0);
  EXPECT_EQ(makeReservation(run_.stream, "x", 0, "").code, 0) << "the schedd still serves";
  EXPECT_EQ(run_.stop(), 0);
}

// A reservation received twice is one tree entry and one key holding the later copy; its
// removal takes it out of both, with a history line only when reservation accounting is on.
TEST_F(ScheddReservations, ChangeTwiceIsOneEntryAndRemoveWritesHistoryOnlyWithAccounting) {
  struct Case {
    const char* what;
    const char* acct;
    bool historyLine;
  };
  const Case cases[] = {{"accounting off", "A_OFF", false}, {"reservation accounting on", "A_ON A_RES", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScheddRunner run;
    FakeCentralManager cm;
    const std::string history = run.dir / "reservation_history";
    run.configure(&cm, std::string("SCHEDD_DEBUG = D_SCHEDD D_RESERVATION\nACCT = ") + c.acct +
                           "\nRESERVATION_HISTORY = " + history + "\n");
    ASSERT_TRUE(run.start()) << run.log();
    FakeSubmitter peer(run.stream, run.dir / "peer");
    Reservation* r = schedd_test::makeReservation(5);
    r->setReservationStartTime(1000);
    EXPECT_EQ(changeReservation(run.stream, r), 0) << run.log();
    r->setReservationStartTime(2000);
    r->incrementReservationUpdateCount();
    EXPECT_EQ(changeReservation(run.stream, r), 0) << run.log();
    EXPECT_TRUE(run.awaitLog("RES: ChangeReservationCmd: Delete existing reservation alpha.5.r")) << run.log();
    r->rel_ref("test");
    ASSERT_EQ(run.stop(), 0);
    {
      ReservationQueue q(run.spool("reservation_queue").c_str());
      int keys = 0;
      q.scan([&](Context*) { keys++; });
      EXPECT_EQ(keys, 1);
      auto* stored = dynamic_cast<Reservation*>(q.fetch("alpha.5.r"));
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(stored->startTime(), 2000) << "the later copy";
      stored->rel_ref("test");
    }
    ASSERT_TRUE(run.start()) << run.log();

    EXPECT_EQ(removeReservation(run.stream, "alpha.5.r", 3000), 0) << run.log();
    EXPECT_TRUE(run.awaitLog("RES: RemoveReservationCmd: Delete existing reservation alpha.5.r")) << run.log();
    EXPECT_EQ(removeReservation(run.stream, "alpha.99.r", 3000), 0) << "an unknown one is answered 0";
    ASSERT_EQ(run.stop(), 0);
    ReservationQueue q(run.spool("reservation_queue").c_str());
    Context* gone = q.fetch("alpha.5.r");
    EXPECT_EQ(gone, nullptr);
    if (gone != nullptr) gone->rel_ref("test");
    const std::string text = fileText(history);
    EXPECT_EQ(text.find("alpha.5.r") != std::string::npos, c.historyLine) << text;
  }
}

// The schedd's own copy: a change of a reservation it holds replaces it (one entry, the later
// copy), a remove takes it out, and a second remove finds nothing.
TEST(ScheddReservationTree, AChangeReplacesTheFiledCopyAndARemoveTakesItOut) {
  QmDaemon d;
  Reservation* first = schedd_test::makeReservation(5);
  first->setReservationStartTime(1000);
  d.changeReservation(first);
  Reservation* later = schedd_test::makeReservation(5);
  later->setReservationStartTime(2000);
  d.changeReservation(later);
  EXPECT_EQ(d.trees().reservationCount(), 1);
  Reservation* filed = d.trees().findReservation("alpha.5.r");
  ASSERT_NE(filed, nullptr);
  EXPECT_EQ(filed, later);
  EXPECT_EQ(filed->startTime(), 2000);
  filed->rel_ref("QmDaemon::findReservation");
  EXPECT_TRUE(d.removeReservation("alpha.5.r", 3000));
  EXPECT_EQ(d.trees().reservationCount(), 0);
  EXPECT_FALSE(d.removeReservation("alpha.5.r", 3000));
  first->rel_ref("schedd_test::makeReservation");
  later->rel_ref("schedd_test::makeReservation");
}

// Unreadable orders: 124 and 126 get no answer, 125 gets -1; nothing changes and the
// schedd goes on.
TEST_F(ScheddReservations, UnreadableOrdersChangeNothing) {
  start();
  order(
      run_.stream, tx::ChangeReservation,
      [](QvStream& s) {
        string junk = "junk";
        return s.route(junk) != 0;
      },
      false);
  EXPECT_TRUE(run_.awaitLog("RES: ChangeReservationCmd: failed to receive a Reservation object from the CM."))
      << run_.log();
  EXPECT_EQ(order(run_.stream, tx::RemoveReservation, badString), -1) << run_.log();
  EXPECT_TRUE(run_.awaitLog("RES: RemoveReservationCmd: Cannot receive reservation_id from CM.")) << run_.log();
  order(
      run_.stream, tx::JobBind, [](QvStream& s) { return badString(s); }, false);
  EXPECT_TRUE(run_.awaitLog("RES: JobBindCmd: Cannot receive stepid from CM.")) << run_.log();
  order(
      run_.stream, tx::JobBind,
      [](QvStream& s) {
        string id = "alpha.1.0";
        return s.route(id) && badString(s);
      },
      false);
  EXPECT_TRUE(run_.awaitLog("RES: JobBindCmd: Cannot receive reservation_id from CM.")) << run_.log();
  Reservation* r = schedd_test::makeReservation(8);
  EXPECT_EQ(changeReservation(run_.stream, r), 0) << "the schedd still serves";
  r->rel_ref("test");
  ASSERT_EQ(run_.stop(), 0);
  ReservationQueue q(run_.spool("reservation_queue").c_str());
  int keys = 0;
  q.scan([&](Context*) { keys++; });
  EXPECT_EQ(keys, 1);
}

// A bind sets the step's reservation and clears the requested one in the job queue; an
// empty id unbinds; an unknown step is answered 0.
TEST_F(ScheddReservations, BindSetsTheReservationClearsTheRequestAndAnEmptyIdUnbinds) {
  QmJob* job = makeJob(3, {StepSpec{0}}, "localhost");
  job->stepList().step(0)->requestedReservationId = "MAKERES";
  storeQueues(run_.spool(""), {job}, {});
  job->rel_ref("test");
  start();
  auto stored = [&]() {
    JobQueue q(run_.spool("job_queue").c_str());
    Job* j = q.fetch(3);
    std::pair<std::string, std::string> ids{"?", "?"};
    if (j != nullptr) {
      ids = {j->stepList().step(0)->reservationId.c_str(), j->stepList().step(0)->requestedReservationId.c_str()};
      j->rel_ref("test");
    }
    return ids;
  };
  EXPECT_EQ(bindStep(run_.stream, "localhost.3.0", "localhost.1.r"), 0) << run_.log();
  EXPECT_TRUE(run_.awaitLog("RES: JobBindCmd: step localhost.3.0: change reservation_id from () to (localhost.1.r)."))
      << run_.log();
  EXPECT_EQ(bindStep(run_.stream, "localhost.77.0", "localhost.1.r"), 0);
  EXPECT_TRUE(run_.awaitLog("RES: JobBindCmd: Cannot find step localhost.77.0.")) << run_.log();
  ASSERT_EQ(run_.stop(), 0);
  EXPECT_EQ(stored(), std::make_pair(std::string("localhost.1.r"), std::string()));

  start();
  EXPECT_EQ(bindStep(run_.stream, "localhost.3.0", ""), 0);
  EXPECT_TRUE(run_.awaitLog("change reservation_id from (localhost.1.r) to ().")) << run_.log();
  ASSERT_EQ(run_.stop(), 0);
  EXPECT_EQ(stored(), std::make_pair(std::string(), std::string()));
}

}  // namespace
